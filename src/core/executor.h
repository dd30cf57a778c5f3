#pragma once

#include "core/agent_api.h"
#include "core/runner.h"
#include "core/sandbox.h"

#include <memory>

namespace halcyra {

// Carries out the server's commands inside the roots.
class CommandExecutor : public AbstractExecutor {
public:
    CommandExecutor(std::shared_ptr<const Sandbox> sandbox, std::shared_ptr<AgentApi> api);

    QCoro::Task<Json> execute(AgentCommand command) override;

private:
    std::shared_ptr<const Sandbox> sandbox_;
    std::shared_ptr<AgentApi> api_;
};

}  // namespace halcyra
