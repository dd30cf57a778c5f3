/*
 * Stores a paired device's settings and token on disk. The settings are hc.-prefixed keys in a
 * JSON preferences file under the XDG data folder; they are read and written off the event loop,
 * and other keys in the file are kept. The token goes to the desktop secret service through the
 * keychain library when that answers in time. Otherwise it goes to an owner-only file under the
 * XDG config folder. Reading tries the secret service first and then the file. clear removes the
 * token from both places and strips the owned keys from the preferences.
 */
#include "core/config.h"

#include "core/descriptor.h"
#include "core/off_loop.h"

#include "core/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>
#include <qt6keychain/keychain.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halcyra {

namespace {

// The single entry name under which the token is kept in the secret service.
constexpr char kTokenKey[] = "hc.deviceToken";

// The keys this program owns in the preferences file; the last two are only ever removed.
const char* const kConfigKeys[] = {"hc.serverUrl",     "hc.deviceId",    "hc.deviceName",
                                   "hc.workspaceName", "hc.roots",       "hc.allowMobileData",
                                   "hc.paused",        "hc.rootVolumes", "hc.knownVolumes"};

// An unset variable and an empty one both fall back to the default.
QString environmentOr(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

// Without HOME, the default paths become relative to the working folder.
QString home() {
    return qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QStringLiteral(".");
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The whole preferences object; an absent file is an empty one.
Json readPreferences(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return Json::object();
    // An existing file that can't be opened, parsed or read as an object throws instead of reading
    // as empty, so save never overwrites it.
    if (!file.open(QIODevice::ReadOnly)) {
        throw ConfigError(QStringLiteral("Could not read the preferences file %1: %2")
                              .arg(path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    Json object;
    try {
        object = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const Json::parse_error& error) {
        throw ConfigError(QStringLiteral("The preferences file %1 is not valid JSON (%2)")
                              .arg(path, QString::fromUtf8(error.what())));
    }
    if (!object.is_object()) {
        throw ConfigError(
            QStringLiteral("The preferences file %1 does not hold a JSON object").arg(path));
    }
    return object;
}

// Replaces the file in one step, so a crash at any moment leaves the old or the new contents.
void writePreferences(const QString& path, const Json& object) {
    const QString folder = QFileInfo(path).path();
    // Creating the folder first lets the first save work on a fresh account.
    if (!QDir().mkpath(folder)) {
        throw AgentError(QStringLiteral("Could not create the folder %1").arg(folder));
    }
    // QSaveFile writes to a temporary file and commit moves it over the target. Any failed step
    // leaves the old file in place.
    QSaveFile file(path);
    // Indented by two spaces and ending in a newline, so the file stays readable and editable by
    // hand.
    const std::string text = object.dump(2) + "\n";
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit()) {
        throw AgentError(QStringLiteral("Could not save the preferences file %1: %2")
                             .arg(path, file.errorString()));
    }
}

QString wrongType(const QString& path, const char* key, const char* expected) {
    return QStringLiteral("The preferences file %1 holds \"%2\" with a value that is not %3")
        .arg(path, QString::fromLatin1(key), QString::fromLatin1(expected));
}

// A missing key gives nothing. A key that is present with the wrong type throws, naming the file
// and the key.
std::optional<QString> textAt(const Json& object, const QString& path, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    if (!found->is_string())
        throw ConfigError(wrongType(path, key, "text"));
    return found->get<QString>();
}

// A missing flag reads as false.
bool flagAt(const Json& object, const QString& path, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        return false;
    if (!found->is_boolean())
        throw ConfigError(wrongType(path, key, "true or false"));
    return found->get<bool>();
}

// A single non-string item rejects the whole list.
QStringList listAt(const Json& object, const QString& path, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        return {};
    const auto notList = [&] { return ConfigError(wrongType(path, key, "a list of text")); };
    if (!found->is_array())
        throw notList();
    QStringList list;
    for (const Json& item : *found) {
        if (!item.is_string())
            throw notList();
        list.append(item.get<QString>());
    }
    return list;
}

// Returns nothing unless both the server address and the device id are present. A file holding
// only hc.roots, for example, still has those roots checked but yields no config.
std::optional<AgentConfig> parseConfig(const Json& object, const QString& path) {
    // Every key is checked, so a damaged file is reported even when it is not paired.
    const auto serverUrl = textAt(object, path, "hc.serverUrl");
    const auto deviceId = textAt(object, path, "hc.deviceId");
    AgentConfig config{
        .deviceName = textAt(object, path, "hc.deviceName").value_or(QString()),
        .workspaceName = textAt(object, path, "hc.workspaceName").value_or(QString()),
        .roots = listAt(object, path, "hc.roots"),
        .allowMobileData = flagAt(object, path, "hc.allowMobileData"),
        .paused = flagAt(object, path, "hc.paused"),
    };
    if (!serverUrl || !deviceId)
        return std::nullopt;
    config.serverUrl = *serverUrl;
    config.deviceId = *deviceId;
    return config;
}

// A missing file gives nothing, and one that exists but can't be opened throws.
std::optional<QString> readTokenFile(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        throw TokenStoreError(QStringLiteral("Could not read the device token file %1: %2")
                                  .arg(path, file.errorString()));
    }
    // Trimmed, so a trailing newline added by hand doesn't become part of the token.
    const QString token = QString::fromUtf8(file.readAll()).trimmed();
    // An empty file can't authenticate anyone; it is no token at all.
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

// ENOENT is accepted, because a token file that is already gone is the desired end state.
void removeTokenFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) != 0 && errno != ENOENT) {
        throw TokenStoreError(QStringLiteral("Could not delete the device token file %1: %2")
                                  .arg(path, systemError(errno)));
    }
}

enum class SecretAnswer { Done, NotFound, Unavailable };

struct SecretResult {
    SecretAnswer answer = SecretAnswer::Unavailable;
    QString text;
};

// Runs one secret-service job. A job that does not finish in time (a locked keyring waiting on
// a prompt, a service that never answers) counts as an unavailable service; it is left to end
// on its own and deletes itself then.
QCoro::Task<SecretResult> runSecretJob(QKeychain::Job* job, std::chrono::milliseconds timeout) {
    // The job deletes itself once it finishes, so this frame never owns it, not even when the
    // time-out leaves it running.
    job->setAutoDelete(true);
    SecretResult result;
    bool finished = false;
    QTimer timer;
    timer.setSingleShot(true);
    // The timer is the connection's context. Once this frame ends and the timer is destroyed, a
    // late finished signal no longer touches result or finished.
    QObject::connect(job, &QKeychain::Job::finished, &timer, [&](QKeychain::Job* done) {
        finished = true;
        switch (done->error()) {
            case QKeychain::NoError:
                result.answer = SecretAnswer::Done;
                // Only a read job has text to return; write and delete jobs leave it empty.
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
                    result.text = read->textData();
                }
                break;
            case QKeychain::EntryNotFound:
                result.answer = SecretAnswer::NotFound;
                break;
            default:
                result.answer = SecretAnswer::Unavailable;
                break;
        }
        // Restarting the timer with zero delay wakes the await on the next turn of the event loop
        // instead of after the full time-out.
        timer.start(0);
    });
    timer.start(timeout);
    job->start();
    co_await timer;
    // The time-out fired before the job reported back.
    if (!finished)
        result.answer = SecretAnswer::Unavailable;
    co_return result;
}

}  // namespace

// Both paths are fixed at construction from the environment as it is then.
ConfigStore::ConfigStore(ConfigStoreOptions options)
    : options_(std::move(options)),
      preferencesPath_(defaultPreferencesPath()),
      tokenFilePath_(defaultTokenFilePath()) {}

QString ConfigStore::defaultPreferencesPath() {
    return environmentOr("XDG_DATA_HOME", home() + QStringLiteral("/.local/share")) +
           QStringLiteral("/halcyra/preferences.json");
}

QString ConfigStore::defaultTokenFilePath() {
    return environmentOr("XDG_CONFIG_HOME", home() + QStringLiteral("/.config")) +
           QStringLiteral("/halcyra/device-token");
}

// Reading and parsing run off the event loop. A missing file reads as an empty object and so gives
// no config.
QCoro::Task<std::optional<AgentConfig>> ConfigStore::load() {
    const QString path = preferencesPath_;
    auto work = offLoop([path] { return parseConfig(readPreferences(path), path); });
    co_return co_await work;
}

QCoro::Task<> ConfigStore::save(AgentConfig config) {
    const QString path = preferencesPath_;
    // path and config are captured by value, so the work doesn't depend on this frame.
    auto work = offLoop([path, config] {
        // A file that can't be read is never replaced: it may hold the only copy of a pairing.
        Json object = readPreferences(path);
        object["hc.serverUrl"] = config.serverUrl;
        object["hc.deviceId"] = config.deviceId;
        object["hc.deviceName"] = config.deviceName;
        object["hc.workspaceName"] = config.workspaceName;
        // The roots list is replaced as a whole, not merged with the stored one.
        Json roots = Json::array();
        for (const QString& root : config.roots)
            roots.push_back(root);
        object["hc.roots"] = std::move(roots);
        object["hc.allowMobileData"] = config.allowMobileData;
        object["hc.paused"] = config.paused;
        writePreferences(path, object);
    });
    co_await work;
}

// Any secret-service outcome other than Done falls back to the token file: not found, error or
// time-out.
QCoro::Task<std::optional<QString>> ConfigStore::readToken() {
    auto* job = new QKeychain::ReadPasswordJob(options_.secretService);
    job->setKey(QString::fromLatin1(kTokenKey));
    const SecretResult secret = co_await runSecretJob(job, options_.secretServiceTimeout);
    if (secret.answer == SecretAnswer::Done)
        co_return secret.text;
    const QString path = tokenFilePath_;
    auto work = offLoop([path] { return readTokenFile(path); });
    co_return co_await work;
}

QCoro::Task<> ConfigStore::writeToken(QString token) {
    auto* job = new QKeychain::WritePasswordJob(options_.secretService);
    job->setKey(QString::fromLatin1(kTokenKey));
    job->setTextData(token);
    const SecretResult secret = co_await runSecretJob(job, options_.secretServiceTimeout);
    const QString path = tokenFilePath_;
    if (secret.answer == SecretAnswer::Done) {
        // A file left from an earlier pairing without a secret service would hold a stale token.
        auto work = offLoop([path] { removeTokenFile(path); });
        co_await work;
        co_return;
    }
    // When the secret service can't take the token, it goes to the private file instead.
    auto work = offLoop([path, token] { writePrivateFile(path, token); });
    co_await work;
}

// The outcome of the secret-service delete isn't checked; the file and the keys are removed either
// way.
QCoro::Task<> ConfigStore::clear() {
    auto* job = new QKeychain::DeletePasswordJob(options_.secretService);
    job->setKey(QString::fromLatin1(kTokenKey));
    co_await runSecretJob(job, options_.secretServiceTimeout);
    const QString tokenPath = tokenFilePath_;
    const QString path = preferencesPath_;
    auto work = offLoop([tokenPath, path] {
        removeTokenFile(tokenPath);
        // No preferences file means nothing to strip, and none is created.
        if (!QFile::exists(path))
            return;
        Json object = readPreferences(path);
        bool changed = false;
        for (const char* key : kConfigKeys)
            changed = object.erase(key) > 0 || changed;
        if (changed)
            writePreferences(path, object);
    });
    co_await work;
}

// Writes the token to a temporary file next to the target, flushes it and renames it over the
// target. A reader therefore sees the old token or the new one, never part of one.
void ConfigStore::writePrivateFile(const QString& file, const QString& token) {
    const QString folder = QFileInfo(file).path();
    if (!QDir().mkpath(folder)) {
        throw TokenStoreError(QStringLiteral("Could not create the folder %1").arg(folder));
    }
    const QByteArray nativeFolder = QFile::encodeName(folder);
    // The folder is restricted to its owner even when it already existed.
    if (::chmod(nativeFolder.constData(), 0700) != 0) {
        throw TokenStoreError(
            QStringLiteral("Could not restrict the folder %1: %2").arg(folder, systemError(errno)));
    }
    const QByteArray target = QFile::encodeName(file);
    const QByteArray temporary = target + ".tmp";
    const QString temporaryName = file + QStringLiteral(".tmp");
    // Each failure after the temporary file is created removes it, and the message names that
    // temporary file.
    const auto fail = [&](const QString& what, int error) {
        ::unlink(temporary.constData());
        return TokenStoreError(
            QStringLiteral("Could not %1 %2: %3").arg(what, temporaryName, systemError(error)));
    };

    // O_NOFOLLOW: a planted link must not redirect the token into another file.
    Descriptor fd(
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw fail(QStringLiteral("create"), errno);
    // A file left over from before may carry wider permissions than the creation mode.
    if (::fchmod(fd.get(), 0600) != 0)
        throw fail(QStringLiteral("restrict"), errno);
    const QByteArray bytes = token.toUtf8();
    qsizetype written = 0;
    // write may store fewer bytes than asked, so the loop resumes where it stopped. EINTR repeats
    // the same call.
    while (written < bytes.size()) {
        const ssize_t n =
            ::write(fd.get(), bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw fail(QStringLiteral("write"), errno);
        }
        written += n;
    }
    if (::fsync(fd.get()) != 0)
        throw fail(QStringLiteral("write"), errno);
    // release hands over the descriptor so it isn't closed a second time. close's own result is
    // checked because it can report a failed write.
    if (::close(fd.release()) != 0)
        throw fail(QStringLiteral("write"), errno);
    if (::rename(temporary.constData(), target.constData()) != 0) {
        throw fail(QStringLiteral("move into place"), errno);
    }
    // Syncing the folder makes the rename itself durable. If the folder can't be opened, that step
    // is skipped.
    Descriptor dir(::open(nativeFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

}  // namespace halcyra
