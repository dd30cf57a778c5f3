#include "app/agent_controller.h"

#include "core/assembly.h"
#include "core/errors.h"
#include "platform/server_address.h"

#include <QPointer>
#include <QSet>

namespace halcyra {

namespace {

QCoro::Task<> runDetached(std::shared_ptr<AgentRunner> runner) {
    try {
        co_await runner->run();
    } catch (...) {
        // The runner reports its own failures as status snapshots.
    }
}

QStringList withoutDuplicates(const QStringList& roots) {
    QStringList unique;
    QSet<QString> seen;
    for (const QString& root : roots) {
        if (!seen.contains(root)) {
            seen.insert(root);
            unique.append(root);
        }
    }
    return unique;
}

}  // namespace

AgentController::AgentController(ControllerOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      store_(options_.store),
      defaultServer_(defaultServerUrl()),
      autostart_(options_.autostart ? *options_.autostart : DesktopAutostart()) {
    if (!options_.serverFor)
        options_.serverFor = halcyra::serverFor;
}

AgentController::~AgentController() {
    // Snapshots of the last runner must not reach a controller that is going away.
    ++generation_;
    if (auto runner = std::exchange(runner_, nullptr))
        runner->stop();
}

QCoro::Task<> AgentController::init() {
    auto hold = co_await gate_.acquire();
    std::optional<AgentConfig> loaded;
    try {
        loaded = co_await store_.load();
        configError_.clear();
    } catch (const std::exception& error) {
        configError_ = textOf(error);
    }
    config_ = std::move(loaded);
    defaultServer_ = defaultServerUrl();
    loading_ = false;
    Q_EMIT changed();
    if (!config_)
        co_return;
    if (!config_->roots.isEmpty() && !config_->paused) {
        co_await startLocked();
    } else if (config_->paused) {
        setStatus(AgentStatus::paused());
    }
}

QCoro::Task<> AgentController::start() {
    auto hold = co_await gate_.acquire();
    co_await startLocked();
}

QCoro::Task<> AgentController::startLocked() {
    if (!config_)
        co_return;
    if (config_->paused) {
        const AgentConfig resumed = config_->copyWith(std::nullopt, false);
        co_await store_.save(resumed);
        // A refused token may have dropped the configuration while the file was written.
        if (!config_)
            co_return;
        config_ = resumed;
    }
    stopLocal();
    if (config_->roots.isEmpty())
        co_return;

    const std::optional<QString> token = co_await store_.readToken();
    if (!config_)
        co_return;
    if (!token) {
        setStatus(AgentStatus::unpaired());
        co_return;
    }
    auto api =
        AgentApi::create(options_.serverFor(config_->serverUrl), token, options_.apiTimeouts);
    runner_ = assembleRunner(std::move(api), callbackFor(++generation_), config_->roots,
                             options_.timings);
    runDetached(runner_);
    enableAutostart();
}

QCoro::Task<> AgentController::enableAutostart() {
    try {
        co_await autostart_.enable();
    } catch (...) {
        // Without the entry the agent only misses the next sign-in; nothing else depends on it.
    }
}

QCoro::Task<> AgentController::stop() {
    auto hold = co_await gate_.acquire();
    if (config_ && !config_->paused) {
        const AgentConfig paused = config_->copyWith(std::nullopt, true);
        co_await store_.save(paused);
        if (config_)
            config_ = paused;
    }
    stopLocal();
    setStatus(AgentStatus::paused());
}

void AgentController::stopLocal() {
    if (runner_) {
        // The runner's stopped snapshot still comes through as the current one's.
        const auto runner = runner_;
        runner->stop();
        runner_.reset();
        ++generation_;
    }
    if (status_.state != AgentState::Unpaired)
        setStatus(AgentStatus::stopped());
}

QCoro::Task<> AgentController::pair(QString code, QString name, QString serverUrl) {
    auto hold = co_await gate_.acquire();
    auto api = AgentApi::create(serverUrl, std::nullopt, options_.apiTimeouts);
    std::exception_ptr failure;
    try {
        const PairResult result = co_await api->pair(code.trimmed(), name.trimmed());
        co_await store_.writeToken(result.token);
        AgentConfig paired{
            .serverUrl = api->baseUrl(),
            .deviceId = result.deviceId,
            .deviceName = name.trimmed(),
            .workspaceName = result.workspaceName,
        };
        co_await store_.save(paired);
        // A runner of an earlier pairing would go on serving the old device.
        if (runner_)
            stopLocal();
        config_ = std::move(paired);
        Q_EMIT changed();
    } catch (...) {
        failure = std::current_exception();
    }
    api->close();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> AgentController::unpair() {
    auto hold = co_await gate_.acquire();
    stopLocal();
    co_await store_.clear();
    try {
        co_await autostart_.disable();
    } catch (...) {
        // A leftover entry only starts an unpaired agent at sign-in.
    }
    config_.reset();
    status_ = AgentStatus::stopped();
    Q_EMIT changed();
}

QCoro::Task<> AgentController::setRoots(QStringList roots) {
    auto hold = co_await gate_.acquire();
    if (!config_)
        throw BadState(QStringLiteral("the device is not paired"));
    const AgentConfig next = config_->copyWith(withoutDuplicates(roots));
    co_await store_.save(next);
    if (!config_)
        co_return;
    config_ = next;
    Q_EMIT changed();
    co_await startLocked();
}

QCoro::Task<bool> AgentController::ensureStorageAccess() {
    co_return true;
}

void AgentController::dispose() {
    disconnect(this, &AgentController::changed, nullptr, nullptr);
    disconnect(this, &AgentController::showWindowRequested, nullptr, nullptr);
}

void AgentController::setStatus(AgentStatus status) {
    status_ = std::move(status);
    if (status_.state == AgentState::Unpaired)
        config_.reset();
    Q_EMIT changed();
}

StatusCallback AgentController::callbackFor(quint64 generation) {
    // Runners outlive their controller's interest in them: their tasks keep them alive after
    // stop(), and the controller itself may be gone.
    return [self = QPointer<AgentController>(this), generation](const AgentStatus& status) {
        if (!self || self->generation_ != generation)
            return;
        self->onRunnerStatus(status);
    };
}

void AgentController::onRunnerStatus(const AgentStatus& status) {
    const bool refused = status.state == AgentState::Unpaired;
    // The refusing runner has stopped; work of it that ends later must not bring the status
    // back to online.
    if (refused)
        ++generation_;
    setStatus(status);
    // After setStatus, so the clearing sees the configuration already dropped.
    if (refused)
        clearAfterRefusal();
}

QCoro::Task<> AgentController::clearAfterRefusal() {
    QPointer<AgentController> self(this);
    auto hold = co_await gate_.acquire();
    // A pairing made in the meantime holds a new token that must not be wiped.
    if (!self || config_)
        co_return;
    try {
        co_await store_.clear();
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        configError_ = textOf(error);
        Q_EMIT changed();
    }
}

}  // namespace halcyra
