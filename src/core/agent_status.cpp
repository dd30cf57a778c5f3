/*
 * Turns an agent status snapshot into state names and a JSON object for publishing.
 */
#include "core/agent_status.h"

namespace halcyra {

// Stopped falls through to the final return, which also covers any value outside the enum.
QString stateName(AgentState state) {
    switch (state) {
        case AgentState::Starting:
            return QStringLiteral("starting");
        case AgentState::Online:
            return QStringLiteral("online");
        case AgentState::Offline:
            return QStringLiteral("offline");
        case AgentState::Unpaired:
            return QStringLiteral("unpaired");
        case AgentState::Stopped:
            break;
    }
    return QStringLiteral("stopped");
}

// An absent message or last activity becomes JSON null rather than a missing key, so every
// snapshot carries the same six keys.
Json AgentStatus::toJson() const {
    const auto textOrNull = [](const std::optional<QString>& text) {
        return text ? Json(*text) : Json(nullptr);
    };
    return {{"state", stateName(state)},
            {"message", textOrNull(message)},
            {"lastActivity", textOrNull(lastActivity)},
            {"commandsRun", commandsRun},
            {"indexed", indexed},
            {"missingRoots", missingRoots}};
}

}  // namespace halcyra
