#pragma once

#include "core/agent_api.h"
#include "core/agent_status.h"
#include "core/disk.h"
#include "core/sandbox.h"

#include <QObject>
#include <QSet>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halcyra {

// What the runner asks of the command executor.
class AbstractExecutor {
public:
    virtual ~AbstractExecutor() = default;
    // The command's result object; fails with DeferCommand, CommandFailure,
    // UnauthorizedException or any other error.
    virtual QCoro::Task<Json> execute(AgentCommand command) = 0;
};

// What the runner's scans ask of the indexer: index a path, giving the number of records made.
class AbstractIndexer {
public:
    virtual ~AbstractIndexer() = default;
    virtual QCoro::Task<std::int64_t> indexPath(
        QString path, bool recursive = true,
        std::function<void(std::int64_t)> onProgress = nullptr) = 0;
};

// The file-system probes of heartbeats and root checks.
struct DiskProbes {
    std::function<DiskSpace(const QString&)> diskSpace = halcyra::diskSpace;
    std::function<bool(const QString&)> folderExists = halcyra::folderExists;
};

// The runner's periods and waits; tests shorten them.
struct RunnerTimings {
    std::chrono::milliseconds heartbeatPeriod{std::chrono::seconds(30)};
    std::chrono::milliseconds scanRetryDelay{std::chrono::seconds(30)};
    std::chrono::milliseconds rootCheckPeriod{std::chrono::seconds(10)};
    std::chrono::milliseconds backoffStart{std::chrono::seconds(2)};
    std::chrono::milliseconds backoffCap{std::chrono::seconds(60)};
};

// The objects a runner works through, made for it and shared by its tasks.
struct RunnerParts {
    std::shared_ptr<AgentApi> api;
    std::shared_ptr<const Sandbox> sandbox;
    std::shared_ptr<AbstractExecutor> executor;
    std::shared_ptr<AbstractIndexer> indexer;  // optional: no scans without one
    DiskProbes disk;
};

// Waits after connection failures: 2, 4, 8, ... seconds, capped at 60.
class Backoff {
public:
    Backoff(std::chrono::milliseconds start, std::chrono::milliseconds cap)
        : start_(start), cap_(cap), next_(start) {}
    // The wait to do now; the one after it is twice as long, up to the cap.
    std::chrono::milliseconds take();
    void reset() { next_ = start_; }

private:
    std::chrono::milliseconds start_;
    std::chrono::milliseconds cap_;
    std::chrono::milliseconds next_;
};

// Wakes the runner's waits when it stops, so a stopped runner lets go of its objects early.
class StopSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void stopped();
};

using StatusCallback = std::function<void(const AgentStatus&)>;

// The agent while it is switched on: heartbeats, the command long-poll, running and reporting
// commands, and the status snapshots of all that. Used once: made, run, stopped.
//
// Every task of the runner holds shared ownership of it, so work still under way after stop()
// keeps using live objects even when the owner has dropped the runner.
class AgentRunner : public std::enable_shared_from_this<AgentRunner> {
public:
    static std::shared_ptr<AgentRunner> create(RunnerParts parts, StatusCallback onStatus,
                                               RunnerTimings timings = {});
    AgentRunner(const AgentRunner&) = delete;
    AgentRunner& operator=(const AgentRunner&) = delete;

    // Ends when the runner has stopped or the token was refused.
    QCoro::Task<> run();
    void stop();

    const AgentStatus& status() const { return status_; }
    bool isRunning() const { return running_; }

private:
    // What a publication changes beside the state; anything left out is kept (the message never).
    struct Change {
        std::optional<QString> activity;
        std::optional<std::int64_t> commands;
        std::optional<std::int64_t> indexed;
        std::optional<QString> message;
    };
    struct RootCheck {
        QStringList back;
        bool changed = false;
    };

    AgentRunner(RunnerParts parts, StatusCallback onStatus, RunnerTimings timings);

    void emit(AgentState state, Change change = {});
    void publishUnpaired();
    QString connectionMessage(const std::exception_ptr& error) const;

    QCoro::Task<> sendHeartbeat();
    QCoro::Task<> periodicHeartbeat();
    QCoro::Task<> pollLoop();
    QCoro::Task<> runCommand(AgentCommand command);
    QCoro::Task<> runBesideLoop(AgentCommand command);
    std::optional<QString> missingRootFor(const AgentCommand& command) const;
    QCoro::Task<> waitUnlessStopped(std::chrono::milliseconds duration);

    RootCheck checkRoots();
    void onRootCheck();
    QCoro::Task<> indexUntilDone();
    QCoro::Task<> indexAll();
    QCoro::Task<> scanReturningRoot(QString root);
    QStringList presentRoots() const;

    QSet<QString> inFlight_;
    std::shared_ptr<AgentApi> api_;
    std::shared_ptr<const Sandbox> sandbox_;
    std::shared_ptr<AbstractExecutor> executor_;
    std::shared_ptr<AbstractIndexer> indexer_;
    DiskProbes disk_;
    StatusCallback onStatus_;
    RunnerTimings timings_;
    QSet<QString> missing_;
    bool running_ = false;
    std::unique_ptr<QTimer> heartbeatTimer_;
    std::unique_ptr<QTimer> rootCheckTimer_;
    StopSignal stopSignal_;
    AgentStatus status_ = AgentStatus::starting();
};

}  // namespace halcyra
