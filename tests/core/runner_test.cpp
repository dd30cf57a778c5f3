/*
 * Tests for the agent runner, driven against a fake HTTP server, with a scripted executor and a
 * counting indexer standing in for real work. The fixture builds a runner in start(), collects
 * every published status through the status callback, and finish() stops the runner and answers
 * any held poll so the run task can end. SetUp installs standing replies: a heartbeat that
 * succeeds and a command poll that is held open, so an idle runner sits in a long poll. Tests
 * queue one-off replies that they expect to be used, in order, before the standing one. Timings
 * are kept short, so back-off and retry gaps show up within a test run.
 */
#include "core/runner.h"

#include "support/async.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// The status message each refused-token test expects once the runner has gone Unpaired.
const QString kDisconnected = "This device was disconnected from Mirelune. Pair it again.";

// Opens when the test says so; a command waiting on it stays in flight until then.
struct Gate {
    // Nothing signals a change, so wait() re-checks the flag every millisecond; a command waiting
    // on a gate that is never opened never finishes.
    bool open = false;
    QCoro::Task<> wait() {
        while (!open)
            co_await QCoro::sleepFor(1ms);
    }
};

// An executor whose behaviour each test scripts by command type; it logs what it started and
// finished, in order.
class ScriptedExecutor : public AbstractExecutor {
public:
    using Script = std::function<QCoro::Task<Json>(const AgentCommand&)>;
    // Keyed by the command's type. A type with no script finishes at once with {"done": id}.
    std::map<QString, Script> byType;
    std::vector<QString> log;  // "start:<id>", "end:<id>"
    // Called right after the start entry is logged and before the script runs; a test can use it
    // to sample server counts at the moment a command begins.
    std::function<void(const AgentCommand&)> onStart;

    QCoro::Task<Json> execute(AgentCommand command) override {
        log.push_back("start:" + command.id);
        if (onStart)
            onStart(command);
        // A local guard whose destructor runs when the coroutine ends, whether the script returns
        // or throws. The end entry is therefore logged for failures and deferrals too.
        struct Ended {
            std::vector<QString>& log;
            QString id;
            ~Ended() { log.push_back("end:" + id); }
        } ended{log, command.id};
        const auto script = byType.find(command.type);
        if (script == byType.end())
            co_return Json{{"done", command.id}};
        co_return co_await script->second(command);
    }
    // Counts exact log entries; after a command with id T has run twice, count("start:T") is 2.
    int count(const QString& entry) const {
        return static_cast<int>(std::count(log.begin(), log.end(), entry));
    }
};

// Builds one command in the shape the poll reply lists it; the payload defaults to an empty
// object.
Json command(const QString& id, const QString& type, Json payload = Json::object()) {
    return {{"id", id}, {"type", type}, {"payload", std::move(payload)}};
}

// Wraps the commands into a {"commands": [...]} poll reply. The list is taken by value, so its
// items can be moved in.
Reply commands(std::vector<Json> list) {
    Json array = Json::array();
    for (Json& item : list)
        array.push_back(std::move(item));
    return Reply::json({{"commands", array}});
}

// A held reply stays unanswered until server.release(). As the standing poll reply, it keeps the
// runner waiting in a long poll instead of spinning.
Reply held(Reply reply) {
    reply.hold = true;
    return reply;
}

// For id "A" this gives "/api/agent/commands/A/result", where the runner posts the outcome of A.
std::string resultPath(const QString& id) {
    return "/api/agent/commands/" + id.toStdString() + "/result";
}

class RunnerTest : public ::testing::Test {
public:
    // Temporary home for the roots. A and B are created in SetUp; any other path under home is
    // left absent, so it serves as a missing root.
    QTemporaryDir home;
    QString rootA = home.path() + "/A";
    QString rootB = home.path() + "/B";
    FakeServer server;
    // Shared with the runner, so tests can script it before or after start().
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    // Every status the runner published, in the order it published them.
    std::vector<AgentStatus> statuses;
    // The hour-long heartbeat and root-check periods keep those timers silent unless a test
    // shortens them. The short back-off keeps retries within test time. Tests change these fields
    // before start(), which passes them to the runner.
    RunnerTimings timings{.heartbeatPeriod = std::chrono::hours(1),
                          .scanRetryDelay = 20ms,
                          .rootCheckPeriod = std::chrono::hours(1),
                          .backoffStart = 20ms,
                          .backoffCap = 400ms};
    std::shared_ptr<AgentRunner> runner;
    // Holds the run() task until it is awaited. It is reset after that, so TearDown does not stop
    // the runner twice.
    std::optional<QCoro::Task<>> running;

    void SetUp() override {
        QDir().mkpath(rootA);
        QDir().mkpath(rootB);
        server.reply("POST", "/api/agent/heartbeat", Reply::json({{"pendingCommands", 0}}));
        server.reply("GET", "/api/agent/commands", held(commands({})));
    }

    // Tests that awaited the run themselves have already reset running.
    void TearDown() override {
        if (running)
            finish();
    }

    // An empty root list means rootA alone. A null indexer is passed through as given.
    void start(QStringList roots = {}, std::shared_ptr<AbstractIndexer> indexer = nullptr) {
        if (roots.isEmpty())
            roots = {rootA};
        auto api = AgentApi::create(server.url(), QStringLiteral("device-token"));
        runner = AgentRunner::create(
            RunnerParts{.api = api,
                        .sandbox = std::make_shared<const Sandbox>(roots),
                        .executor = executor,
                        .indexer = std::move(indexer)},
            [this](const AgentStatus& status) { statuses.push_back(status); }, timings);
        // run() starts at once; the task is kept so finish() or the test can wait for it to end.
        running.emplace(runner->run());
    }

    void finish() {
        runner->stop();
        endRun(std::move(*running));
        running.reset();
    }

    // Answers held polls until the run has ended: a poll may still be on its way to the server.
    void endRun(QCoro::Task<> run) {
        // release() is called on every check: a poll sent just before stop() would otherwise stay
        // held forever, and the run would never become ready.
        EXPECT_TRUE(waitUntil([&] {
            server.release();
            return run.isReady();
        }));
        await(std::move(run));
    }

    // Gives the result post of one command an empty success reply.
    void reportEmpty(const QString& id) { server.reply("POST", resultPath(id), Reply::empty()); }

    // A times above one waits for a repeat report, such as a retry or a second run of the same id.
    bool reported(const QString& id, std::size_t times = 1) {
        return waitUntil([&] { return server.count(resultPath(id)) >= times; });
    }
    // The JSON of the first result post for the id; at(0) throws if none arrived.
    Json reportOf(const QString& id) { return server.requests(resultPath(id)).at(0).json(); }

    bool published(const std::function<bool(const AgentStatus&)>& match) {
        return waitUntil([&] { return std::any_of(statuses.begin(), statuses.end(), match); });
    }
    // Only the states, in order, for comparing whole sequences.
    std::vector<AgentState> states() const {
        std::vector<AgentState> list;
        for (const AgentStatus& status : statuses)
            list.push_back(status.state);
        return list;
    }
};

// A (list) runs in line, B (transfer_send) runs beside the loop, and C (mkdir, unscripted)
// finishes at once. The log must show A finished before B started, and C running while B is held
// at its gate.
TEST_F(RunnerTest, InLineCommandsRunInOrderWhileTransfersRunBeside) {
    Gate transfer;
    executor->byType["list"] = [](const AgentCommand&) -> QCoro::Task<Json> {
        co_await QCoro::sleepFor(30ms);
        co_return Json{{"listed", true}};
    };
    executor->byType["transfer_send"] = [&](const AgentCommand&) -> QCoro::Task<Json> {
        co_await transfer.wait();
        co_return Json{{"sent", true}};
    };
    // Set in onStart when B begins. A value of one means A's result was already posted by then.
    std::size_t listReportsWhenTransferStarted = 0;
    executor->onStart = [&](const AgentCommand& command) {
        if (command.id == "B")
            listReportsWhenTransferStarted = server.count(resultPath("A"));
    };
    for (const char* id : {"A", "B", "C"})
        reportEmpty(id);
    server.queue(
        "GET", "/api/agent/commands",
        commands({command("A", "list"), command("B", "transfer_send"), command("C", "mkdir")}));
    start();

    ASSERT_TRUE(reported("C"));
    EXPECT_EQ(listReportsWhenTransferStarted, 1u) << "A was not reported before B started";
    const std::vector<QString> expected = {"start:A", "end:A", "start:B", "start:C", "end:C"};
    EXPECT_EQ(executor->log, expected) << "C must run while B is still going";
    // B is still waiting at its closed gate, so nothing has been reported for it.
    EXPECT_EQ(server.count(resultPath("B")), 0u);

    transfer.open = true;
    ASSERT_TRUE(reported("B"));
    EXPECT_EQ(reportOf("A"), Json({{"ok", true}, {"result", {{"listed", true}}}}));
    EXPECT_EQ(reportOf("B"), Json({{"ok", true}, {"result", {{"sent", true}}}}));
    // All three commands counted. B ends last, so the last activity and the Online state come from
    // B.
    ASSERT_TRUE(published([](const AgentStatus& s) { return s.commandsRun == 3; }));
    EXPECT_EQ(statuses.back().lastActivity, QString("transfer_send \u2713"));
    EXPECT_EQ(statuses.back().state, AgentState::Online);
}

// T is still running when the second poll lists it again. It must not start twice, while X from
// that same poll runs. Once T has ended and been reported, a later poll listing T runs it again.
TEST_F(RunnerTest, CommandAlreadyInFlightIsSkippedUntilItEnds) {
    Gate transfer;
    executor->byType["thumbnails"] = [&](const AgentCommand&) -> QCoro::Task<Json> {
        co_await transfer.wait();
        co_return Json::object();
    };
    reportEmpty("T");
    reportEmpty("X");
    server.queue("GET", "/api/agent/commands", commands({command("T", "thumbnails")}));
    server.queue("GET", "/api/agent/commands",
                 commands({command("T", "thumbnails"), command("X", "list")}));
    start();

    ASSERT_TRUE(reported("X"));
    EXPECT_EQ(executor->count("start:T"), 1);
    EXPECT_EQ(server.count(resultPath("T")), 0u);

    transfer.open = true;
    ASSERT_TRUE(reported("T"));
    server.queue("GET", "/api/agent/commands", commands({command("T", "thumbnails")}));
    server.release();  // the held poll answers; the queued one comes next
    ASSERT_TRUE(reported("T", 2));
    EXPECT_EQ(executor->count("start:T"), 2);
}

// Six queued 503 heartbeats, then the standing success: seven beats in all. The first poll marks
// the point where startup is over.
TEST_F(RunnerTest, StartupHeartbeatBacksOffUntilItSucceeds) {
    timings.backoffStart = 20ms;
    timings.backoffCap = 300ms;
    for (int i = 0; i < 6; ++i) {
        server.queue("POST", "/api/agent/heartbeat", Reply::json({{"error", "down"}}, 503));
    }
    start();
    ASSERT_TRUE(waitUntil([&] { return server.count("/api/agent/commands") == 1; }));

    const auto beats = server.requests("/api/agent/heartbeat");
    ASSERT_EQ(beats.size(), 7u);
    // Doubling from 20 ms gives 20, 40, 80, 160, then 320, which is capped to 300 and stays there.
    // Each gap may come in up to 2 ms early.
    const std::vector<std::chrono::milliseconds> waits = {20ms, 40ms, 80ms, 160ms, 300ms, 300ms};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
            beats[i + 1].receivedAt - beats[i].receivedAt);
        EXPECT_GE(gap, waits[i] - 2ms) << "wait " << i;
    }
    const auto offline = std::count_if(statuses.begin(), statuses.end(), [](const AgentStatus& s) {
        return s.state == AgentState::Offline &&
               s.message ==
                   "The Mirelune server had a problem (error 503). Retrying automatically.";
    });
    // One Offline status per failed beat, each naming the code.
    EXPECT_EQ(offline, 6);
    EXPECT_EQ(statuses.front().state, AgentState::Starting);
    EXPECT_EQ(statuses.back().state, AgentState::Online);
    EXPECT_EQ(statuses.back().message, std::nullopt);
}

// Polls 0 to 4 fail and wait 20, 40, 80, 160 and 320 ms. Poll 5 succeeds, poll 6 fails, and poll 7
// is the standing held one. Without a reset, the wait before poll 7 would be 640 ms; the test
// expects about 20 ms.
TEST_F(RunnerTest, PollFailureAfterASuccessfulPollWaitsTheShortestBackoff) {
    timings.backoffStart = 20ms;
    timings.backoffCap = 5000ms;
    for (int i = 0; i < 5; ++i)
        server.queue("GET", "/api/agent/commands", Reply::empty(500));
    server.queue("GET", "/api/agent/commands", commands({}));
    server.queue("GET", "/api/agent/commands", Reply::empty(500));
    start();
    ASSERT_TRUE(waitUntil([&] { return server.count("/api/agent/commands") == 8; }));
    const auto polls = server.requests("/api/agent/commands");
    // Before the success the back-off had grown to 640 ms; after it, the wait is 20 ms again.
    const auto gap = polls[7].receivedAt - polls[6].receivedAt;
    EXPECT_GE(gap, 18ms);
    EXPECT_LT(gap, 400ms);
    EXPECT_TRUE(published([](const AgentStatus& s) {
        return s.state == AgentState::Offline &&
               s.message ==
                   "The Mirelune server had a problem (error 500). Retrying automatically.";
    }));
}

// A 401 on the first heartbeat. The run ends on its own, with no stop(). Both periods are
// shortened, so any timer left running would show extra requests during the 60 ms spin.
TEST_F(RunnerTest, RefusedTokenOnStartupHeartbeatStartsNothing) {
    timings.heartbeatPeriod = 10ms;
    timings.rootCheckPeriod = 10ms;
    server.reply("POST", "/api/agent/heartbeat", Reply::json({{"error", "revoked"}}, 401));
    start();
    await(std::move(*running));
    running.reset();
    spin(60ms);
    EXPECT_EQ(server.count("/api/agent/heartbeat"), 1u);
    EXPECT_EQ(server.count("/api/agent/commands"), 0u);
    EXPECT_FALSE(runner->isRunning());
    ASSERT_EQ(statuses.back().state, AgentState::Unpaired);
    EXPECT_EQ(statuses.back().message, kDisconnected);

    // stop() on an unpaired runner publishes nothing.
    const auto before = statuses.size();
    runner->stop();
    EXPECT_EQ(statuses.size(), before);
}

// The startup beat and one periodic beat succeed, then the standing reply refuses. The poll
// already held on the server stays open. No new heartbeats may come in 80 ms, and only one poll is
// ever made.
TEST_F(RunnerTest, RefusedTokenOnPeriodicHeartbeatStopsTimersButNotThePendingPoll) {
    timings.heartbeatPeriod = 15ms;
    server.queue("POST", "/api/agent/heartbeat", Reply::json(Json::object()));
    server.queue("POST", "/api/agent/heartbeat", Reply::json(Json::object()));
    server.reply("POST", "/api/agent/heartbeat", Reply::empty(401));
    start();
    ASSERT_TRUE(published([](const AgentStatus& s) { return s.state == AgentState::Unpaired; }));
    EXPECT_FALSE(runner->isRunning());
    const auto beats = server.count("/api/agent/heartbeat");
    spin(80ms);
    EXPECT_EQ(server.count("/api/agent/heartbeat"), beats) << "the heartbeat timer still ticks";
    EXPECT_EQ(server.count("/api/agent/commands"), 1u);
    EXPECT_EQ(statuses.back().state, AgentState::Unpaired);

    // The held poll is answered and the loop ends without polling again.
    endRun(std::move(*running));
    running.reset();
    EXPECT_EQ(server.count("/api/agent/commands"), 1u);
}

// The same fixture and server serve all three cases. Each case clears statuses and scripts, then
// starts a fresh runner. The standing poll reply is set again at the end of each case before the
// next one starts.
TEST_F(RunnerTest, RefusedTokenOnThePollOrACommandEndsTheRunner) {
    struct Case {
        const char* name;
        std::function<void(RunnerTest&)> script;
    };
    const std::vector<Case> cases = {
        {"poll",
         [](RunnerTest& t) { t.server.queue("GET", "/api/agent/commands", Reply::empty(401)); }},
        {"command in line",
         [](RunnerTest& t) {
             t.executor->byType["list"] = [](const AgentCommand&) -> QCoro::Task<Json> {
                 // The unreachable co_return makes the lambda a coroutine, so the exception
                 // surfaces while the command runs, not when the script is called.
                 throw UnauthorizedException();
                 co_return Json();
             };
             t.server.queue("GET", "/api/agent/commands", commands({command("L", "list")}));
         }},
        {"report of a command beside the loop",
         [](RunnerTest& t) {
             t.server.reply("POST", resultPath("S"), Reply::empty(401));
             t.server.queue("GET", "/api/agent/commands",
                            commands({command("S", "transfer_send")}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        executor->byType.clear();
        c.script(*this);
        start();
        ASSERT_TRUE(published([](const AgentStatus& s) {
            return s.state == AgentState::Unpaired && s.message == kDisconnected;
        }));
        EXPECT_FALSE(runner->isRunning());
        // No case should post a result for L. In the in-line case, the refused command ends the
        // runner without reporting it.
        EXPECT_EQ(server.count(resultPath("L")), 0u);
        // Work still under way (the poll) ends, but the device never shows online again.
        finish();
        EXPECT_EQ(statuses.back().state, AgentState::Unpaired);
        server.reply("GET", "/api/agent/commands", held(commands({})));
    }
}

// D names a path inside the missing root, through a dot-dot segment that still resolves inside it.
// D must be reported as deferred without starting. R's relative path is run as usual.
TEST_F(RunnerTest, CommandForAMissingRootIsDeferred) {
    const QString gone = home.path() + "/unplugged";
    reportEmpty("D");
    reportEmpty("R");
    server.queue("GET", "/api/agent/commands",
                 commands({command("D", "move", {{"from", (gone + "/a/../b.txt").toStdString()}}),
                           command("R", "move", {{"from", "unplugged/b.txt"}})}));
    start({rootA, gone});
    ASSERT_TRUE(reported("R"));
    EXPECT_EQ(reportOf("D"),
              Json({{"ok", false},
                    {"defer", true},
                    {"error", ("Waiting for " + gone + " to be plugged in again").toStdString()}}));
    EXPECT_EQ(executor->count("start:D"), 0);
    EXPECT_EQ(executor->count("start:R"), 1);
    ASSERT_TRUE(
        published([](const AgentStatus& s) { return s.lastActivity == QString("move \u2713"); }));
    // Only R's success is counted; D's deferral is published with a count of zero.
    EXPECT_EQ(statuses.back().commandsRun, 1) << "a deferral is not counted";
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const AgentStatus& s) {
        return s.lastActivity == "Waiting for " + gone + " to be plugged in again" &&
               s.commandsRun == 0;
    }));
    // The missing root already shows in the first status and is still listed at the end.
    EXPECT_EQ(statuses.front().missingRoots, QStringList{gone});
    EXPECT_EQ(statuses.back().missingRoots, QStringList{gone});
}

// A CommandFailure with a code reports that code under result. A plain exception reports only its
// message. Bodies are compared as exact strings, so key order matters too.
TEST_F(RunnerTest, FailuresAreReportedWithTheirCode) {
    executor->byType["restore"] = [](const AgentCommand&) -> QCoro::Task<Json> {
        throw CommandFailure("Not in the trash any more", QStringLiteral("not_in_trash"));
        co_return Json();
    };
    executor->byType["mkdir"] = [](const AgentCommand&) -> QCoro::Task<Json> {
        throw std::runtime_error("Permission denied");
        co_return Json();
    };
    reportEmpty("1");
    reportEmpty("2");
    server.queue("GET", "/api/agent/commands",
                 commands({command("1", "restore"), command("2", "mkdir")}));
    start();
    ASSERT_TRUE(reported("2"));
    EXPECT_EQ(
        server.requests(resultPath("1"))[0].body,
        R"({"ok":false,"result":{"code":"not_in_trash"},"error":"Not in the trash any more"})");
    EXPECT_EQ(server.requests(resultPath("2"))[0].body,
              R"({"ok":false,"error":"Permission denied"})");
    ASSERT_TRUE(published([](const AgentStatus& s) { return s.commandsRun == 2; }));
    EXPECT_EQ(statuses.back().lastActivity, QString("mkdir failed: Permission denied"));
}

// The first result post of 1 gets a 500. The runner then posts again, this time a failure carrying
// the server's error text.
TEST_F(RunnerTest, FailedSuccessReportIsReportedAsAFailureThenTheLoopGoesOffline) {
    server.queue("POST", resultPath("1"), Reply::json({{"error", "try later"}}, 500));
    server.queue("POST", resultPath("1"), Reply::empty());
    server.queue("GET", "/api/agent/commands", commands({command("1", "list")}));
    start();
    ASSERT_TRUE(reported("1", 2));
    EXPECT_EQ(server.requests(resultPath("1"))[1].body, R"({"ok":false,"error":"try later"})");

    // When the failure report fails too, the poll loop shows it and polls again after a wait.
    server.queue("POST", resultPath("2"), Reply::empty(500));
    server.queue("POST", resultPath("2"), Reply::empty(502));
    server.queue("GET", "/api/agent/commands", commands({command("2", "list")}));
    server.release();
    ASSERT_TRUE(published([](const AgentStatus& s) {
        return s.state == AgentState::Offline &&
               s.message ==
                   "The Mirelune server had a problem (error 502). Retrying automatically.";
    }));
}

// A success, a failure and a deferral all run beside the loop behind one gate. A log of three
// means all three have started; a log of six means all have ended. Only the success and the
// failure are counted.
TEST_F(RunnerTest, ConcurrentOutcomesCountSuccessesAndFailuresOnly) {
    Gate gate;
    // The gate is captured by reference and the outcome by copy. An outcome that throws does so
    // inside the command's coroutine, and that becomes that command's failure or deferral.
    const auto afterGate = [&](std::function<Json()> outcome) {
        return [&gate, outcome](const AgentCommand&) -> QCoro::Task<Json> {
            co_await gate.wait();
            co_return outcome();
        };
    };
    executor->byType["transfer_send"] = afterGate([] { return Json::object(); });
    executor->byType["transfer_receive"] =
        afterGate([]() -> Json { throw CommandFailure("no space"); });
    executor->byType["thumbnails"] =
        afterGate([]() -> Json { throw DeferCommand("network blocked"); });
    for (const char* id : {"s", "r", "t"})
        reportEmpty(id);
    server.queue("GET", "/api/agent/commands",
                 commands({command("s", "transfer_send"), command("r", "transfer_receive"),
                           command("t", "thumbnails")}));
    start();
    ASSERT_TRUE(waitUntil([&] { return executor->log.size() == 3; }));
    gate.open = true;
    ASSERT_TRUE(reported("s") && reported("r") && reported("t"));
    ASSERT_TRUE(waitUntil([&] { return executor->log.size() == 6; }));
    // Gives the last outcome time to be published after its report.
    spin(20ms);
    EXPECT_EQ(statuses.back().commandsRun, 2);
    EXPECT_EQ(reportOf("t"), Json({{"ok", false}, {"defer", true}, {"error", "network blocked"}}));
}

// Roots are sent in their configured order, each with its availability. Disk totals come from
// rootA, the first root that exists, because the missing root is listed first.
TEST_F(RunnerTest, HeartbeatCarriesRootStatesAndTheFirstPresentRootsDisk) {
    const QString gone = home.path() + "/gone";
    start({gone, rootA, rootB});
    ASSERT_TRUE(waitUntil([&] { return server.count("/api/agent/heartbeat") == 1; }));
    const Json body = server.requests("/api/agent/heartbeat")[0].json();
    EXPECT_EQ(body["roots"], Json::array({{{"path", gone}, {"available", false}},
                                          {{"path", rootA}, {"available", true}},
                                          {{"path", rootB}, {"available", true}}}));
    const DiskSpace space = diskSpace(rootA);
    EXPECT_GT(body["totalBytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(body["totalBytes"].get<std::int64_t>(), space.totalBytes);
    EXPECT_EQ(body["agentVersion"], "0.3.2");
}

// The startup beat is answered only after 100 ms, with a 500. stop() during that wait must publish
// Stopped, then Offline, and send no retry beat.
TEST_F(RunnerTest, StopDuringStartupHeartbeatPublishesStoppedThenOffline) {
    server.queue("POST", "/api/agent/heartbeat", Reply::empty(500).after(100ms));
    start();
    ASSERT_TRUE(waitUntil([&] { return server.count("/api/agent/heartbeat") == 1; }));
    runner->stop();
    await(std::move(*running));
    running.reset();
    const std::vector<AgentState> expected = {AgentState::Starting, AgentState::Stopped,
                                              AgentState::Offline};
    EXPECT_EQ(states(), expected);
    EXPECT_EQ(server.count("/api/agent/heartbeat"), 1u);
}

TEST_F(RunnerTest, DroppedRunnerFinishesWorkInFlightSafely) {
    struct Case {
        const char* name;
        std::vector<Json> firstPoll;
        std::size_t pollsUnderWay;  // polls the server has seen when the runner is dropped
        const char* lastActivity;
    };
    // A command in line blocks the poll loop, so a poll and an in-line command are never under
    // way together: one case has the command, the other the poll.
    const std::vector<Case> cases = {
        {"command in line",
         {command("bg", "transfer_receive"), command("fg", "list")},
         1,
         "list \u2713"},
        {"poll", {command("bg", "transfer_receive")}, 2, "transfer_receive \u2713"},
    };
    // A short period puts a periodic heartbeat in flight when the runner is dropped.
    timings.heartbeatPeriod = 10ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        executor->log.clear();
        Gate gate;
        executor->byType["list"] = [&gate](const AgentCommand&) -> QCoro::Task<Json> {
            co_await gate.wait();
            co_return Json{{"late", true}};
        };
        // Transfers use the same gated script as list.
        executor->byType["transfer_receive"] = executor->byType["list"];
        // The standing beat answers after 150 ms, so the periodic one is still pending. The queued
        // fast reply serves the startup beat.
        server.reply("POST", "/api/agent/heartbeat", Reply::json(Json::object()).after(150ms));
        server.queue("POST", "/api/agent/heartbeat", Reply::json(Json::object()));
        server.reply("GET", "/api/agent/commands", held(commands({})));
        server.queue("GET", "/api/agent/commands", commands(c.firstPoll));
        reportEmpty("bg");
        reportEmpty("fg");
        // Counts from the earlier case are kept as a baseline, because the server is shared across
        // cases.
        const std::size_t pollsBefore = server.count("/api/agent/commands");
        const std::size_t beatsBefore = server.count("/api/agent/heartbeat");
        start();
        ASSERT_TRUE(waitUntil([&] { return executor->log.size() == c.firstPoll.size(); }));
        // In the command-in-line case, the loop is blocked on fg after one poll. In the poll case,
        // the second poll is held.
        ASSERT_TRUE(waitUntil(
            [&] { return server.count("/api/agent/commands") - pollsBefore == c.pollsUnderWay; }));
        ASSERT_TRUE(waitUntil([&] {  // a periodic heartbeat, answered slowly
            return server.count("/api/agent/heartbeat") - beatsBefore >= 2;
        }));

        // The owner stops and forgets the runner while all of that is under way.
        std::weak_ptr<AgentRunner> weak = runner;
        QCoro::Task<> run = std::move(*running);
        running.reset();
        runner->stop();
        runner.reset();
        EXPECT_FALSE(weak.expired()) << "work in flight must keep the runner alive";

        gate.open = true;
        // One more report of bg than the earlier case left behind.
        ASSERT_TRUE(reported("bg", server.count(resultPath("bg")) + 1));
        endRun(std::move(run));
        // The runner is freed only after all of its work has ended.
        ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
        // Outcomes after stop are still published.
        EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const AgentStatus& s) {
            return s.lastActivity == QString(c.lastActivity);
        }));
    }
}

// Reports sizes[path] items (zero for a path it was not given) and calls onProgress for each count
// from 1 to the total. The first failuresLeft calls throw a network failure instead.
class CountingIndexer : public AbstractIndexer {
public:
    std::map<QString, std::int64_t> sizes;
    int failuresLeft = 0;
    QCoro::Task<std::int64_t> indexPath(QString path, bool,
                                        std::function<void(std::int64_t)> onProgress) override {
        co_await QCoro::sleepFor(1ms);
        if (failuresLeft > 0) {
            --failuresLeft;
            throw NetworkFailure(QNetworkReply::UnknownNetworkError, "Network unreachable");
        }
        const std::int64_t size = sizes[path];
        if (onProgress) {
            for (std::int64_t sent = 1; sent <= size; ++sent)
                onProgress(sent);
        }
        co_return size;
    }
};

// The first indexPath call fails, so the scan is retried after scanRetryDelay. Counts add up
// across roots: 10 from A are already shown while B is scanned, and the total is 15.
TEST_F(RunnerTest, InitialScanCountsEveryRootAndRetriesAfterAFailure) {
    auto indexer = std::make_shared<CountingIndexer>();
    indexer->sizes = {{rootA, 10}, {rootB, 5}};
    indexer->failuresLeft = 1;
    start({rootA, rootB}, indexer);
    ASSERT_TRUE(published(
        [](const AgentStatus& s) { return s.lastActivity == QString("Scan finished: 15 items"); }));
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const AgentStatus& s) {
        return s.lastActivity ==
               QString("File scan paused: No network connection. Retrying automatically.");
    }));
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const AgentStatus& s) {
        return s.lastActivity == "Scanning " + rootB + QString("\u2026") && s.indexed == 10;
    }));
    EXPECT_EQ(statuses.back().indexed, 15);
    // indexed only ever rises within the successful pass.
    std::int64_t last = 0;
    bool pass = false;
    for (const AgentStatus& s : statuses) {
        if (s.lastActivity == "Scanning " + rootA + QString("\u2026"))
            pass = true;
        if (!pass)
            continue;
        EXPECT_GE(s.indexed, last);
        last = s.indexed;
    }
}

// later is missing when the runner starts. After mkpath, the 10 ms root check finds it, scans it
// and reports seven items. The indexed total stays at the 3 from the initial scan, and the next
// heartbeat marks that root available.
TEST_F(RunnerTest, RootThatComesBackIsScannedAndReported) {
    timings.rootCheckPeriod = 10ms;
    auto indexer = std::make_shared<CountingIndexer>();
    const QString later = home.path() + "/later";
    indexer->sizes = {{rootA, 3}, {later, 7}};
    start({rootA, later}, indexer);
    ASSERT_TRUE(published(
        [](const AgentStatus& s) { return s.lastActivity == QString("Scan finished: 3 items"); }));
    const auto beats = server.count("/api/agent/heartbeat");
    QDir().mkpath(later);
    ASSERT_TRUE(published(
        [&](const AgentStatus& s) { return s.lastActivity == later + " scanned: 7 items"; }));
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const AgentStatus& s) {
        return s.lastActivity == later + QString(" is back. Scanning it\u2026");
    }));
    EXPECT_EQ(statuses.back().indexed, 3);
    EXPECT_TRUE(statuses.back().missingRoots.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return server.count("/api/agent/heartbeat") > beats; }));
    EXPECT_EQ(server.requests("/api/agent/heartbeat").back().json()["roots"][1]["available"], true);
}

// take() returns the current wait, then doubles it up to the cap: 2, 4, 8, 16, 32, then 64 capped
// to 60. reset() returns to the start value.
TEST(Backoff, DoublesUpToTheCap) {
    Backoff backoff(2s, 60s);
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i)
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff.take()).count());
    EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
    backoff.reset();
    EXPECT_EQ(backoff.take(), 2s);
}

}  // namespace
