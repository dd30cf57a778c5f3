#pragma once

#include "core/errors.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace halcyra {

// One batch of changes below the watched roots, each list without duplicates and in the order its
// members were first added.
struct FolderChanges {
    QStringList changedFolders;  // direct contents changed: re-list without descending
    QStringList newFolders;      // appeared: index the whole tree (top-most ones only)
    QStringList removedPaths;    // gone: tell the server

    bool isEmpty() const {
        return changedFolders.isEmpty() && newFolders.isEmpty() && removedPaths.isEmpty();
    }
};

// One change notification of the platform.
struct WatchEvent {
    enum class Kind { Create, Modify, Delete, Move };
    Kind kind = Kind::Modify;
    QString path;
    bool isFolder = false;
    QString destination;  // for a move
};

// A watch could not be opened for a reason of the file system (folder gone, no permission,
// watch limit reached); the watcher leaves that root unwatched.
class WatchUnavailable : public AgentError {
public:
    using AgentError::AgentError;
};

// An open watch over one folder tree.
class WatchSubscription {
public:
    virtual ~WatchSubscription() = default;
    // Stops the watch; no callback runs once this has finished.
    virtual QCoro::Task<> cancel() = 0;
};

// The platform's folder-tree change notification.
class WatchSource {
public:
    virtual ~WatchSource() = default;
    // Watches every kind of change in the whole tree below root. onEvent gets each change;
    // onEnd is called once, when the watch fails or ends. Fails with WatchUnavailable when the
    // file system refuses the watch.
    virtual std::unique_ptr<WatchSubscription> open(const QString& root,
                                                    std::function<void(const WatchEvent&)> onEvent,
                                                    std::function<void()> onEnd) = 0;
};

// This platform's source. Linux has no watch over whole folder trees (inotify watches one folder
// each, and a large home folder runs out of watches), so its source refuses every root.
std::shared_ptr<WatchSource> platformWatchSource();

struct WatcherTimings {
    std::chrono::milliseconds debounce{std::chrono::seconds(2)};
    std::chrono::milliseconds restartDelay{std::chrono::seconds(5)};
    // Changed and new folders pending together that send a batch without waiting.
    int pendingLimit = 2000;
};

// Turns change notifications for the shared roots into compact batches of changed folders: events
// collect until they have been quiet for the debounce time (or the batch is large), are reduced,
// and go to the callback one batch at a time. Lost watches are reopened after a delay.
//
// Made with create(); its timers and tasks hold it only while they run, so the owner may drop it.
class RootWatcher : public std::enable_shared_from_this<RootWatcher> {
public:
    using ChangesCallback = std::function<QCoro::Task<>(FolderChanges)>;

    static std::shared_ptr<RootWatcher> create(
        ChangesCallback onChanges, std::shared_ptr<WatchSource> source = platformWatchSource(),
        WatcherTimings timings = {}, std::function<bool(const QString&)> folderExists = nullptr,
        std::function<bool(const QString&)> pathExists = nullptr);
    ~RootWatcher();
    RootWatcher(const RootWatcher&) = delete;
    RootWatcher& operator=(const RootWatcher&) = delete;

    // Whether change watching runs on this platform; false on Linux.
    static bool supported();

    // Makes the watched roots equal to roots (those present now).
    void watch(const QStringList& roots);
    // Takes one change notification.
    void add(const WatchEvent& event);
    // Hands the pending changes over, reduced; put off while a batch is being reported.
    QCoro::Task<> flush();
    // Stops watching; pending changes are dropped and no watch opens again.
    QCoro::Task<> stop();

    // Whether changes at path are of no interest: outside every root or in a skipped place.
    bool ignored(const QString& path) const;
    QStringList watchedRoots() const;

private:
    // Paths in the order they were first added, without duplicates.
    class PathSet {
    public:
        void add(const QString& path) {
            if (index_.contains(path))
                return;
            index_.insert(path);
            paths_.append(path);
        }
        bool contains(const QString& path) const { return index_.contains(path); }
        qsizetype size() const { return paths_.size(); }
        const QStringList& paths() const { return paths_; }

    private:
        QStringList paths_;
        QSet<QString> index_;
    };
    struct Subscription {
        QString root;
        std::uint64_t id = 0;
        std::unique_ptr<WatchSubscription> watch;
    };

    RootWatcher(ChangesCallback onChanges, std::shared_ptr<WatchSource> source,
                WatcherTimings timings, std::function<bool(const QString&)> folderExists,
                std::function<bool(const QString&)> pathExists);

    void start(const QString& root);
    void restart(const QString& root, std::uint64_t id);
    // The destination side of a move; false when it lies in an ignored place.
    bool addArrival(const WatchEvent& move);
    void restartWait();
    void startFlushTimer();
    std::vector<Subscription>::iterator findSubscription(const QString& root);
    static void cancelDetached(std::unique_ptr<WatchSubscription> watch);

    ChangesCallback onChanges_;
    std::shared_ptr<WatchSource> source_;
    WatcherTimings timings_;
    std::function<bool(const QString&)> folderExists_;
    std::function<bool(const QString&)> pathExists_;

    std::vector<Subscription> subscriptions_;  // in the order the roots were started
    QSet<QString> wanted_;                     // the roots of the last watch()
    std::map<QString, std::unique_ptr<QTimer>> restartTimers_;
    std::uint64_t nextId_ = 1;
    PathSet changedFolders_;
    PathSet newFolders_;
    PathSet removedPaths_;
    std::unique_ptr<QTimer> flushTimer_;
    bool reporting_ = false;
    bool stopped_ = false;
    QObject context_;  // ends deferred calls with the watcher
};

}  // namespace halcyra
