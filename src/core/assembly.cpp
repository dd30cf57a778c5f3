/*
 * Wires up one runner. A const sandbox built over the roots is shared by a new indexer and a new
 * command executor, both of which also use the given API client. All four parts then go to
 * AgentRunner::create together with the status callback and timings.
 */
#include "core/assembly.h"

#include "core/executor.h"
#include "core/indexer.h"

namespace halcyra {

std::shared_ptr<AgentRunner> assembleRunner(std::shared_ptr<AgentApi> api, StatusCallback onStatus,
                                            const QStringList& roots, RunnerTimings timings) {
    // Being const, the sandbox can be shared by the indexer and the executor without either one
    // changing it.
    auto sandbox = std::make_shared<const Sandbox>(roots);
    auto indexer = std::make_shared<Indexer>(api, sandbox);
    auto executor = std::make_shared<CommandExecutor>(sandbox, api);
    return AgentRunner::create(RunnerParts{.api = std::move(api),
                                           .sandbox = std::move(sandbox),
                                           .executor = std::move(executor),
                                           .indexer = std::move(indexer)},
                               std::move(onStatus), timings);
}

}  // namespace halcyra
