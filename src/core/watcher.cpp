#include "core/watcher.h"

#include "core/disk.h"
#include "core/indexer.h"
#include "core/paths.h"

#include <sys/stat.h>

#include <algorithm>

namespace halcyra {

namespace {

bool isInside(const QString& path, const QString& folder) {
    if (folder == u"/")
        return path != u"/" && path.startsWith(u'/');
    return path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == u'/';
}

bool existsWithoutFollowing(const QString& path) {
    struct stat details {};
    return ::lstat(nativePath(path).constData(), &details) == 0;
}

class UnavailableSource : public WatchSource {
public:
    std::unique_ptr<WatchSubscription> open(const QString& root,
                                            std::function<void(const WatchEvent&)>,
                                            std::function<void()>) override {
        throw WatchUnavailable(
            QStringLiteral("Folder trees cannot be watched on this system: %1").arg(root));
    }
};

}  // namespace

std::shared_ptr<WatchSource> platformWatchSource() {
    return std::make_shared<UnavailableSource>();
}

bool RootWatcher::supported() {
    // inotify watches single folders only: a tree needs one watch per folder, which a large shared
    // home folder exhausts, and folders made between listing and watching go unseen. The runner's
    // root checks and rescans keep the index fresh here instead.
    return false;
}

std::shared_ptr<RootWatcher> RootWatcher::create(ChangesCallback onChanges,
                                                 std::shared_ptr<WatchSource> source,
                                                 WatcherTimings timings,
                                                 std::function<bool(const QString&)> folderExists,
                                                 std::function<bool(const QString&)> pathExists) {
    return std::shared_ptr<RootWatcher>(new RootWatcher(std::move(onChanges), std::move(source),
                                                        timings, std::move(folderExists),
                                                        std::move(pathExists)));
}

RootWatcher::RootWatcher(ChangesCallback onChanges, std::shared_ptr<WatchSource> source,
                         WatcherTimings timings, std::function<bool(const QString&)> folderExists,
                         std::function<bool(const QString&)> pathExists)
    : onChanges_(std::move(onChanges)),
      source_(std::move(source)),
      timings_(timings),
      folderExists_(folderExists ? std::move(folderExists) : halcyra::folderExists),
      pathExists_(pathExists ? std::move(pathExists) : existsWithoutFollowing) {}

RootWatcher::~RootWatcher() {
    for (Subscription& subscription : subscriptions_)
        cancelDetached(std::move(subscription.watch));
}

QStringList RootWatcher::watchedRoots() const {
    QStringList roots;
    for (const Subscription& subscription : subscriptions_)
        roots.append(subscription.root);
    return roots;
}

std::vector<RootWatcher::Subscription>::iterator RootWatcher::findSubscription(
    const QString& root) {
    return std::find_if(subscriptions_.begin(), subscriptions_.end(),
                        [&](const Subscription& s) { return s.root == root; });
}

void RootWatcher::cancelDetached(std::unique_ptr<WatchSubscription> watch) {
    if (!watch)
        return;
    // The coroutine owns the watch until its cancel has finished; nobody waits for it.
    [](std::unique_ptr<WatchSubscription> owned) -> QCoro::Task<> {
        try {
            co_await owned->cancel();
        } catch (...) {
            // A watch that fails to cancel is gone all the same.
        }
    }(std::move(watch));
}

void RootWatcher::watch(const QStringList& roots) {
    if (stopped_)
        return;
    wanted_ = QSet<QString>(roots.begin(), roots.end());
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (wanted_.contains(it->root)) {
            ++it;
            continue;
        }
        cancelDetached(std::move(it->watch));
        it = subscriptions_.erase(it);
    }
    // A root that is no longer wanted must not come back through a pending restart.
    for (auto it = restartTimers_.begin(); it != restartTimers_.end();) {
        it = wanted_.contains(it->first) ? std::next(it) : restartTimers_.erase(it);
    }
    for (const QString& root : roots) {
        if (findSubscription(root) == subscriptions_.end())
            start(root);
    }
}

void RootWatcher::start(const QString& root) {
    const std::uint64_t id = nextId_++;
    const std::weak_ptr<RootWatcher> weak = weak_from_this();
    std::unique_ptr<WatchSubscription> watch;
    try {
        watch = source_->open(
            root,
            [weak](const WatchEvent& event) {
                if (auto self = weak.lock())
                    self->add(event);
            },
            [weak, root, id, context = &context_] {
                // Later, so that the source is not torn down from inside its own callback.
                QTimer::singleShot(0, context, [weak, root, id] {
                    if (auto self = weak.lock())
                        self->restart(root, id);
                });
            });
    } catch (const WatchUnavailable&) {
        return;  // left unwatched; the next watch() or restart tries again
    }
    subscriptions_.push_back({root, id, std::move(watch)});
}

void RootWatcher::restart(const QString& root, std::uint64_t id) {
    const auto it = findSubscription(root);
    // Only the watch that ended: a newer one for the same root stays.
    if (it == subscriptions_.end() || it->id != id)
        return;
    std::unique_ptr<WatchSubscription> ended = std::move(it->watch);
    subscriptions_.erase(it);
    cancelDetached(std::move(ended));
    if (stopped_)
        return;

    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    const std::weak_ptr<RootWatcher> weak = weak_from_this();
    QObject::connect(timer.get(), &QTimer::timeout, &context_, [weak, root, fired = timer.get()] {
        auto self = weak.lock();
        if (!self)
            return;
        // Deferred: the timer would be deleted from inside its own signal otherwise.
        QTimer::singleShot(0, &self->context_, [weak, root, fired] {
            auto self = weak.lock();
            if (!self)
                return;
            const auto it = self->restartTimers_.find(root);
            if (it != self->restartTimers_.end() && it->second.get() == fired) {
                self->restartTimers_.erase(it);
            }
        });
        if (self->stopped_ || !self->wanted_.contains(root))
            return;
        if (self->findSubscription(root) != self->subscriptions_.end())
            return;
        // A missing root is reopened by watch() when the runner sees it come back.
        if (self->folderExists_(root))
            self->start(root);
    });
    timer->start(timings_.restartDelay);
    restartTimers_[root] = std::move(timer);
}

bool RootWatcher::ignored(const QString& path) const {
    const Subscription* owner = nullptr;
    for (const Subscription& subscription : subscriptions_) {
        if (subscription.root == path || isInside(path, subscription.root)) {
            owner = &subscription;
            break;
        }
    }
    if (owner == nullptr)
        return true;
    for (QString current = path; current != owner->root && isInside(current, owner->root);
         current = parentPath(current)) {
        if (skipPath(current))
            return true;
    }
    return false;
}

void RootWatcher::add(const WatchEvent& event) {
    if (stopped_ || !event.path.startsWith(u'/'))
        return;
    const QString path = normalizeLexically(event.path);
    if (findSubscription(path) != subscriptions_.end())
        return;
    if (ignored(path)) {
        // Something moved out of a skipped place (restored from the trash, say) still arrives.
        if (event.kind == WatchEvent::Kind::Move && addArrival(event))
            restartWait();
        return;
    }

    switch (event.kind) {
        case WatchEvent::Kind::Create:
            changedFolders_.add(parentPath(path));
            if (event.isFolder)
                newFolders_.add(path);
            break;
        case WatchEvent::Kind::Modify:
            // A folder's own attributes are not part of the index; the wait restarts all the same.
            if (!event.isFolder)
                changedFolders_.add(parentPath(path));
            break;
        case WatchEvent::Kind::Delete:
            removedPaths_.add(path);
            changedFolders_.add(parentPath(path));
            break;
        case WatchEvent::Kind::Move:
            removedPaths_.add(path);
            changedFolders_.add(parentPath(path));
            addArrival(event);
            break;
    }
    restartWait();
}

bool RootWatcher::addArrival(const WatchEvent& move) {
    if (!move.destination.startsWith(u'/'))
        return false;
    const QString destination = normalizeLexically(move.destination);
    if (ignored(destination))
        return false;
    changedFolders_.add(parentPath(destination));
    if (move.isFolder)
        newFolders_.add(destination);
    return true;
}

// Every event restarts the quiet period; a large batch goes out at once.
void RootWatcher::restartWait() {
    if (flushTimer_)
        flushTimer_->stop();
    if (changedFolders_.size() + newFolders_.size() < timings_.pendingLimit) {
        startFlushTimer();
    } else {
        flush();
    }
}

void RootWatcher::startFlushTimer() {
    if (!flushTimer_) {
        flushTimer_ = std::make_unique<QTimer>();
        flushTimer_->setSingleShot(true);
        const std::weak_ptr<RootWatcher> weak = weak_from_this();
        QObject::connect(flushTimer_.get(), &QTimer::timeout, &context_, [weak] {
            if (auto self = weak.lock())
                self->flush();
        });
    }
    flushTimer_->start(timings_.debounce);
}

QCoro::Task<> RootWatcher::flush() {
    auto self = shared_from_this();
    if (stopped_)
        co_return;
    if (reporting_) {
        startFlushTimer();
        co_return;
    }

    FolderChanges changes;
    for (const QString& path : removedPaths_.paths()) {
        if (changedFolders_.contains(path) || newFolders_.contains(path))
            continue;
        if (pathExists_(path))
            continue;  // back again, in whatever form
        changes.removedPaths.append(path);
    }
    const QStringList& created = newFolders_.paths();
    for (const QString& path : created) {
        const bool nested = std::any_of(created.begin(), created.end(), [&](const QString& other) {
            return isInside(path, other);
        });
        if (!nested)
            changes.newFolders.append(path);
    }
    for (const QString& path : changedFolders_.paths()) {
        const bool covered = std::any_of(
            changes.newFolders.begin(), changes.newFolders.end(),
            [&](const QString& folder) { return path == folder || isInside(path, folder); });
        if (!covered)
            changes.changedFolders.append(path);
    }
    changedFolders_ = {};
    newFolders_ = {};
    removedPaths_ = {};
    if (changes.isEmpty())
        co_return;

    reporting_ = true;
    try {
        co_await onChanges_(std::move(changes));
    } catch (...) {
        // The batch is lost; the next changes, the runner's rescans or the server's own
        // commands bring the index up to date again.
    }
    reporting_ = false;
}

QCoro::Task<> RootWatcher::stop() {
    auto self = shared_from_this();
    stopped_ = true;
    if (flushTimer_)
        flushTimer_->stop();
    restartTimers_.clear();
    changedFolders_ = {};
    newFolders_ = {};
    removedPaths_ = {};
    std::vector<Subscription> ending = std::move(subscriptions_);
    subscriptions_.clear();
    // All cancels run side by side; stop ends when the last has finished.
    std::vector<QCoro::Task<>> cancels;
    for (Subscription& subscription : ending)
        cancels.push_back(subscription.watch->cancel());
    for (QCoro::Task<>& cancel : cancels) {
        try {
            co_await cancel;
        } catch (...) {
            // Gone all the same.
        }
    }
}

}  // namespace halcyra
