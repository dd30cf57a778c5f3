/*
 * Tests AgentController's lifecycle against a FakeServer inside a temporary home folder. The cases
 * cover launching from stored preferences, pausing and resuming, the cleanup after a refused
 * token, overlapping lifecycle calls, pairing and unpairing, and damaged preferences. Each test
 * first seeds a ConfigStore, then builds a controller with timings of tens of milliseconds, and
 * its serverFor sends every request to the fake server. Results are checked with waitUntil, or by
 * spinning the event loop and counting requests over a fixed time.
 */
#include "app/agent_controller.h"

#include "support/async.h"
#include "support/fake_server.h"
#include "support/private_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// The empty poll answers after 20ms, so a runner's poll loop does not flood the fake server
// between checks.
const Reply kEmptyPoll = Reply::json({{"commands", Json::array()}}).after(20ms);

// A controller over a private home with no session bus (the token goes to its file) and a fake
// server that answers heartbeats and polls.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // ConfigStore objects made later, including the controller's own, use this folder. That
        // lets seed() and the later loads see the same files.
        usePrivateHome(home.path());
        // paired() names this folder as the only root, so it exists before any controller starts.
        QDir().mkpath(home.filePath("share"));
        // reply() sets the standing answer for a route; single tests override it with another
        // reply() or put one answer ahead of it with queue().
        server.reply("POST", "/api/agent/heartbeat", Reply::json({{"pendingCommands", 0}}));
        server.reply("GET", "/api/agent/commands", kEmptyPoll);
    }

    std::unique_ptr<AgentController> makeController() {
        return std::make_unique<AgentController>(ControllerOptions{
            .store = {.secretServiceTimeout = 3s},
            .timings = {.heartbeatPeriod = 40ms, .rootCheckPeriod = 40ms, .backoffStart = 20ms},
            .serverFor = [url = server.url()](const QString&) { return url; },
            .autostart = DesktopAutostart(home.path(), "/opt/halcyra/halcyra"),
        });
    }

    // Passing std::nullopt stores the configuration without a token, which the MissingToken case
    // relies on.
    void seed(const AgentConfig& config, std::optional<QString> token = "tok-1") {
        ConfigStore store;
        await(store.save(config));
        if (token)
            await(store.writeToken(*token));
    }

    AgentConfig paired(bool paused = false) const {
        return {.serverUrl = "https://configured.example",
                .deviceId = "dev-1",
                .deviceName = "Laptop",
                .workspaceName = "Team",
                .roots = {home.filePath("share")},
                .paused = paused};
    }

    QString autostartEntry() const { return home.filePath(".config/autostart/halcyra.desktop"); }

    QTemporaryDir home;
    FakeServer server;
};

TEST_F(ControllerTest, LaunchWithAPairedConfigurationRunsTheAgent) {
    seed(paired());
    auto controller = makeController();
    std::vector<AgentState> states;
    QObject::connect(controller.get(), &AgentController::changed,
                     [&] { states.push_back(controller->status().state); });
    // loading() is true from construction until init() has finished.
    EXPECT_TRUE(controller->loading());
    await(controller->init());
    EXPECT_FALSE(controller->loading());
    ASSERT_TRUE(waitUntil([&] { return controller->status().state == AgentState::Online; }));
    ASSERT_TRUE(waitUntil([&] { return server.count("/api/agent/commands") > 0; }));
    EXPECT_EQ(server.requests("/api/agent/heartbeat").front().header("authorization"),
              "Bearer tok-1");
    // The Starting state must have been published on the way to Online.
    EXPECT_NE(std::find(states.begin(), states.end(), AgentState::Starting), states.end());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(autostartEntry()); }));
}

TEST_F(ControllerTest, PausedConfigurationStaysStoppedAndSendsNothing) {
    seed(paired(true));
    auto controller = makeController();
    await(controller->init());
    // With a 40ms heartbeat period, a running agent would have sent several requests within the
    // 100ms wait; none may arrive.
    EXPECT_EQ(controller->status(), AgentStatus::paused());
    EXPECT_FALSE(controller->hasRunner());
    spin(100ms);
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(ControllerTest, MissingTokenShowsUnpairedAndKeepsTheStoredConfiguration) {
    seed(paired(), std::nullopt);
    auto controller = makeController();
    await(controller->init());
    EXPECT_EQ(controller->status().state, AgentState::Unpaired);
    // config() is empty, yet the stored preferences are left untouched, as the next line checks.
    EXPECT_FALSE(controller->config());
    EXPECT_EQ(await(ConfigStore().load()), paired());
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(ControllerTest, RefusedTokenClearsTheStore) {
    seed(paired());
    server.reply("POST", "/api/agent/heartbeat", Reply::json({{"error", "revoked"}}, 401));
    auto controller = makeController();
    await(controller->init());
    ASSERT_TRUE(waitUntil([&] { return controller->status().state == AgentState::Unpaired; }));
    EXPECT_FALSE(controller->config());
    // The store is cleared after the state has turned Unpaired, so this check waits as well.
    ASSERT_TRUE(waitUntil([&] { return !await(ConfigStore().load()).has_value(); }));
    EXPECT_EQ(await(ConfigStore().readToken()), std::nullopt);
}

TEST_F(ControllerTest, PauseAndResumePersistTheFlagAndMakeAFreshRunner) {
    seed(paired());
    auto controller = makeController();
    await(controller->init());
    ASSERT_TRUE(waitUntil([&] { return controller->status().state == AgentState::Online; }));
    await(controller->stop());
    EXPECT_EQ(controller->status(), AgentStatus::paused());
    EXPECT_TRUE(await(ConfigStore().load())->paused);
    // No runner is left beating in the background.
    spin(100ms);
    const auto beats = server.count("/api/agent/heartbeat");
    spin(200ms);
    EXPECT_EQ(server.count("/api/agent/heartbeat"), beats);

    await(controller->start());
    EXPECT_FALSE(await(ConfigStore().load())->paused);
    // The resumed runner is a new one, so its command count starts at zero.
    EXPECT_EQ(controller->status().commandsRun, 0);
    ASSERT_TRUE(waitUntil([&] { return controller->status().state == AgentState::Online; }));
}

TEST_F(ControllerTest, OverlappingLifecycleCallsLeaveOneRunner) {
    seed(paired());
    auto controller = makeController();
    await(controller->init());
    // Started together; each waits for the one before it.
    auto first = controller->start();
    // The duplicated root is stored only once, as the check after the awaits shows.
    auto second = controller->setRoots({home.filePath("share"), home.filePath("share")});
    auto third = controller->start();
    await(std::move(first));
    await(std::move(second));
    await(std::move(third));
    EXPECT_EQ(controller->config()->roots, QStringList{home.filePath("share")});
    ASSERT_TRUE(waitUntil([&] { return controller->status().state == AgentState::Online; }));

    // Once the last runner is stopped, nothing beats any more: no earlier runner was left.
    await(controller->stop());
    spin(100ms);
    const auto beats = server.count("/api/agent/heartbeat");
    spin(250ms);
    EXPECT_EQ(server.count("/api/agent/heartbeat"), beats);
    EXPECT_EQ(controller->status(), AgentStatus::paused());
}

TEST_F(ControllerTest, ReplacedRunnerNoLongerPublishes) {
    seed(paired());
    // The first runner's start-up heartbeat answers late, after it was replaced.
    server.queue("POST", "/api/agent/heartbeat", Reply::json(Json::object()).after(300ms));
    auto controller = makeController();
    await(controller->init());
    await(controller->stop());
    EXPECT_EQ(controller->status(), AgentStatus::paused());
    spin(500ms);
    EXPECT_EQ(controller->status(), AgentStatus::paused());
}

TEST_F(ControllerTest, SetRootsOnAPausedAgentResumesItAndEmptyRootsStopIt) {
    seed(paired(true));
    auto controller = makeController();
    await(controller->init());
    await(controller->setRoots({home.filePath("share")}));
    EXPECT_FALSE(controller->config()->paused);
    ASSERT_TRUE(waitUntil([&] { return controller->status().state == AgentState::Online; }));
    // Empty roots give stopped, not paused, and the empty list is saved.
    await(controller->setRoots({}));
    EXPECT_FALSE(controller->hasRunner());
    EXPECT_EQ(controller->status(), AgentStatus::stopped());
    EXPECT_EQ(await(ConfigStore().load())->roots, QStringList{});
}

TEST_F(ControllerTest, PairStoresTokenAndConfigurationAndUnpairForgetsThem) {
    server.reply("POST", "/api/agent/pair",
                 Reply::json({{"deviceId", "dev-9"}, {"token", "tok-9"}, {"workspaceName", "W"}}));
    auto controller = makeController();
    await(controller->init());
    EXPECT_FALSE(controller->paired());
    // The code and the name are trimmed, and the trailing slash is removed from the URL, so the
    // saved serverUrl equals server.url().
    await(controller->pair(" ABCD1234 ", "  My PC ", server.url() + "/"));
    const Json body = server.requests("/api/agent/pair").front().json();
    EXPECT_EQ(body["code"], "ABCD1234");
    EXPECT_EQ(body["name"], "My PC");
    EXPECT_EQ(controller->config()->deviceName, "My PC");
    EXPECT_EQ(controller->config()->serverUrl, server.url());
    // Pairing alone starts no runner; setRoots below starts one, and that also writes the
    // autostart entry.
    EXPECT_FALSE(controller->hasRunner());
    EXPECT_EQ(await(ConfigStore().readToken()), "tok-9");
    EXPECT_EQ(await(ConfigStore().load()), controller->config());

    await(controller->setRoots({home.filePath("share")}));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(autostartEntry()); }));
    const auto sent = server.count();
    await(controller->unpair());
    EXPECT_EQ(controller->status(), AgentStatus::stopped());
    EXPECT_FALSE(controller->paired());
    EXPECT_FALSE(QFile::exists(autostartEntry()));
    EXPECT_EQ(await(ConfigStore().load()), std::nullopt);
    EXPECT_EQ(await(ConfigStore().readToken()), std::nullopt);
    spin(100ms);
    // Only what the stopped runner had under way may still arrive; unpairing itself sends
    // nothing.
    EXPECT_EQ(server.count("/api/agent/pair"), 1u);
    // At most two requests may still come from the stopped runner, for example a heartbeat and a
    // poll that were already under way.
    EXPECT_LE(server.count(), sent + 2);
}

TEST_F(ControllerTest, FailedPairingSavesNothing) {
    // A 400 answer makes pair() throw; neither the token nor the preferences may be saved.
    server.reply("POST", "/api/agent/pair", Reply::json({{"error", "Invalid code"}}, 400));
    auto controller = makeController();
    await(controller->init());
    EXPECT_ANY_THROW(await(controller->pair("ABCD1234", "PC", server.url())));
    EXPECT_FALSE(controller->paired());
    EXPECT_EQ(await(ConfigStore().readToken()), std::nullopt);
    EXPECT_EQ(await(ConfigStore().load()), std::nullopt);
}

TEST_F(ControllerTest, DamagedPreferencesAreReportedAndLeftAlone) {
    const QString path = ConfigStore().preferencesPath();
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file holds invalid JSON. configError() names the file, and the file is left byte for
    // byte as it was.
    file.write("{broken");
    file.close();
    auto controller = makeController();
    await(controller->init());
    EXPECT_FALSE(controller->paired());
    EXPECT_TRUE(controller->configError().contains(path));
    QFile again(path);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), "{broken");
}

}  // namespace
