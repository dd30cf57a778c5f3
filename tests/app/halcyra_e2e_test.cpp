// The real program, started as a user would start it, against a fake server on the address
// built into the test build.
#include "core/json.h"

#include "support/async.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// The program's server address is fixed at build time, so the fake server must listen on this
// port. SetUp skips every test unless HALCYRA_SERVER_URL matches it.
constexpr int kPort = 18741;
const QString kToken = "tok-e2e-5f1c";

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString(HALCYRA_SERVER_URL) != QString("http://127.0.0.1:%1").arg(kPort)) {
            GTEST_SKIP() << "the program is built for " << HALCYRA_SERVER_URL
                         << "; configure with -DHALCYRA_SERVER_URL=http://127.0.0.1:" << kPort;
        }
        ASSERT_TRUE(home.isValid());
        QDir().mkpath(home.filePath("share"));
        // This folder becomes the program's XDG_RUNTIME_DIR; mode 0700 keeps it private to the
        // user.
        QDir().mkpath(home.filePath("run"));
        ::chmod(QFile::encodeName(home.filePath("run")).constData(), 0700);
        server = std::make_unique<FakeServer>(FakeServer::Options{.port = kPort});
        server->reply("POST", "/api/agent/heartbeat", Reply::json({{"pendingCommands", 0}}));
        server->reply("GET", "/api/agent/commands",
                      Reply::json({{"commands", Json::array()}}).after(200ms));
    }
    // A process still running is asked to terminate and is killed after 10 seconds without
    // exiting.
    void TearDown() override {
        for (auto& process : processes) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(10000))
                process->kill();
            process->waitForFinished(5000);
        }
    }

    void seed(bool paused) {
        // The configured serverUrl differs from the fake server's address, but requests still
        // reach the fake server because the program uses its built-in address.
        Json prefs = {{"hc.serverUrl", "https://configured.example"},
                      {"hc.deviceId", "dev-e2e"},
                      {"hc.deviceName", "Test PC"},
                      {"hc.workspaceName", "Team"},
                      {"hc.roots", Json::array({home.filePath("share").toStdString()})},
                      {"hc.allowMobileData", false},
                      {"hc.paused", paused}};
        write(prefsPath(), QByteArray::fromStdString(prefs.dump()));
        // The token file is readable only by its owner (mode 0600).
        write(tokenPath(), kToken.toUtf8());
        ::chmod(QFile::encodeName(tokenPath()).constData(), 0600);
    }
    void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // These are the default locations under HOME, because launch() removes XDG_DATA_HOME and
    // XDG_CONFIG_HOME.
    QString prefsPath() const { return home.filePath(".local/share/halcyra/preferences.json"); }
    QString tokenPath() const { return home.filePath(".config/halcyra/device-token"); }

    QProcess& launch() {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The session bus and display variables are removed, and the Qt platform is offscreen. The
        // token seeded into tokenPath() is the one the program sends.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                                 "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            env.remove(name);
        }
        env.insert("HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process->setProcessEnvironment(env);
        process->start(HALCYRA_PROGRAM, {});
        EXPECT_TRUE(process->waitForStarted(10000));
        processes.push_back(std::move(process));
        // The process is owned by processes; the returned reference stays valid because the
        // unique_ptr keeps the object in place.
        return *processes.back();
    }

    bool paired() const {
        QFile file(prefsPath());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // With exceptions turned off, damaged JSON parses to a discarded value, and contains() on
        // it is false.
        return Json::parse(file.readAll().toStdString(), nullptr, false).contains("hc.deviceId");
    }

    QTemporaryDir home;
    std::unique_ptr<FakeServer> server;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ProgramTest, PairedProgramHeartbeatsAndPollsWithItsToken) {
    seed(false);
    QProcess& agent = launch();
    // Two polls show that the poll loop went on after its first round.
    ASSERT_TRUE(waitUntil([&] { return server->count("/api/agent/commands") >= 2; }, 30s));
    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + kToken.toStdString())
            << request.path;
    }
    const Json beat = server->requests("/api/agent/heartbeat").front().json();
    // The root is reported by its canonical path, so any links in the temporary path are resolved.
    EXPECT_EQ(beat["roots"][0]["path"],
              QFileInfo(home.filePath("share")).canonicalFilePath().toStdString());
    // The autostart entry names the program.
    EXPECT_TRUE(QFile::exists(home.filePath(".config/autostart/halcyra.desktop")));
    EXPECT_EQ(agent.state(), QProcess::Running);
    const QByteArray output = agent.readAllStandardOutput() + agent.readAllStandardError();
    // Neither output stream may contain the token.
    EXPECT_FALSE(output.contains(kToken.toUtf8()));
}

TEST_F(ProgramTest, SecondLaunchHandsOverAndExits) {
    seed(false);
    QProcess& first = launch();
    ASSERT_TRUE(waitUntil([&] { return server->count("/api/agent/commands") >= 1; }, 30s));
    QProcess& second = launch();
    // The second launch ends by itself with exit code 0 while the first keeps running.
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    // Only the first one talks to the server, and it goes on doing so.
    const auto polls = server->count("/api/agent/commands");
    // More than one further poll must arrive after the second launch has ended, so the first
    // program still polls.
    ASSERT_TRUE(waitUntil([&] { return server->count("/api/agent/commands") > polls + 1; }, 30s));
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(ProgramTest, PausedProgramSendsNothing) {
    seed(true);
    QProcess& agent = launch();
    // Two seconds without a single request stand for sending nothing at all.
    spin(2s);
    EXPECT_EQ(server->count(), 0u);
    EXPECT_EQ(agent.state(), QProcess::Running);
}

TEST_F(ProgramTest, RefusedTokenClearsTheStoreAndTheProgramStays) {
    seed(false);
    server->reply("POST", "/api/agent/heartbeat", Reply::json({{"error", "revoked"}}, 401));
    QProcess& agent = launch();
    ASSERT_TRUE(waitUntil([&] { return server->count("/api/agent/heartbeat") >= 1; }, 30s));
    // After the 401, both the preferences' device ID and the token file must disappear.
    ASSERT_TRUE(waitUntil([&] { return !paired() && !QFile::exists(tokenPath()); }, 30s));
    spin(500ms);
    EXPECT_EQ(agent.state(), QProcess::Running);
    // No poll was ever made, and the process keeps running.
    EXPECT_EQ(server->count("/api/agent/commands"), 0u);
}

}  // namespace
