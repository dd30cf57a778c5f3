/*
 * Tests RootWatcher, which takes file events for watched roots, debounces them and reports each
 * batch through a coroutine callback. A batch is a FolderChanges of new folders, changed folders
 * and removed paths. FakeSource stands in for the platform's watch source: it records every open,
 * can refuse or break a root, lets a test end a watch and can hold cancels. The fixture feeds
 * events through add() and collects batches. holdReports_ and failReports_ keep a report running
 * or make it throw, and missing_ controls what the watcher's existence check sees.
 */
#include "core/watcher.h"

#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorosignal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

using namespace halcyra;
using namespace halcyra::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = WatchEvent::Kind;

namespace {

// A scriptable source: remembers each open watch so the test can send its events or end it.
class FakeSource : public WatchSource {
public:
    // Shared between the source's map and its subscription, so cancel can still mark it after the
    // map entry has been replaced.
    struct Watch {
        std::function<void(const WatchEvent&)> onEvent;
        std::function<void()> onEnd;
        bool cancelled = false;
    };
    class Subscription : public WatchSubscription {
    public:
        Subscription(FakeSource* source, std::shared_ptr<Watch> watch)
            : source_(source), watch_(std::move(watch)) {}
        // While holdCancels is set, cancel polls every 2ms, so a test can keep stop() waiting;
        // cancels counts the cancels that finished.
        QCoro::Task<> cancel() override {
            FakeSource* source = source_;
            auto watch = watch_;
            while (source->holdCancels)
                co_await QCoro::sleepFor(2ms);
            watch->cancelled = true;
            ++source->cancels;
        }

    private:
        FakeSource* source_;
        std::shared_ptr<Watch> watch_;
    };

    // Every call is recorded in opened, even a refused or broken one. Refused roots throw
    // WatchUnavailable, broken ones a plain runtime_error, and a reopened root replaces its
    // earlier entry in watches.
    std::unique_ptr<WatchSubscription> open(const QString& root,
                                            std::function<void(const WatchEvent&)> onEvent,
                                            std::function<void()> onEnd) override {
        opened.append(root);
        if (refused.contains(root))
            throw WatchUnavailable(QStringLiteral("no watch for ") + root);
        if (broken.contains(root))
            throw std::runtime_error("broken source");
        auto watch = std::make_shared<Watch>(Watch{std::move(onEvent), std::move(onEnd)});
        watches[root] = watch;
        return std::make_unique<Subscription>(this, watch);
    }

    // Calls the onEnd the watcher passed, as when the platform ends a watch; at() throws if the
    // root was never opened.
    void end(const QString& root) { watches.at(root)->onEnd(); }

    QStringList opened;
    QSet<QString> refused;
    QSet<QString> broken;
    std::map<QString, std::shared_ptr<Watch>> watches;
    bool holdCancels = false;
    int cancels = 0;
};

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path();
        watcher_ = make();
        watcher_->watch({root_});
    }
    // stop() is awaited so no watch or timer outlives the fixture members that the callbacks
    // capture through this.
    void TearDown() override {
        if (watcher_)
            await(watcher_->stop());
    }

    // The existence check given to the watcher reports every path as present unless it is in
    // missing_.
    std::shared_ptr<RootWatcher> make(WatcherTimings timings = {.debounce = 40ms,
                                                                .restartDelay = 60ms}) {
        return RootWatcher::create(
            [this](FolderChanges changes) -> QCoro::Task<> {
                // The batch is recorded before the hold and the throw, so a held or failing report
                // still counts as arrived.
                batches_.push_back(changes);
                while (holdReports_)
                    co_await QCoro::sleepFor(2ms);
                if (failReports_)
                    throw std::runtime_error("server down");
            },
            source_, timings, [this](const QString& path) { return !missing_.contains(path); });
    }

    QString at(const QString& relative) const { return root_ + u'/' + relative; }
    // An empty destination stays an empty QString instead of becoming root_ followed by a slash.
    void event(Kind kind, const QString& relative, bool isFolder = false,
               const QString& destination = {}) {
        watcher_->add(
            {kind, at(relative), isFolder, destination.isEmpty() ? QString() : at(destination)});
    }
    bool batchArrives(std::size_t count = 1) {
        return waitUntil([&] { return batches_.size() >= count; }, 5s);
    }

    QTemporaryDir dir_;
    QString root_;
    std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
    std::shared_ptr<RootWatcher> watcher_;
    std::vector<FolderChanges> batches_;
    QSet<QString> missing_;
    bool holdReports_ = false;
    bool failReports_ = false;
};

// supported() is false here, which is why the fixture injects FakeSource.
TEST(RootWatcherPlatform, NotSupportedOnLinux) {
    EXPECT_FALSE(RootWatcher::supported());
}

TEST_F(WatcherTest, NewFolderWithContentsIsOneNewFolderAndItsParentChanged) {
    // Only the outermost new folder is reported and its contents are left out; its parent is the
    // one changed folder.
    event(Kind::Create, QStringLiteral("a/b"), true);
    event(Kind::Create, QStringLiteral("a/b/c"));
    event(Kind::Create, QStringLiteral("a/b/d"), true);
    ASSERT_TRUE(batchArrives());
    spin(100ms);
    ASSERT_EQ(batches_.size(), 1u);
    EXPECT_THAT(batches_[0].newFolders, ElementsAre(at(QStringLiteral("a/b"))));
    EXPECT_THAT(batches_[0].changedFolders, ElementsAre(at(QStringLiteral("a"))));
    EXPECT_THAT(batches_[0].removedPaths, IsEmpty());
}

TEST_F(WatcherTest, AFileDeletedAndMadeAgainIsNotRemoved) {
    QFile(at(QStringLiteral("x.txt"))).open(QIODevice::WriteOnly);
    // The file exists on disk and the later create undoes the delete, so only its folder is
    // reported as changed.
    event(Kind::Delete, QStringLiteral("x.txt"));
    event(Kind::Create, QStringLiteral("x.txt"));
    ASSERT_TRUE(batchArrives());
    EXPECT_THAT(batches_[0].removedPaths, IsEmpty());
    EXPECT_THAT(batches_[0].changedFolders, ElementsAre(root_));
}

TEST_F(WatcherTest, RenameInOneFolderRemovesTheOldNameAndChangesTheFolderOnce) {
    QFile(at(QStringLiteral("new.txt"))).open(QIODevice::WriteOnly);
    // The destination exists. The old name is removed, and the folder both names share appears
    // once in changedFolders.
    event(Kind::Move, QStringLiteral("old.txt"), false, QStringLiteral("new.txt"));
    ASSERT_TRUE(batchArrives());
    EXPECT_THAT(batches_[0].removedPaths, ElementsAre(at(QStringLiteral("old.txt"))));
    EXPECT_THAT(batches_[0].changedFolders, ElementsAre(root_));
    EXPECT_THAT(batches_[0].newFolders, IsEmpty());
}

TEST_F(WatcherTest, FolderMovesOutOfAndIntoSkippedPlaces) {
    // Into the trash: gone from the index; out of it: a new folder.
    event(Kind::Move, QStringLiteral("docs/old"), true, QStringLiteral(".Trash-1000/files/old"));
    event(Kind::Move, QStringLiteral(".Trash-1000/files/back"), true, QStringLiteral("docs/back"));
    ASSERT_TRUE(batchArrives());
    EXPECT_THAT(batches_[0].removedPaths, ElementsAre(at(QStringLiteral("docs/old"))));
    EXPECT_THAT(batches_[0].newFolders, ElementsAre(at(QStringLiteral("docs/back"))));
    // Both moves touch docs, which is reported once; the ends inside the trash add nothing.
    EXPECT_THAT(batches_[0].changedFolders, ElementsAre(at(QStringLiteral("docs"))));
}

TEST_F(WatcherTest, ModifyOnAFolderAddsNothingButAFileChangesItsFolder) {
    // A Modify on a folder alone yields no batch within three debounce periods.
    event(Kind::Modify, QStringLiteral("sub"), true);
    spin(120ms);
    EXPECT_THAT(batches_, IsEmpty());
    event(Kind::Modify, QStringLiteral("sub/file.txt"));
    ASSERT_TRUE(batchArrives());
    EXPECT_THAT(batches_[0].changedFolders, ElementsAre(at(QStringLiteral("sub"))));
}

TEST_F(WatcherTest, EventsOnTheRootOutsideOrInSkippedPlacesAreDropped) {
    // Each of these is dropped: Modify and Create on the root itself, with or without a trailing
    // slash; a path outside the root and a sibling that only shares its prefix; and paths in a
    // .Trash-uid folder, a .halcyra-part file, lost+found or a Thumbs.db.
    watcher_->add({Kind::Modify, root_, true, {}});
    watcher_->add({Kind::Create, root_ + QStringLiteral("/"), true, {}});
    watcher_->add({Kind::Create, QStringLiteral("/elsewhere/file"), false, {}});
    watcher_->add({Kind::Create, root_ + QStringLiteral("-sibling/file"), false, {}});
    event(Kind::Create, QStringLiteral(".Trash-1000/files/deep/er.txt"));
    event(Kind::Create, QStringLiteral("docs/.halcyra-part-42"));
    event(Kind::Create, QStringLiteral("docs/lost+found/x/y"), true);
    event(Kind::Delete, QStringLiteral("pics/Thumbs.db"));
    spin(150ms);
    EXPECT_THAT(batches_, IsEmpty());

    // A component named .trash is ignored but one named trash is not, and dot segments inside the
    // root do not make a path ignored.
    EXPECT_TRUE(watcher_->ignored(QStringLiteral("/elsewhere")));
    EXPECT_TRUE(watcher_->ignored(at(QStringLiteral("a/.trash/b"))));
    EXPECT_FALSE(watcher_->ignored(at(QStringLiteral("a/trash/b"))));
    EXPECT_FALSE(watcher_->ignored(at(QStringLiteral("a/./b/../c"))));
}

TEST_F(WatcherTest, EveryEventRestartsTheWait) {
    await(watcher_->stop());
    watcher_ = make({.debounce = 300ms});
    watcher_->watch({root_});
    // Five events 20ms apart each restart the 300ms wait, so a single batch arrives after the last
    // one, with all five files under one changed root.
    for (int i = 0; i < 5; ++i) {
        event(Kind::Create, QStringLiteral("f%1").arg(i));
        spin(20ms);  // far shorter than the wait
    }
    ASSERT_TRUE(batchArrives());
    spin(400ms);
    EXPECT_EQ(batches_.size(), 1u);
    EXPECT_EQ(batches_[0].changedFolders, QStringList{root_});
}

TEST_F(WatcherTest, ManyPendingFoldersGoOutAtOnceButDeletionsWait) {
    // 3000 deletions in one folder leave only one changed folder pending, so the batch waits for
    // the timer.
    for (int i = 0; i < 3000; ++i)
        event(Kind::Delete, QStringLiteral("gone/%1").arg(i));
    EXPECT_THAT(batches_, IsEmpty());  // one changed folder only
    ASSERT_TRUE(batchArrives());
    EXPECT_EQ(batches_[0].removedPaths.size(), 3000);

    // 1998 new folders plus the changed root make 1999 pending, one short of the limit, so nothing
    // is sent yet.
    for (int i = 0; i < 1998; ++i)
        event(Kind::Create, QStringLiteral("n%1").arg(i), true);
    EXPECT_EQ(batches_.size(), 1u);
    // 1999 new folders and their parent: 2000 pending, sent without waiting for the timer.
    event(Kind::Create, QStringLiteral("n1998"), true);
    EXPECT_EQ(batches_.size(), 2u);
    EXPECT_EQ(batches_[1].newFolders.size(), 1999);
    EXPECT_THAT(batches_[1].changedFolders, ElementsAre(root_));
}

TEST_F(WatcherTest, AFlushDuringAReportIsPutOff) {
    // The first report holds, so the second batch, though due, must wait until that report
    // returns.
    holdReports_ = true;
    event(Kind::Create, QStringLiteral("first"));
    ASSERT_TRUE(batchArrives());
    event(Kind::Create, QStringLiteral("later/second"));
    spin(150ms);  // several debounce periods while the first report runs
    EXPECT_EQ(batches_.size(), 1u);
    holdReports_ = false;
    ASSERT_TRUE(batchArrives(2));
    EXPECT_THAT(batches_[1].changedFolders, ElementsAre(at(QStringLiteral("later"))));
}

TEST_F(WatcherTest, AFailedReportLosesOnlyItsBatch) {
    // The throwing report drops only its own batch; later events still produce a batch.
    failReports_ = true;
    event(Kind::Create, QStringLiteral("a/x"));
    ASSERT_TRUE(batchArrives());
    failReports_ = false;
    event(Kind::Create, QStringLiteral("b/y"));
    ASSERT_TRUE(batchArrives(2));
    EXPECT_THAT(batches_[1].changedFolders, ElementsAre(at(QStringLiteral("b"))));
}

TEST_F(WatcherTest, WatchFollowsTheRootSet) {
    QTemporaryDir second;
    QTemporaryDir refused;
    // A refused root is recorded as opened but not watched, and watch() does not throw for it.
    source_->refused.insert(refused.path());
    watcher_->watch({second.path(), root_, refused.path()});
    // Roots already watched keep their place and new ones follow in the given order, which is why
    // root_ comes before second.
    EXPECT_THAT(watcher_->watchedRoots(), ElementsAre(root_, second.path()));
    EXPECT_THAT(source_->opened, ElementsAre(root_, second.path(), refused.path()));

    watcher_->watch({second.path()});
    EXPECT_THAT(watcher_->watchedRoots(), ElementsAre(second.path()));
    // Dropping root_ cancels its subscription asynchronously, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return source_->watches.at(root_)->cancelled; }));
    // Events of a root no longer watched are dropped.
    event(Kind::Create, QStringLiteral("late.txt"));
    spin(100ms);
    EXPECT_THAT(batches_, IsEmpty());

    source_->refused.clear();
    source_->broken.insert(refused.path());
    // A source error other than WatchUnavailable propagates out of watch().
    EXPECT_THROW(watcher_->watch({second.path(), refused.path()}), std::runtime_error);
}

TEST_F(WatcherTest, AnEndedWatchReopensAfterTheDelayWhenItsFolderExists) {
    // Ending a watch removes the root at once. After restartDelay the watcher reopens it, because
    // the existence check passes.
    source_->end(root_);
    spin(20ms);
    EXPECT_THAT(watcher_->watchedRoots(), IsEmpty());
    ASSERT_TRUE(waitUntil([&] { return source_->opened.size() == 2; }));
    EXPECT_THAT(watcher_->watchedRoots(), ElementsAre(root_));

    // Missing at the moment of the retry: left to the next watch().
    missing_.insert(root_);
    // With the root reported missing, the retry opens nothing; the next watch() call opens it
    // again.
    source_->end(root_);
    spin(200ms);
    EXPECT_EQ(source_->opened.size(), 2);
    missing_.clear();
    watcher_->watch({root_});
    EXPECT_EQ(source_->opened.size(), 3);
}

TEST_F(WatcherTest, NoWatchReopensForARootDroppedOrAfterStop) {
    QTemporaryDir second;
    watcher_->watch({root_, second.path()});
    source_->end(root_);
    spin(10ms);
    // Retries still pending for a dropped root, or for any root after stop(), open nothing, so
    // opened keeps only root_ and second.
    watcher_->watch({second.path()});  // the root went away while its retry was pending
    source_->end(second.path());
    spin(10ms);
    await(watcher_->stop());
    spin(200ms);
    EXPECT_EQ(source_->opened.size(), 2);
    event(Kind::Create, QStringLiteral("after-stop"));
    spin(100ms);
    EXPECT_THAT(batches_, IsEmpty());
}

TEST_F(WatcherTest, StopWaitsForEveryCancelAndDropsPendingChanges) {
    QTemporaryDir second;
    watcher_->watch({root_, second.path()});
    event(Kind::Create, QStringLiteral("pending"));
    // With cancels held, stop() stays suspended until both subscriptions finish cancelling. The
    // pending create is dropped, not reported.
    source_->holdCancels = true;
    bool stopped = false;
    // stop() runs inside a separate coroutine, so the test can spin the loop and see it still
    // waiting; the watcher is passed by value to keep it alive.
    auto stopping = [](std::shared_ptr<RootWatcher> watcher, bool& done) -> QCoro::Task<> {
        co_await watcher->stop();
        done = true;
    }(watcher_, stopped);
    spin(100ms);
    EXPECT_FALSE(stopped);
    source_->holdCancels = false;
    ASSERT_TRUE(waitUntil([&] { return stopped; }));
    EXPECT_EQ(source_->cancels, 2);
    spin(100ms);
    EXPECT_THAT(batches_, IsEmpty());
}

TEST(RootWatcherPlatform, ThePlatformSourceRefusesQuietly) {
    // Without a source, create uses the platform's own, which refuses here without throwing, so no
    // root is watched.
    auto watcher = RootWatcher::create([](FolderChanges) -> QCoro::Task<> { co_return; });
    watcher->watch({QDir::tempPath()});
    EXPECT_THAT(watcher->watchedRoots(), IsEmpty());
    await(watcher->stop());
}

}  // namespace
