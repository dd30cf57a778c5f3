// The device token against a real secret service: a private session bus with gnome-keyring,
// started for this process and unlocked for it.
#include "core/config.h"

#include "support/async.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// Shares one private bus and one keyring daemon across the whole suite. The static members are
// created in SetUpTestSuite and freed in TearDownTestSuite.
class SecretServiceTest : public ::testing::Test {
protected:
    // Points HOME and the XDG directories at a temporary directory, so the keyring and the token
    // file never touch the user's own. Any early return leaves ready false, so each test then
    // fails in SetUp with a message instead of hanging.
    static void SetUpTestSuite() {
        home = new QTemporaryDir;
        qputenv("HOME", home->path().toUtf8());
        qputenv("XDG_DATA_HOME", home->filePath("data").toUtf8());
        qputenv("XDG_CONFIG_HOME", home->filePath("config").toUtf8());
        qputenv("XDG_RUNTIME_DIR", home->filePath("run").toUtf8());
        QDir().mkpath(home->filePath("run"));

        bus = new QProcess;
        // --print-address=1 writes the bus address to stdout. Its first line is exported so that
        // the keyring, dbus-send and the store all use this bus.
        bus->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus->waitForStarted() || !bus->waitForReadyRead(10000))
            return;
        const QByteArray address = bus->readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        keyring = new QProcess;
        keyring->start("gnome-keyring-daemon",
                       {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring->waitForStarted())
            return;
        // With --unlock the daemon reads the password from stdin until the channel is closed, so
        // the write must come before closeWriteChannel.
        keyring->write("test-password");
        keyring->waitForBytesWritten(5000);
        keyring->closeWriteChannel();
        keyring->waitForBytesWritten(5000);
        // Polls up to 200 times, pausing 50 ms between tries, until some process owns
        // org.freedesktop.secrets on the bus. If it never appears, ready stays false.
        for (int i = 0; i < 200 && !ready; ++i) {
            QProcess ask;
            ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.freedesktop.secrets"});
            ask.waitForFinished();
            ready = ask.readAllStandardOutput().contains("boolean true");
            if (!ready)
                QThread::msleep(50);
        }
    }
    // Stops the keyring before the bus it uses. Processes never created because set-up returned
    // early are null and are skipped.
    static void TearDownTestSuite() {
        for (QProcess* process : {keyring, bus}) {
            if (!process)
                continue;
            process->terminate();
            process->waitForFinished(5000);
            delete process;
        }
        delete home;
    }
    // Removes the default token file so that a file left by an earlier test cannot answer
    // readToken.
    void SetUp() override {
        ASSERT_TRUE(ready) << "could not start a session bus with gnome-keyring-daemon";
        QFile::remove(ConfigStore::defaultTokenFilePath());
    }

    // Each secret-service call is bounded by 3 s, which lets the locked-keyring test finish long
    // before its 30 s await limits.
    static ConfigStore makeStore() { return ConfigStore({.secretServiceTimeout = 3s}); }

    static inline QTemporaryDir* home = nullptr;
    static inline QProcess* bus = nullptr;
    static inline QProcess* keyring = nullptr;
    static inline bool ready = false;
};

TEST_F(SecretServiceTest, TokenLivesInTheSecretServiceAndNeverInAFile) {
    ConfigStore store = makeStore();
    // A token file of an earlier pairing without a secret service must not outlive this one.
    QDir().mkpath(QFileInfo(store.tokenFilePath()).path());
    QFile stale(store.tokenFilePath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("old-token");
    stale.close();

    // The token keeps its surrounding spaces, and a successful write to the service must delete
    // the stale file.
    await(store.writeToken(" tok-keyring "));
    EXPECT_FALSE(QFile::exists(store.tokenFilePath()));
    // A fresh store reads it back from the service, spaces and all.
    EXPECT_EQ(await(makeStore().readToken()), " tok-keyring ");

    // After clear, even a fresh store finds no token in the service or on disk.
    await(store.clear());
    EXPECT_EQ(await(makeStore().readToken()), std::nullopt);
}

// Locks the login collection over the bus, then expects the store to fall back to the token file.
TEST_F(SecretServiceTest, LockedKeyringFallsBackToTheFileWithoutHanging) {
    QProcess lock;
    lock.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(lock.waitForFinished(10000));
    ASSERT_EQ(lock.exitCode(), 0) << lock.readAllStandardError().toStdString();
    ConfigStore store = makeStore();
    QElapsedTimer clock;
    clock.start();
    // Either the service refuses at once or an unlock prompt waits; neither may hold us up
    // much past the store's time limit.
    await(store.writeToken("tok-locked"), 30s);
    // 20 s lies above the store's 3 s limit but below the 30 s await watchdog, so a slow fallback
    // shows up as a failed expectation rather than an abort.
    EXPECT_LT(clock.elapsed(), 20000);
    EXPECT_TRUE(QFile::exists(store.tokenFilePath()));
    EXPECT_EQ(await(store.readToken(), 30s), "tok-locked");
    await(store.clear(), 30s);
    EXPECT_FALSE(QFile::exists(store.tokenFilePath()));
}

}  // namespace
