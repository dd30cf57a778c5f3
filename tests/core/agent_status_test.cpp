/*
 * Checks that AgentStatus snapshots serialize to exactly the JSON expected, with keys in a fixed
 * order, null for absent text and an empty list when no roots are missing, and checks the state
 * and message of the fixed paused, stopped and unpaired snapshots.
 */
#include "core/agent_status.h"

#include <gtest/gtest.h>

using namespace halcyra;

TEST(AgentStatus, InitialSnapshotAsJson) {
    EXPECT_EQ(
        AgentStatus::starting().toJson().dump(),
        R"({"state":"starting","message":null,"lastActivity":null,"commandsRun":0,"indexed":0,"missingRoots":[]})");
}

TEST(AgentStatus, FullSnapshotAsJson) {
    const AgentStatus status{.state = AgentState::Offline,
                             .message = QStringLiteral("No network"),
                             .lastActivity = QStringLiteral("list \u2713"),
                             .commandsRun = 4,
                             .indexed = 12,
                             .missingRoots = {"/a", "/c"}};
    // The test compares dumped text, so the non-ASCII character in lastActivity must come out as
    // raw UTF-8 bytes rather than as an escape sequence.
    EXPECT_EQ(
        status.toJson().dump(),
        "{\"state\":\"offline\",\"message\":\"No network\",\"lastActivity\":\"list \xe2\x9c\x93\","
        "\"commandsRun\":4,\"indexed\":12,\"missingRoots\":[\"/a\",\"/c\"]}");
}

TEST(AgentStatus, FixedSnapshots) {
    // paused reports the stopped state and differs from stopped only by its Paused message.
    EXPECT_EQ(AgentStatus::paused().toJson()["state"], "stopped");
    EXPECT_EQ(AgentStatus::paused().toJson()["message"], "Paused");
    EXPECT_EQ(AgentStatus::stopped().toJson()["message"], nullptr);
    EXPECT_EQ(AgentStatus::unpaired().toJson()["state"], "unpaired");
}
