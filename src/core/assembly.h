#pragma once

#include "core/runner.h"

namespace halcyra {

// Makes a runner with its own set of working objects (sandbox, indexer, executor) over the
// given API client. Each runner gets a fresh set; nothing is shared between runners.
std::shared_ptr<AgentRunner> assembleRunner(std::shared_ptr<AgentApi> api, StatusCallback onStatus,
                                            const QStringList& roots, RunnerTimings timings = {});

}  // namespace halcyra
