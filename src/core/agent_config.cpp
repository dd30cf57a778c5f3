/*
 * Makes a copy of the configuration with the roots and pause flag replaced only where a new value
 * is passed, leaving the original as it was.
 */
#include "core/agent_config.h"

namespace halcyra {

AgentConfig AgentConfig::copyWith(std::optional<QStringList> newRoots,
                                  std::optional<bool> newPaused) const {
    AgentConfig copy = *this;
    if (newRoots)
        copy.roots = std::move(*newRoots);
    if (newPaused)
        copy.paused = *newPaused;
    return copy;
}

}  // namespace halcyra
