#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace halcyra {

// The persisted configuration of a paired device. Only the roots and the pause change after
// pairing; a new pairing makes a new value.
struct AgentConfig {
    QString serverUrl;
    QString deviceId;
    QString deviceName;
    QString workspaceName;
    QStringList roots;
    bool allowMobileData = false;
    bool paused = false;

    AgentConfig copyWith(std::optional<QStringList> newRoots,
                         std::optional<bool> newPaused = std::nullopt) const;

    bool operator==(const AgentConfig&) const = default;
};

}  // namespace halcyra
