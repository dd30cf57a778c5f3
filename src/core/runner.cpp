/*
 * Drives the agent's session with the server. run() retries a first heartbeat with doubling waits,
 * then starts the heartbeat and root-check timers, an optional full scan and the command
 * long-poll. Polled commands run one at a time inside the poll loop, except transfers and
 * thumbnails, which run as separate tasks tracked in inFlight_. Every status change goes through
 * emit(), which builds a new snapshot from the previous one and from missing_. A refused token in
 * a heartbeat, the poll or a side task publishes Unpaired, which no later emit can undo, and stops
 * the runner.
 */
#include "core/runner.h"

#include "core/paths.h"

#include <qcoro/qcorotimer.h>

namespace halcyra {

namespace {

// Transfers and thumbnails may run for minutes; they must not hold up the other commands.
bool runsBesideLoop(const QString& type) {
    return type.startsWith(u"transfer_") || type == u"thumbnails";
}

}  // namespace

std::chrono::milliseconds Backoff::take() {
    const std::chrono::milliseconds wait = next_;
    // With a 2 s start and a 60 s cap, the waits are 2, 4, 8, 16, 32, then 60 (64 capped), then 60
    // again.
    next_ = std::min(next_ * 2, cap_);
    return wait;
}

std::shared_ptr<AgentRunner> AgentRunner::create(RunnerParts parts, StatusCallback onStatus,
                                                 RunnerTimings timings) {
    // The constructor is private, so std::make_shared cannot reach it. Building through a
    // shared_ptr is required because the methods call shared_from_this.
    return std::shared_ptr<AgentRunner>(
        new AgentRunner(std::move(parts), std::move(onStatus), timings));
}

AgentRunner::AgentRunner(RunnerParts parts, StatusCallback onStatus, RunnerTimings timings)
    : api_(std::move(parts.api)),
      sandbox_(std::move(parts.sandbox)),
      executor_(std::move(parts.executor)),
      indexer_(std::move(parts.indexer)),
      disk_(std::move(parts.disk)),
      onStatus_(std::move(onStatus)),
      timings_(timings) {}

QCoro::Task<> AgentRunner::run() {
    // Holding self keeps the runner alive across every suspension of this coroutine, even after
    // the owner drops it.
    auto self = shared_from_this();
    running_ = true;
    // Roots are checked before the first status and heartbeat, so both already report the missing
    // ones.
    checkRoots();
    emit(AgentState::Starting);

    Backoff backoff(timings_.backoffStart, timings_.backoffCap);
    // The first heartbeat is retried until it succeeds or stop() clears running_. A refused token
    // ends run() without ever starting the timers or the poll.
    while (running_) {
        std::exception_ptr failure;
        try {
            co_await sendHeartbeat();
            break;
        } catch (const UnauthorizedException&) {
            running_ = false;
            publishUnpaired();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        emit(AgentState::Offline, {.message = connectionMessage(failure)});
        co_await waitUnlessStopped(backoff.take());
    }
    // A stop() during the retry wait leaves the loop with running_ false; returning here keeps the
    // timers from starting for a stopped runner.
    if (!running_)
        co_return;
    emit(AgentState::Online);

    // The timers belong to the runner; each tick holds it only while the tick's call runs.
    const std::weak_ptr<AgentRunner> weak = weak_from_this();
    heartbeatTimer_ = std::make_unique<QTimer>();
    QObject::connect(heartbeatTimer_.get(), &QTimer::timeout, [weak] {
        if (auto runner = weak.lock())
            runner->periodicHeartbeat();
    });
    heartbeatTimer_->start(timings_.heartbeatPeriod);
    rootCheckTimer_ = std::make_unique<QTimer>();
    QObject::connect(rootCheckTimer_.get(), &QTimer::timeout, [weak] {
        if (auto runner = weak.lock())
            runner->onRootCheck();
    });
    rootCheckTimer_->start(timings_.rootCheckPeriod);

    // The scan is started without being awaited, so it proceeds beside the poll loop under its own
    // self reference.
    if (indexer_)
        indexUntilDone();
    // Folder change watching is not available on this platform: no watcher is made.

    co_await pollLoop();
}

void AgentRunner::stop() {
    auto self = shared_from_this();
    // Clearing running_ makes every loop leave at its next check; waits already under way are
    // ended by the queued stopped signal.
    running_ = false;
    if (heartbeatTimer_)
        heartbeatTimer_->stop();
    if (rootCheckTimer_)
        rootCheckTimer_->stop();
    // Queued, so that loops woken from their waits end after stop() has returned.
    QMetaObject::invokeMethod(&stopSignal_, &StopSignal::stopped, Qt::QueuedConnection);
    // After a refused token, Unpaired stays the last published state instead of Stopped.
    if (status_.state != AgentState::Unpaired)
        emit(AgentState::Stopped);
}

void AgentRunner::emit(AgentState state, Change change) {
    AgentStatus next;
    // A refused token is final: work that ends later (a poll, a command) must not show the
    // device as online again.
    next.state = status_.state == AgentState::Unpaired ? AgentState::Unpaired : state;
    next.message = std::move(change.message);
    // The message is always replaced, so any publication without one clears an earlier error text.
    next.lastActivity = change.activity ? std::move(change.activity) : status_.lastActivity;
    next.commandsRun = change.commands.value_or(status_.commandsRun);
    next.indexed = change.indexed.value_or(status_.indexed);
    // missingRoots is rebuilt from missing_ in roots order on each publication, so it follows the
    // latest root check.
    for (const QString& root : sandbox_->roots()) {
        if (missing_.contains(root))
            next.missingRoots.append(root);
    }
    status_ = std::move(next);
    if (onStatus_)
        onStatus_(status_);
}

void AgentRunner::publishUnpaired() {
    emit(AgentState::Unpaired, {.message = UnauthorizedException().message()});
}

QString AgentRunner::connectionMessage(const std::exception_ptr& error) const {
    return describeConnectionError(error, api_->baseUrl());
}

QCoro::Task<> AgentRunner::waitUnlessStopped(std::chrono::milliseconds duration) {
    // Returning before a timer exists means a wait requested after stop() costs nothing.
    if (!running_)
        co_return;
    // Precise: a coarse timer may end a minute's wait seconds early.
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    // The stopped signal restarts the single-shot timer with zero delay, ending the wait early.
    // The connection goes away with the timer when this coroutine ends.
    QObject::connect(&stopSignal_, &StopSignal::stopped, &timer, [&timer] { timer.start(0); });
    timer.start(duration);
    co_await timer;
}

QCoro::Task<> AgentRunner::sendHeartbeat() {
    auto self = shared_from_this();
    const QStringList present = presentRoots();
    // Free and total space come from the first present root only; with no root present, a default
    // DiskSpace is sent.
    const DiskSpace space = present.isEmpty() ? DiskSpace{} : disk_.diskSpace(present.first());
    Json roots = Json::array();
    // Every root is listed, missing ones with available false, so the server learns which ones are
    // unplugged.
    for (const QString& root : sandbox_->roots()) {
        roots.push_back({{"path", root}, {"available", !missing_.contains(root)}});
    }
    co_await api_->heartbeat(space.freeBytes, space.totalBytes, std::move(roots));
}

QCoro::Task<> AgentRunner::periodicHeartbeat() {
    auto self = shared_from_this();
    bool refused = false;
    try {
        co_await sendHeartbeat();
    } catch (const UnauthorizedException&) {
        refused = true;
    } catch (...) {
        // The next tick tries again.
    }
    // stop() halts both timers, so no further ticks reach this method.
    if (refused) {
        publishUnpaired();
        stop();
    }
}

QCoro::Task<> AgentRunner::pollLoop() {
    Backoff backoff(timings_.backoffStart, timings_.backoffCap);
    while (running_) {
        std::exception_ptr failure;
        bool refused = false;
        try {
            const std::vector<AgentCommand> commands = co_await api_->pollCommands();
            // A successful poll restores Online after failures and resets the backoff, so the next
            // failure waits from the start again.
            if (status_.state != AgentState::Online)
                emit(AgentState::Online);
            backoff.reset();
            for (const AgentCommand& command : commands) {
                if (!running_)
                    break;
                // A side command still running when the server sends its id again is skipped, not
                // started twice.
                if (inFlight_.contains(command.id))
                    continue;
                if (runsBesideLoop(command.type)) {
                    inFlight_.insert(command.id);
                    runBesideLoop(command);
                    continue;
                }
                // Awaited here, so these commands run one after another and the next poll waits
                // for them.
                co_await runCommand(command);
            }
            // This skips the offline handling below; only an exception from the poll or from a
            // command reaches it.
            continue;
        } catch (const UnauthorizedException&) {
            refused = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (refused) {
            publishUnpaired();
            stop();
            co_return;
        }
        // A failure after stop() is not shown as Offline, so the Stopped status published by
        // stop() stays.
        if (!running_)
            co_return;
        // With the default timings, three failed polls in a row wait 2, 4 and 8 s before the next
        // try.
        emit(AgentState::Offline, {.message = connectionMessage(failure)});
        co_await waitUnlessStopped(backoff.take());
    }
}

QCoro::Task<> AgentRunner::runBesideLoop(AgentCommand command) {
    auto self = shared_from_this();
    bool refused = false;
    try {
        co_await runCommand(command);
    } catch (const UnauthorizedException&) {
        refused = true;
    } catch (...) {
        // The outcome could not be reported; the server will send the command again.
    }
    // The id is released whatever the outcome, so a later resend by the server starts the command
    // afresh.
    inFlight_.remove(command.id);
    if (refused) {
        publishUnpaired();
        stop();
    }
}

QCoro::Task<> AgentRunner::runCommand(AgentCommand command) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        // A command that names a path under an unplugged root is deferred before the executor sees
        // it.
        if (const std::optional<QString> root = missingRootFor(command)) {
            throw DeferCommand(QStringLiteral("Waiting for %1 to be plugged in again").arg(*root));
        }
        Json result = co_await executor_->execute(command);
        // If reporting the success throws anything but a refused token, the catch below reports
        // the command as failed instead.
        co_await api_->reportResult(command.id, true, std::move(result));
        emit(AgentState::Online, {.activity = command.type + QStringLiteral(" \u2713"),
                                  .commands = status_.commandsRun + 1});
        co_return;
    } catch (const UnauthorizedException&) {
        // A refused token goes to the caller, which publishes Unpaired and stops the runner.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }

    // textOf and the rethrow below read the same stored exception; the rethrow only sorts it into
    // a deferral, a coded failure or a plain failure.
    const QString text = textOf(failure);
    bool deferred = false;
    std::optional<QString> code;
    try {
        std::rethrow_exception(failure);
    } catch (const DeferCommand&) {
        deferred = true;
    } catch (const CommandFailure& commandFailure) {
        code = commandFailure.code();
    } catch (...) {
    }

    if (deferred) {
        // A deferral is reported with the defer flag and its text, and does not raise the count of
        // commands run.
        co_await api_->reportResult(command.id, false, std::nullopt, true, text);
        emit(AgentState::Online, {.activity = text});
        co_return;
    }
    std::optional<Json> result;
    // Only a CommandFailure yields a code, sent as the result {"code": ...}; other failures send
    // no result.
    if (code)
        result = Json{{"code", *code}};
    co_await api_->reportResult(command.id, false, std::move(result), false, text);
    emit(AgentState::Online, {.activity = command.type + QStringLiteral(" failed: ") + text,
                              .commands = status_.commandsRun + 1});
}

std::optional<QString> AgentRunner::missingRootFor(const AgentCommand& command) const {
    // With no root missing, nothing can be deferred, so the payload is not read.
    if (missing_.isEmpty())
        return std::nullopt;
    // Only these keys are read, in this order. Non-string and relative values are skipped, and the
    // first path under a missing root decides.
    for (const char* key : {"path", "from", "to", "folder"}) {
        const auto member = command.payload.find(key);
        if (member == command.payload.end() || !member->is_string())
            continue;
        const QString path = member->get<QString>();
        if (!Sandbox::isFullPath(path))
            continue;
        // The lexical form is enough for rootOf's textual comparison and needs no disk access to a
        // root that is gone.
        const std::optional<QString> root = sandbox_->rootOf(normalizeLexically(path));
        if (root && missing_.contains(*root))
            return root;
    }
    return std::nullopt;
}

QStringList AgentRunner::presentRoots() const {
    QStringList present;
    for (const QString& root : sandbox_->roots()) {
        if (!missing_.contains(root))
            present.append(root);
    }
    return present;
}

AgentRunner::RootCheck AgentRunner::checkRoots() {
    RootCheck check;
    for (const QString& root : sandbox_->roots()) {
        // A root moves into missing_ when its folder is gone and out again when it exists. Roots
        // whose state holds leave changed false.
        const bool exists = disk_.folderExists(root);
        if (exists && missing_.contains(root)) {
            missing_.remove(root);
            check.back.append(root);
            check.changed = true;
        } else if (!exists && !missing_.contains(root)) {
            missing_.insert(root);
            check.changed = true;
        }
    }
    if (check.changed)
        emit(status_.state);
    return check;
}

void AgentRunner::onRootCheck() {
    const RootCheck check = checkRoots();
    if (!check.changed)
        return;
    // Tell the server at once which roots went or came back; the next tick covers a failure.
    [](std::shared_ptr<AgentRunner> self) -> QCoro::Task<> {
        try {
            co_await self->sendHeartbeat();
        } catch (...) {
        }
    }(shared_from_this());
    for (const QString& root : check.back) {
        emit(status_.state,
             {.activity = QStringLiteral("%1 is back. Scanning it\u2026").arg(root)});
        // Each returning root gets its own scan, started without being awaited.
        scanReturningRoot(root);
    }
}

QCoro::Task<> AgentRunner::scanReturningRoot(QString root) {
    auto self = shared_from_this();
    // Without an indexer, a returning root is only announced.
    if (!indexer_)
        co_return;
    try {
        const std::int64_t count = co_await indexer_->indexPath(root, true);
        emit(status_.state,
             {.activity = QStringLiteral("%1 scanned: %2 items").arg(root).arg(count)});
    } catch (...) {
        // A later return of the root, or the server's own commands, index it.
    }
}

QCoro::Task<> AgentRunner::indexUntilDone() {
    auto self = shared_from_this();
    while (running_) {
        std::exception_ptr failure;
        try {
            // After a failure, the whole scan starts again from the first root, after a pause of
            // scanRetryDelay.
            co_await indexAll();
            co_return;
        } catch (const UnauthorizedException&) {
            co_return;  // the heartbeat or the poll reports the refused token
        } catch (...) {
            failure = std::current_exception();
        }
        if (!running_)
            co_return;
        emit(status_.state,
             {.activity = QStringLiteral("File scan paused: ") + connectionMessage(failure)});
        co_await waitUnlessStopped(timings_.scanRetryDelay);
    }
}

QCoro::Task<> AgentRunner::indexAll() {
    std::int64_t total = 0;
    for (const QString& root : sandbox_->roots()) {
        // Missing roots are skipped and add nothing to the total.
        if (missing_.contains(root))
            continue;
        emit(status_.state, {.activity = QStringLiteral("Scanning %1\u2026").arg(root)});
        // Named, not a temporary: GCC 12 may destroy a lambda inside a co_await expression twice.
        std::function<void(std::int64_t)> progress = [this, total](std::int64_t sent) {
            emit(status_.state, {.indexed = total + sent});
        };
        const std::int64_t count = co_await indexer_->indexPath(root, true, std::move(progress));
        total += count;
        // Once a root is done, indexed moves to the full running total.
        emit(status_.state, {.indexed = total});
    }
    emit(status_.state,
         {.activity = QStringLiteral("Scan finished: %1 items").arg(total), .indexed = total});
}

}  // namespace halcyra
