/*
 * execute rejects each command it is given with a CommandFailure naming the command's type. The
 * co_return makes it a coroutine, so the failure reaches whoever awaits the task.
 */
#include "core/executor.h"

namespace halcyra {

CommandExecutor::CommandExecutor(std::shared_ptr<const Sandbox> sandbox,
                                 std::shared_ptr<AgentApi> api)
    : sandbox_(std::move(sandbox)), api_(std::move(api)) {}

QCoro::Task<Json> CommandExecutor::execute(AgentCommand command) {
    throw CommandFailure(QStringLiteral("Unsupported command: %1").arg(command.type));
    co_return Json::object();
}

}  // namespace halcyra
