/*
 * Tests ConfigStore inside a throwaway home folder. It checks where the preferences and token
 * files go under the XDG variables, and that saving and loading the hc keys leaves unrelated keys
 * alone. It also checks that a damaged preferences file is refused and never overwritten, and that
 * the old file survives a save that can't write. With no secret service, the token lands in a file
 * whose mode, folder mode and handling of leftover or linked temporary files are checked. Each
 * store comes from makeStore, which uses a short secret-service timeout.
 */
#include "core/config.h"
#include "core/json.h"

#include "support/async.h"
#include "support/private_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// A private home with no session bus anywhere in reach, so the token goes to its file.
class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // This must run before any store is built, so that every path resolves under dir as
        // prefsPath expects.
        usePrivateHome(dir.path());
    }

    ConfigStore makeStore() { return ConfigStore({.secretServiceTimeout = 3s}); }

    void writeFile(const QString& path, const QByteArray& bytes) {
        // Missing parent folders are made first; a failed open is recorded as a fatal failure and
        // nothing is written.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray readFile(const QString& path) {
        QFile file(path);
        // An unopenable file reads as an empty array, so a missing file and an empty file look the
        // same here.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString prefsPath() const { return dir.filePath(".local/share/halcyra/preferences.json"); }

    static mode_t modeOf(const QString& path) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        // The file-type bits are masked off, leaving permission, setuid, setgid and sticky bits,
        // so results compare directly with 0600 or 0700.
        return info.st_mode & 07777;
    }

    QTemporaryDir dir;
};

// Every field is set, with two roots and both flags true, so a save and load round trip exercises
// each hc key.
const AgentConfig kConfig{
    .serverUrl = "https://example.test",
    .deviceId = "dev-1",
    .deviceName = "Laptop",
    .workspaceName = "Team",
    .roots = {"/srv/a", "/srv/b"},
    .allowMobileData = true,
    .paused = true,
};

TEST_F(ConfigStoreTest, PathsFollowTheXdgVariables) {
    // Empty XDG values fall back to .local/share and .config under the home; later, with HOME also
    // unset, the token path becomes relative to the current folder.
    qputenv("XDG_DATA_HOME", "");
    qputenv("XDG_CONFIG_HOME", "");
    ConfigStore defaults;
    EXPECT_EQ(defaults.preferencesPath(), prefsPath());
    EXPECT_EQ(defaults.tokenFilePath(), dir.filePath(".config/halcyra/device-token"));

    qputenv("XDG_DATA_HOME", "/x/data");
    qputenv("XDG_CONFIG_HOME", "/x/conf");
    ConfigStore custom;
    EXPECT_EQ(custom.preferencesPath(), "/x/data/halcyra/preferences.json");
    EXPECT_EQ(custom.tokenFilePath(), "/x/conf/halcyra/device-token");

    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("HOME");
    EXPECT_EQ(ConfigStore().tokenFilePath(), "./.config/halcyra/device-token");
}

TEST_F(ConfigStoreTest, SavedConfigurationLoadsBackAndKeepsOtherKeys) {
    // Seeds one foreign key and one hc key that kConfig doesn't set. After clear, only other.key
    // is left, so the stray hc key is gone while the foreign key survives both save and clear.
    writeFile(prefsPath(), R"({"other.key": 7, "hc.knownVolumes": ["x"]})");
    ConfigStore store = makeStore();
    await(store.save(kConfig));
    EXPECT_EQ(await(store.load()), kConfig);

    const Json saved = Json::parse(readFile(prefsPath()).toStdString());
    EXPECT_EQ(saved["other.key"], 7);
    EXPECT_EQ(saved["hc.roots"], Json::array({"/srv/a", "/srv/b"}));
    EXPECT_EQ(saved["hc.paused"], true);

    await(store.clear());
    EXPECT_EQ(await(store.load()), std::nullopt);
    const Json cleared = Json::parse(readFile(prefsPath()).toStdString());
    EXPECT_EQ(cleared, Json::parse(R"({"other.key": 7})"));
}

TEST_F(ConfigStoreTest, LoadsWhatIsThereAndNothingWithoutTheIdentity) {
    struct Case {
        const char* file;
        std::optional<AgentConfig> expected;
    };
    // Loading needs both hc.serverUrl and hc.deviceId. A missing file or either key alone gives
    // nullopt, and when both are present, the other fields take AgentConfig's defaults.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {R"({"hc.serverUrl": "https://s"})", std::nullopt},
        {R"({"hc.deviceId": "d"})", std::nullopt},
        {R"({"hc.serverUrl": "https://s", "hc.deviceId": "d"})",
         AgentConfig{.serverUrl = "https://s", .deviceId = "d"}},
    };
    for (const Case& c : cases) {
        QFile::remove(prefsPath());
        if (c.file)
            writeFile(prefsPath(), c.file);
        EXPECT_EQ(await(makeStore().load()), c.expected) << (c.file ? c.file : "no file");
    }
}

TEST_F(ConfigStoreTest, DamagedFileFailsClearlyAndIsNeverReplaced) {
    struct Case {
        const char* text;
        bool parses;  // a wrong type only: a full save may replace it
    };
    // The first two texts aren't a JSON object; the rest parse but hold a wrong value type,
    // including a null device name.
    const Case cases[] = {
        {R"({"hc.serverUrl": "https://s", "hc.deviceId": )", false},
        {R"([1, 2])", false},
        {R"({"hc.serverUrl": 5, "hc.deviceId": "d"})", true},
        {R"({"hc.serverUrl": "https://s", "hc.deviceId": "d", "hc.roots": "/a"})", true},
        {R"({"hc.serverUrl": "https://s", "hc.deviceId": "d", "hc.roots": ["/a", 1]})", true},
        {R"({"hc.serverUrl": "https://s", "hc.deviceId": "d", "hc.paused": "yes"})", true},
        {R"({"hc.deviceName": null})", true},
    };
    for (const Case& c : cases) {
        writeFile(prefsPath(), c.text);
        ConfigStore store = makeStore();
        try {
            // Every case must throw a ConfigError whose message names the preferences path, and
            // the file must stay byte for byte as written.
            await(store.load());
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const ConfigError& error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(prefsPath())) << error.what();
        }
        EXPECT_EQ(readFile(prefsPath()), QByteArray(c.text));
        // A file that parses may be replaced by a full save. An unparseable one makes save and
        // clear throw too, so its content is never lost.
        if (c.parses) {
            await(store.save(kConfig));
            EXPECT_EQ(await(store.load()), kConfig) << c.text;
        } else {
            EXPECT_THROW(await(store.save(kConfig)), ConfigError) << c.text;
            EXPECT_THROW(await(store.clear()), ConfigError) << c.text;
            EXPECT_EQ(readFile(prefsPath()), QByteArray(c.text));
        }
    }
}

TEST_F(ConfigStoreTest, SaveThatCannotWriteFailsAndLeavesTheOldFile) {
    ConfigStore store = makeStore();
    await(store.save(kConfig));
    // A directory where the temporary file would go makes the write fail.
    const QString folder = QFileInfo(prefsPath()).path();
    // Moves the real folder aside and puts a plain file at its name, so the failing save has no
    // folder to write into.
    ASSERT_TRUE(QFile::rename(folder, folder + ".bak"));
    writeFile(folder, "not a folder");
    EXPECT_ANY_THROW(await(store.save(kConfig.copyWith(QStringList{"/c"}))));
    QFile::remove(folder);
    ASSERT_TRUE(QFile::rename(folder + ".bak", folder));
    // After the folder is restored, load must return the first kConfig, not the copy with the /c
    // root.
    EXPECT_EQ(await(store.load()), kConfig);
}

TEST_F(ConfigStoreTest, WithoutSecretServiceTheTokenGoesToAPrivateFile) {
    ConfigStore store = makeStore();
    EXPECT_EQ(await(store.readToken()), std::nullopt);

    // The stored bytes keep the spaces and newline, while readToken returns the trimmed "tok-123".
    await(store.writeToken(" tok-123 \n"));
    const QString file = store.tokenFilePath();
    // The file must be 0600 and its folder 0700, with no .tmp file left behind.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(file).path()), 0700u);
    EXPECT_FALSE(QFile::exists(file + ".tmp"));
    EXPECT_EQ(readFile(file), " tok-123 \n");
    EXPECT_EQ(await(store.readToken()), "tok-123");

    // clear also deletes the token file, after which readToken is nullopt again.
    await(store.clear());
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(await(store.readToken()), std::nullopt);
}

TEST_F(ConfigStoreTest, TokenFileIsRestrictedEvenOverWiderLeftovers) {
    ConfigStore store = makeStore();
    const QString file = store.tokenFilePath();
    // A leftover .tmp at 0644 and a folder at 0755 must not widen the result; the write still ends
    // at 0600 and 0700.
    writeFile(file + ".tmp", "old");
    ASSERT_EQ(::chmod(QFile::encodeName(file + ".tmp").constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(file).path()).constData(), 0755), 0);
    await(store.writeToken("tok-2"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(file).path()), 0700u);
    EXPECT_EQ(await(store.readToken()), "tok-2");
}

TEST_F(ConfigStoreTest, TokenFileWriteRefusesALinkPlantedAsTheTemporaryFile) {
    ConfigStore store = makeStore();
    const QString file = store.tokenFilePath();
    QDir().mkpath(QFileInfo(file).path());
    const QString victim = dir.filePath("victim");
    writeFile(victim, "keep");
    // A symbolic link at the temporary name must make writeToken throw TokenStoreError without
    // writing through the link, so victim keeps "keep".
    ASSERT_TRUE(QFile::link(victim, file + ".tmp"));
    EXPECT_THROW(await(store.writeToken("secret-token")), TokenStoreError);
    EXPECT_EQ(readFile(victim), "keep");
}

TEST_F(ConfigStoreTest, TokenFileFailuresReachTheCaller) {
    ConfigStore store = makeStore();
    // The configuration folder is a file: the token's folder can't be made.
    writeFile(dir.filePath(".config"), "x");
    try {
        await(store.writeToken("secret-token"));
        FAIL() << "writeToken succeeded";
    } catch (const TokenStoreError& error) {
        // The error text must never contain the token itself.
        EXPECT_FALSE(QString::fromUtf8(error.what()).contains("secret-token"));
    }
}

}  // namespace
