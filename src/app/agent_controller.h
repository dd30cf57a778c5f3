#pragma once

#include "app/lifecycle_gate.h"
#include "core/agent_api.h"
#include "core/agent_config.h"
#include "core/agent_status.h"
#include "core/config.h"
#include "core/runner.h"
#include "platform/desktop_autostart.h"

#include <QObject>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace halcyra {

struct ControllerOptions {
    ConfigStoreOptions store;
    RunnerTimings timings;
    ApiTimeouts apiTimeouts;
    // Which address a runner connects to for the configured one.
    std::function<QString(const QString&)> serverFor;
    // The autostart entry; the running executable's when not given.
    std::optional<DesktopAutostart> autostart;
};

// What the screens talk to: the loaded configuration, the latest status snapshot and the one
// runner, with the lifecycle operations that change them. Every change is announced by changed().
//
// Lifecycle operations run one at a time: one that is called while another is under way waits
// for it, so overlapping calls never leave two runners running.
class AgentController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool paired READ paired NOTIFY changed)
    Q_PROPERTY(QString state READ stateText NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString lastActivity READ lastActivity NOTIFY changed)
    Q_PROPERTY(qint64 commandsRun READ commandsRun NOTIFY changed)
    Q_PROPERTY(qint64 indexed READ indexed NOTIFY changed)
    Q_PROPERTY(QStringList missingRoots READ missingRoots NOTIFY changed)
    Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString workspaceName READ workspaceName NOTIFY changed)
    Q_PROPERTY(QStringList roots READ roots NOTIFY changed)
    Q_PROPERTY(bool paused READ paused NOTIFY changed)
    Q_PROPERTY(QString defaultServer READ defaultServer NOTIFY changed)
    Q_PROPERTY(QString configError READ configError NOTIFY changed)

public:
    explicit AgentController(ControllerOptions options = {}, QObject* parent = nullptr);
    ~AgentController() override;

    // Loads the configuration and starts the agent when it should run.
    QCoro::Task<> init();
    // Resumes and (re)starts the agent.
    QCoro::Task<> start();
    // Pauses the agent and remembers the pause.
    QCoro::Task<> stop();
    QCoro::Task<> pair(QString code, QString name, QString serverUrl);
    // Stops the agent and forgets the pairing; nothing is sent to the server.
    QCoro::Task<> unpair();
    QCoro::Task<> setRoots(QStringList roots);
    QCoro::Task<bool> ensureStorageAccess();
    // Releases the listeners; the runner keeps running.
    void dispose();

    const std::optional<AgentConfig>& config() const { return config_; }
    const AgentStatus& status() const { return status_; }
    bool hasRunner() const { return runner_ != nullptr; }
    ConfigStore& store() { return store_; }
    DesktopAutostart& autostart() { return autostart_; }

    bool loading() const { return loading_; }
    bool paired() const { return config_.has_value(); }
    QString stateText() const { return stateName(status_.state); }
    QString message() const { return status_.message.value_or(QString()); }
    QString lastActivity() const { return status_.lastActivity.value_or(QString()); }
    qint64 commandsRun() const { return status_.commandsRun; }
    qint64 indexed() const { return status_.indexed; }
    QStringList missingRoots() const { return status_.missingRoots; }
    QString serverUrl() const { return config_ ? config_->serverUrl : QString(); }
    QString deviceName() const { return config_ ? config_->deviceName : QString(); }
    QString workspaceName() const { return config_ ? config_->workspaceName : QString(); }
    QStringList roots() const { return config_ ? config_->roots : QStringList(); }
    bool paused() const { return config_ && config_->paused; }
    const QString& defaultServer() const { return defaultServer_; }
    // Why the stored configuration could not be read or cleared; empty when all is well.
    const QString& configError() const { return configError_; }

Q_SIGNALS:
    void changed();
    // Another launch of the program asked this one to show its window.
    void showWindowRequested();

private:
    QCoro::Task<> startLocked();
    void stopLocal();
    void setStatus(AgentStatus status);
    StatusCallback callbackFor(quint64 generation);
    void onRunnerStatus(const AgentStatus& status);
    QCoro::Task<> clearAfterRefusal();
    QCoro::Task<> enableAutostart();

    ControllerOptions options_;
    ConfigStore store_;
    std::optional<AgentConfig> config_;
    AgentStatus status_ = AgentStatus::stopped();
    std::shared_ptr<AgentRunner> runner_;
    // Counts runners; a snapshot is applied only from the runner of the current count, so a
    // replaced runner whose work ends late can't overwrite the status of its successor.
    quint64 generation_ = 0;
    bool loading_ = true;
    QString defaultServer_;
    QString configError_;
    DesktopAutostart autostart_;
    LifecycleGate gate_;
};

}  // namespace halcyra
