/*
 * Tests FreedesktopTrash, which moves items from sandboxed roots into a trash folder made of
 * files/ and info/ with one .trashinfo record per item. It restores items by their original path
 * or by their exact trashed location. The fixture shares base/Share and uses base/data/Trash on
 * the same file system as the home trash; per-mount trashes are reached by passing a fixed mount
 * list. Failures are compared as exception text through failureOf. The TrashInterop tests run
 * trash-list, trash-restore, trash-put and gio against the same folders, checking that records
 * written on either side are read by the other.
 */
#include "core/unix_trash.h"

#include "core/file_ops.h"
#include "core/paths.h"
#include "support/async.h"
#include "support/temp_tree.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// Awaits the task and folds its result or any std::exception message into one string. Unlike the
// sandbox tests' helper, it catches every std::exception, including command failures.
QString failureOf(QCoro::Task<QString> task) {
    try {
        return QStringLiteral("ok ") + await(std::move(task));
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
}

// An empty optional from moveToTrash becomes an empty string, so a comparison against an expected
// location fails instead of throwing.
QString trashed(FreedesktopTrash& trash, const QString& path) {
    return await(trash.moveToTrash(path)).value_or(QString());
}

// Sets a variable for the scope, or unsets it when given nullopt, and puts back the previous value
// or absence on destruction. Nested instances must be destroyed in reverse order, which block
// scopes give.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<QByteArray>& value) : name_(name) {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        value ? qputenv(name, *value) : qunsetenv(name);
    }
    ~ScopedEnv() { old_ ? qputenv(name_, *old_) : qunsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<QByteArray> old_;
};

// A root and a home trash on the same file system (the home trash serves), with the mounts of
// the machine unless a test gives its own.
class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        base = QDir(temp.path()).canonicalPath();
        root = base + "/Share";
        makeTree(base, {"Share/", "data/"});
        // The trash takes the sandbox by shared pointer at makeTrash, so a test that replaces
        // sandbox before calling makeTrash gives the trash the new roots.
        sandbox = std::make_shared<Sandbox>(QStringList{root});
        home = base + "/data/Trash";
    }
    // mounts defaults to the machine's own mount table; tests pass a lambda with a fixed list to
    // force a per-mount trash.
    FreedesktopTrash makeTrash(
        FreedesktopTrash::MountSource mounts = FreedesktopTrash::readMounts) {
        return FreedesktopTrash(sandbox, home, std::move(mounts));
    }

    QTemporaryDir temp;
    QString base;
    QString root;
    QString home;
    std::shared_ptr<Sandbox> sandbox;
};

TEST(TrashHome, FollowsXdgDataHomeThenHome) {
    // Unset XDG_DATA_HOME falls back to HOME/.local/share. An absolute value is used as is, while
    // empty and relative values count as unset. With HOME unset as well, the path starts at /.
    ScopedEnv homeVar("HOME", QByteArray("/home/u"));
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(FreedesktopTrash::defaultHomeTrash(), "/home/u/.local/share/Trash");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", QByteArray("/x"));
        EXPECT_EQ(FreedesktopTrash::defaultHomeTrash(), "/x/Trash");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", QByteArray(""));
        EXPECT_EQ(FreedesktopTrash::defaultHomeTrash(), "/home/u/.local/share/Trash");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", QByteArray("relative/data"));
        EXPECT_EQ(FreedesktopTrash::defaultHomeTrash(), "/home/u/.local/share/Trash");
    }
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(FreedesktopTrash::defaultHomeTrash(), "/.local/share/Trash");
}

TEST(TrashMounts, ParsesTheKernelTableAndPicksTheLongestMount) {
    // Fields are split on spaces, an octal escape such as \040 decodes to a space, and a line with
    // too few fields is skipped. Only each line's mount point is kept, in file order.
    const QStringList mounts = FreedesktopTrash::parseMounts(
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n"
        "/dev/sdc1 /data ext4 rw 0 0\n"
        "short\n"
        "tmpfs /data/photos tmpfs rw 0 0\n");
    EXPECT_EQ(mounts, QStringList({"/", "/media/u/My Disk", "/data", "/data/photos"}));
    const FreedesktopTrash trash(nullptr, "/home/u/.local/share/Trash",
                                 [mounts] { return mounts; });
    // mountOf picks the longest mount point that contains the path: /data/photos beats /data, and
    // /data2 matches only /.
    EXPECT_EQ(trash.mountOf("/media/u/My Disk/x.jpg"), "/media/u/My Disk");
    EXPECT_EQ(trash.mountOf("/data/photos/a.jpg"), "/data/photos");
    EXPECT_EQ(trash.mountOf("/data2/a"), "/");
    // A path on the same mount as the home trash gets the home trash, while a path on /data gets
    // .Trash-uid at the top of that mount.
    EXPECT_EQ(trash.trashesFor("/home/u/x"), QStringList({"/home/u/.local/share/Trash"}));
    EXPECT_EQ(trash.trashesFor("/data/x"),
              QStringList({QStringLiteral("/data/.Trash-%1").arg(::getuid())}));
    EXPECT_FALSE(FreedesktopTrash::readMounts().isEmpty());
    EXPECT_EQ(currentUid(), qint64(::getuid()));
}

TEST(TrashRecord, IsExactToTheByte) {
    const QDateTime when(QDate(2024, 5, 1), QTime(9, 30, 0));
    // Space, % and non-ASCII bytes are percent-encoded as UTF-8 while # and ? stay as they are.
    // The date is written in ISO form without a zone, and each line ends in a newline.
    EXPECT_EQ(trashInfoRecord("/home/u/Share/a b%é#?.txt", when),
              "[Trash "
              "Info]\nPath=/home/u/Share/a%20b%25%C3%A9#?.txt\nDeletionDate=2024-05-01T09:30:00\n");
    // The first string lists characters that stay unencoded. The second shows brackets, quotes,
    // backslash, caret, backtick, braces, bar and newline encoded with uppercase hex.
    EXPECT_EQ(encodeTrashPath("az09@!#$&'()*+,-./:;=?_~"), "az09@!#$&'()*+,-./:;=?_~");
    EXPECT_EQ(encodeTrashPath("[x]\"<>\\^`{|}\n"), "%5Bx%5D%22%3C%3E%5C%5E%60%7B%7C%7D%0A");
}

TEST_F(TrashTest, DeleteWritesTheRecordAndCountsUpTakenNames) {
    FreedesktopTrash trash = makeTrash();
    makeTree(root, {"a b.txt = one"});
    // The record's time has whole seconds only, hence the one-second margin on each side.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    EXPECT_EQ(trashed(trash, root + "/a b.txt"), home + "/files/a b.txt");
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    const QByteArray record = readAll(home + "/info/a b.txt.trashinfo");
    const QString expectedStart =
        "[Trash Info]\nPath=" + QString::fromUtf8(encodeTrashPath(root + "/a b.txt")) +
        "\nDeletionDate=";
    ASSERT_TRUE(QString::fromUtf8(record).startsWith(expectedStart)) << record.toStdString();
    const QString date = QString::fromUtf8(record).mid(expectedStart.size());
    EXPECT_TRUE(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$").match(date).hasMatch());
    const QDateTime when = QDateTime::fromString(date.trimmed(), Qt::ISODate);
    EXPECT_TRUE(when >= before && when <= after) << date.toStdString();
    EXPECT_EQ(readAll(home + "/files/a b.txt"), "one");

    // A name counts as taken by a file in files/ and by a record in info/ alike.
    makeTree(root, {"a b.txt = two", "c.tar.gz = three"});
    makeTree(home, {"info/c.tar.gz.trashinfo = someone else's claim"});
    // A taken name gets a counter before its last extension: a b.txt becomes a b.2.txt and
    // c.tar.gz becomes c.tar.2.gz. The other program's record stays untouched.
    EXPECT_EQ(trashed(trash, root + "/a b.txt"), home + "/files/a b.2.txt");
    EXPECT_EQ(trashed(trash, root + "/c.tar.gz"), home + "/files/c.tar.2.gz");
    EXPECT_TRUE(entryExists(home + "/info/a b.2.txt.trashinfo"));
    EXPECT_EQ(readAll(home + "/info/c.tar.gz.trashinfo"), "someone else's claim");
    // After .2 is taken the next free name is .3. A name that nothing takes, even one starting
    // with a dot, is returned unchanged.
    EXPECT_EQ(await(freeTrashName(home + "/files", "a b.txt")), home + "/files/a b.3.txt");
    EXPECT_EQ(await(freeTrashName(home + "/files", ".profile")), home + "/files/.profile");
}

TEST_F(TrashTest, AFailedMoveLeavesNoRecordBehind) {
    FreedesktopTrash trash = makeTrash();
    makeTree(root, {"keep.txt"});
    // The item does not exist, so the move fails. The tree afterwards holds only empty files/ and
    // info/, so no record for it is left.
    EXPECT_NE(failureOf([&]() -> QCoro::Task<QString> {
                  auto result = co_await trash.moveToTrash(root + "/vanished.txt");
                  co_return result.value_or(QString());
              }()),
              "ok");
    EXPECT_EQ(describeTree(home), QStringList({"files/", "info/"}));
}

TEST_F(TrashTest, ARestoreBringsBackTheExactItemOrTheNewestDeletion) {
    FreedesktopTrash trash = makeTrash();
    makeTree(root, {"doc.txt = first"});
    // Both deletions record the same original path, so only their dates tell them apart.
    const QString first = trashed(trash, root + "/doc.txt");
    makeTree(root, {"doc.txt = second"});
    const QString second = trashed(trash, root + "/doc.txt");
    // Make the first one older, as it would be.
    makeTree(home, {"info/doc.txt.trashinfo = [Trash Info]\nPath=" + root +
                    "/doc.txt\nDeletionDate=2001-01-01T00:00:00\n"});

    // Without trashedAs the newest deletion comes back.
    EXPECT_EQ(await(trash.restore(root + "/doc.txt", std::nullopt)), root + "/doc.txt");
    EXPECT_EQ(readAll(root + "/doc.txt"), "second");
    EXPECT_FALSE(entryExists(second));
    EXPECT_FALSE(entryExists(home + "/info/" + lastComponent(second) + ".trashinfo"));

    // With trashedAs that very item, beside the file now at its place.
    EXPECT_EQ(await(trash.restore(root + "/doc.txt", first)), root + "/doc (1).txt");
    EXPECT_EQ(readAll(root + "/doc (1).txt"), "first");
    EXPECT_EQ(describeTree(home), QStringList({"files/", "info/"}));
}

TEST_F(TrashTest, ARestoreRecreatesTheFolderAndFallsBackToTheSearch) {
    FreedesktopTrash trash = makeTrash();
    makeTree(root, {"gone/deep/x.txt = x"});
    const QString where = trashed(trash, root + "/gone");
    // stale names no item in files/, so the restore finds the item by its original path instead;
    // the folder returns with its contents.
    const QString stale = home + "/files/not-there-any-more";
    EXPECT_EQ(await(trash.restore(root + "/gone", stale)), root + "/gone");
    EXPECT_EQ(readAll(root + "/gone/deep/x.txt"), "x");
    EXPECT_FALSE(entryExists(where));
}

TEST_F(TrashTest, RestoreRefusesWhatIsNotATrashItem) {
    FreedesktopTrash trash = makeTrash();
    makeTree(base, {"outside/secret = s"});
    makeTree(root, {"link -> " + base + "/outside"});
    // The link itself is trashed, not its target, so link + /secret leads outside the roots by way
    // of the trash.
    const QString link = trashed(trash, root + "/link");
    struct Case {
        QString path;
        std::optional<QString> trashedAs;
        QString expected;
    };
    // A trashedAs must name an item in a trash's files/ folder. A path elsewhere, a record in
    // info/, a .. climb, a path through a trashed link and a relative path all get the same
    // refusal. The sandbox checks on the original path still apply.
    const QList<Case> cases = {
        {root + "/x", "/etc/passwd", "Not in the trash: /etc/passwd"},
        {root + "/x", home + "/info/link.trashinfo",
         "Not in the trash: " + home + "/info/link.trashinfo"},
        {root + "/x", home + "/files/../info/x", "Not in the trash: " + home + "/files/../info/x"},
        // Through a trashed link, to a file outside the roots.
        {root + "/secret", link + "/secret", "Not in the trash: " + link + "/secret"},
        {root + "/x", "relative", "Not in the trash: relative"},
        {root + "/never-deleted", std::nullopt,
         "It's no longer in the trash (it may have been emptied): " + root + "/never-deleted"},
        {root, std::nullopt, "Cannot modify a shared root: " + root},
        {"/etc/hosts", std::nullopt,
         "Path is outside the folders shared with Mirelune: /etc/hosts"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(trash.restore(c.path, c.trashedAs)), c.expected) << c.path;
    }
    // The file behind the trashed link must be left unchanged.
    EXPECT_EQ(readAll(base + "/outside/secret"), "s");
    // The not_in_trash refusal also carries a code that callers can compare without parsing the
    // message.
    try {
        await(trash.restore(root + "/never-deleted", std::nullopt));
    } catch (const CommandFailure& failure) {
        EXPECT_EQ(failure.code(), "not_in_trash");
    }
}

// Another program's record that can't be decoded does not block restores of other items.
TEST_F(TrashTest, UnreadableRecordsAreSkipped) {
    FreedesktopTrash trash = makeTrash();
    makeTree(root, {"a.txt"});
    trashed(trash, root + "/a.txt");
    // One record holds an invalid percent escape and one decodes to bytes that are not UTF-8. Both
    // have items in files/, and the restore of a.txt must still succeed.
    makeTree(home, {"info/bad.trashinfo = [Trash Info]\nPath=/x%zz\n", "files/bad",
                    "info/utf.trashinfo = [Trash Info]\nPath=%FF%FE\n", "files/utf"});
    EXPECT_EQ(await(trash.restore(root + "/a.txt", std::nullopt)), root + "/a.txt");
}

// A per-mount trash folder another user could control is never used.
TEST_F(TrashTest, AnUnsafePerMountTrashIsRefused) {
    const QString top = base + "/Share";
    // The mount list puts Share on a mount of its own, so items there go to Share/.Trash-uid
    // instead of the home trash.
    FreedesktopTrash trash = makeTrash([top] { return QStringList{"/", top}; });
    const QString own = top + QStringLiteral("/.Trash-%1").arg(::getuid());
    makeTree(root, {"photos/x.jpg = jpeg"});

    EXPECT_EQ(trashed(trash, root + "/photos/x.jpg"), own + "/files/x.jpg");
    // In a per-mount record the path is relative to the top of the mount.
    EXPECT_EQ(readAll(own + "/info/x.jpg.trashinfo").split('\n').value(1), "Path=photos/x.jpg");
    struct stat ownInfo {};
    ::stat(QFile::encodeName(own).constData(), &ownInfo);
    EXPECT_EQ(ownInfo.st_mode & 077, 0u);  // group and others: nothing
    EXPECT_EQ(await(trash.restore(root + "/photos/x.jpg", std::nullopt)), root + "/photos/x.jpg");
    // Removing the per-mount trash frees its place for each case below.
    QDir(own).removeRecursively();

    makeTree(base, {"elsewhere/"});
    struct Case {
        std::function<void()> plant;
        QString reason;
    };
    // Each case plants something at the trash's place. The move must then fail with that reason,
    // leave the file where it was, and put nothing in elsewhere, the link's target.
    const QList<Case> cases = {
        {[&] {
             makeTree(base, {"Share/.Trash-" + QString::number(::getuid()) + " -> " + base +
                             "/elsewhere"});
         },
         "it is a symbolic link"},
        {[&] { makeTree(own.left(own.lastIndexOf('/')), {lastComponent(own) + " = a file"}); },
         "it is not a folder"},
        {[&] {
             makeTree(own.left(own.lastIndexOf('/')), {lastComponent(own) + "/"});
             // Giving the folder to another uid needs root privileges, so this assertion makes the
             // test require them.
             ASSERT_EQ(::chown(QFile::encodeName(own).constData(), 65534, 65534), 0);
         },
         "it belongs to another user"},
    };
    for (const Case& c : cases) {
        c.plant();
        EXPECT_EQ(failureOf([&]() -> QCoro::Task<QString> {
                      auto result = co_await trash.moveToTrash(root + "/photos/x.jpg");
                      co_return result.value_or(QString());
                  }()),
                  "Cannot use the trash folder " + own + ": " + c.reason);
        EXPECT_EQ(readAll(root + "/photos/x.jpg"), "jpeg");
        EXPECT_EQ(describeTree(base + "/elsewhere"), QStringList());
        ::unlink(QFile::encodeName(own).constData());
        ::rmdir(QFile::encodeName(own).constData());
    }
}

// What the agent trashes, the desktop's tools list and put back, and the other way round.
class TrashInterop : public TrashTest {
protected:
    // HOME and XDG_DATA_HOME point the desktop tools at base/data/Trash, the same home trash the
    // fixture gives FreedesktopTrash.
    void SetUp() override {
        TrashTest::SetUp();
        env.insert("XDG_DATA_HOME", base + "/data");
        env.insert("HOME", base);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

TEST_F(TrashInterop, TrashCliListsAndRestoresWhatTheAgentTrashed) {
    FreedesktopTrash trash = makeTrash();
    makeTree(root, {"sub/a b%é.txt = content"});
    const QString original = root + "/sub/a b%é.txt";
    trashed(trash, original);

    const ProcessResult list = runProgram("trash-list", {}, {}, env);
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const QString record = QString::fromUtf8(readAll(home + "/info/a b%é.txt.trashinfo"));
    // trash-list prints the deletion date with a space in place of T, followed by the original
    // path, so the expected line is built from the record.
    const QString date = record.section("DeletionDate=", 1).trimmed().replace('T', ' ');
    EXPECT_TRUE(list.out.split('\n').contains(date + " " + original)) << list.out;

    // trash-restore is given the folder and reads 0 on standard input, choosing the first item it
    // lists.
    const ProcessResult restore = runProgram("trash-restore", {root + "/sub"}, "0\n", env);
    EXPECT_EQ(restore.exitCode, 0) << restore.out << restore.err;
    EXPECT_EQ(readAll(original), "content");
    EXPECT_FALSE(entryExists(home + "/info/a b%é.txt.trashinfo"));
}

TEST_F(TrashInterop, TheAgentRestoresByPathWhatTheDesktopTrashed) {
    FreedesktopTrash trash = makeTrash();
    makeTree(root, {"by trash-cli.txt = t", "by gio.txt = g"});
    ASSERT_EQ(runProgram("trash-put", {root + "/by trash-cli.txt"}, {}, env).exitCode, 0);
    // gio's result is kept so that its error output shows on failure.
    const ProcessResult gio = runProgram("gio", {"trash", root + "/by gio.txt"}, {}, env);
    ASSERT_EQ(gio.exitCode, 0) << gio.err;
    ASSERT_FALSE(entryExists(root + "/by gio.txt"));

    EXPECT_EQ(await(trash.restore(root + "/by trash-cli.txt", std::nullopt)),
              root + "/by trash-cli.txt");
    EXPECT_EQ(await(trash.restore(root + "/by gio.txt", std::nullopt)), root + "/by gio.txt");
    EXPECT_EQ(describeTree(root), QStringList({"by gio.txt = g", "by trash-cli.txt = t"}));
}

// On a second file system the per-mount trash serves, with paths relative to its top.
TEST_F(TrashInterop, PerMountTrashIsSharedWithTrashCli) {
    // A per-mount trash is used only for a file system other than the home trash's, which lies
    // under /tmp. /dev/shm serves when it is a separate mount.
    if (!onDifferentFileSystems("/tmp", "/dev/shm")) {
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";
    }
    QTemporaryDir shm("/dev/shm/halcyra-trash-XXXXXX");
    const QString far = QDir(shm.path()).canonicalPath();
    sandbox = std::make_shared<Sandbox>(QStringList{far});
    FreedesktopTrash trash = makeTrash();
    // The per-mount trash sits at the top of the /dev/shm mount, not at the top of the shared
    // folder.
    const QString perMount = QStringLiteral("/dev/shm/.Trash-%1").arg(::getuid());
    makeTree(far, {"ours.txt = o", "theirs.txt = t"});

    const QString where = trashed(trash, far + "/ours.txt");
    EXPECT_TRUE(where.startsWith(perMount + "/files/ours.")) << where;
    // The record's path is relative to /dev/shm and percent-encoded.
    EXPECT_EQ(
        readAll(perMount + "/info/" + lastComponent(where) + ".trashinfo").split('\n').value(1),
        "Path=" + encodeTrashPath(far.mid(QStringLiteral("/dev/shm/").size()) + "/ours.txt"));
    const ProcessResult list = runProgram("trash-list", {}, {}, env);
    EXPECT_TRUE(list.out.contains(" " + far + "/ours.txt\n")) << list.out;

    ASSERT_EQ(runProgram("trash-put", {far + "/theirs.txt"}, {}, env).exitCode, 0);
    // trash-put's item lands in the same per-mount trash, where the agent finds it by path. ours
    // is then restored by its exact location.
    EXPECT_EQ(await(trash.restore(far + "/theirs.txt", std::nullopt)), far + "/theirs.txt");
    EXPECT_EQ(await(trash.restore(far + "/ours.txt", where)), far + "/ours.txt");
    EXPECT_EQ(describeTree(far), QStringList({"ours.txt = o", "theirs.txt = t"}));
}

}  // namespace
