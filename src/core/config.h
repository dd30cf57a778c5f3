#pragma once

#include "core/agent_config.h"
#include "core/errors.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace halcyra {

// The preferences file can't be read as this program's configuration (it does not parse, or a
// key has the wrong type). The file is left as it is for the user to inspect or remove.
class ConfigError : public AgentError {
public:
    using AgentError::AgentError;
};

// Storing or reading the device token failed.
class TokenStoreError : public AgentError {
public:
    using AgentError::AgentError;
};

struct ConfigStoreOptions {
    // The secret service may sit behind an unlock prompt that nobody answers; past this wait
    // it counts as unavailable and the private token file takes over.
    std::chrono::milliseconds secretServiceTimeout{std::chrono::seconds(5)};
    QString secretService = QStringLiteral("halcyra");
};

// The configuration in the preferences file and the device token in the secret service, or in
// a private file when no secret service answers.
class ConfigStore {
public:
    explicit ConfigStore(ConfigStoreOptions options = {});

    // Nothing when the device is not paired; fails with ConfigError when the file is unusable.
    QCoro::Task<std::optional<AgentConfig>> load();
    QCoro::Task<> save(AgentConfig config);
    QCoro::Task<std::optional<QString>> readToken();
    QCoro::Task<> writeToken(QString token);
    // Forgets the configuration and the token; other keys of the preferences file stay.
    QCoro::Task<> clear();

    const QString& preferencesPath() const { return preferencesPath_; }
    const QString& tokenFilePath() const { return tokenFilePath_; }

    // "$XDG_DATA_HOME/halcyra/preferences.json", HOME/.local/share when the variable is unset
    // or empty.
    static QString defaultPreferencesPath();
    // "$XDG_CONFIG_HOME/halcyra/device-token", HOME/.config when the variable is unset or empty.
    static QString defaultTokenFilePath();

private:
    static void writePrivateFile(const QString& file, const QString& token);

    ConfigStoreOptions options_;
    QString preferencesPath_;
    QString tokenFilePath_;
};

}  // namespace halcyra
