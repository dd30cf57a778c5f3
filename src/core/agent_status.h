#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace halcyra {

enum class AgentState { Starting, Online, Offline, Unpaired, Stopped };

// "starting", "online", "offline", "unpaired", "stopped".
QString stateName(AgentState state);

// One published snapshot of the agent; a new snapshot replaces the old one, none is changed.
struct AgentStatus {
    AgentState state = AgentState::Starting;
    std::optional<QString> message;
    std::optional<QString> lastActivity;
    std::int64_t commandsRun = 0;
    std::int64_t indexed = 0;
    QStringList missingRoots;

    Json toJson() const;

    static AgentStatus starting() { return {}; }
    static AgentStatus stopped() { return {.state = AgentState::Stopped}; }
    static AgentStatus paused() {
        return {.state = AgentState::Stopped, .message = QStringLiteral("Paused")};
    }
    static AgentStatus unpaired() { return {.state = AgentState::Unpaired}; }

    bool operator==(const AgentStatus&) const = default;
};

}  // namespace halcyra
