#include "core/indexer.h"

#include "core/paths.h"

#include <QFile>
#include <QFuture>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halcyra {

namespace {

constexpr int kSendAttempts = 5;

std::string toUtf8(const QString& text) {
    return text.toStdString();
}
QString fromBytes(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Lower case for comparisons with the (ASCII) skip names; non-ASCII names go through Unicode
// case mapping, where a few letters fold to ASCII ones.
std::string lowerName(std::string_view name) {
    if (!isAscii(name))
        return toUtf8(fromBytes(name).toLower());
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string_view lastComponentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The skip rule on a folder's path and an entry's name, both UTF-8; home is HOME normalised, or
// nothing when HOME is not set.
bool skipEntry(std::string_view folder, std::string_view name,
               const std::optional<std::string>& home) {
    static constexpr std::string_view kOwnPrefix = ".halcyra";
    if (name.substr(0, kOwnPrefix.size()) == kOwnPrefix)
        return true;

    static const std::unordered_set<std::string> kSkippedNames = {
        // System-volume folders.
        "$recycle.bin", "system volume information", "lost+found", ".trash", ".trashes",
        ".spotlight-v100", ".fseventsd", ".documentrevisions-v100", ".temporaryitems",
        // Desktop clutter.
        "desktop.ini", "thumbs.db", "ehthumbs.db", ".ds_store"};
    const std::string lower = lowerName(name);
    if (kSkippedNames.count(lower) != 0)
        return true;
    if (lower.rfind(".trash-", 0) == 0)
        return true;

    if (folder == "/" && isUnixSystemPath(QStringLiteral("/") + fromBytes(name)))
        return true;

    if (!home)
        return false;
    static const std::unordered_set<std::string> kHomeNames = {"library", ".cache", ".local",
                                                               ".config", ".var",   "snap"};
    return folder == *home && kHomeNames.count(lower) != 0;
}

// HOME as the skip rule compares it; an empty or relative HOME names no folder of the walk.
std::optional<std::string> homeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.startsWith(u'/'))
        return std::nullopt;
    return toUtf8(normalizeLexically(home));
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string formatIsoUtc(std::int64_t seconds, std::int64_t nanoseconds) {
    // Whole milliseconds, rounded towards the past also before 1970.
    std::int64_t millis = seconds * 1000 + nanoseconds / 1'000'000;
    if (nanoseconds < 0 && nanoseconds % 1'000'000 != 0)
        --millis;
    std::int64_t days = millis / 86'400'000;
    std::int64_t inDay = millis % 86'400'000;
    if (inDay < 0) {
        inDay += 86'400'000;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    if (year < 0 || year > 9999) {
        char text[48];
        const int length = std::snprintf(
            text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
            static_cast<long long>(year), month, day, static_cast<long long>(inDay / 3'600'000),
            static_cast<long long>(inDay / 60'000 % 60), static_cast<long long>(inDay / 1000 % 60),
            static_cast<long long>(inDay % 1000));
        return std::string(text, static_cast<std::size_t>(length));
    }
    // The common case without printf: this runs once for every file of a walk.
    std::string text = "0000-00-00T00:00:00.000Z";
    const auto put = [&text](std::size_t end, std::int64_t value, int digits) {
        for (int i = 1; i <= digits; ++i, value /= 10)
            text[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(4, year, 4);
    put(7, month, 2);
    put(10, day, 2);
    put(13, inDay / 3'600'000, 2);
    put(16, inDay / 60'000 % 60, 2);
    put(19, inDay / 1000 % 60, 2);
    put(23, inDay % 1000, 3);
    return text;
}

// The extension of a file name: what follows its last ".", unless that "." opens the name
// (".bashrc") or ends it.
std::string_view extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return name.substr(dot + 1);
}

std::optional<std::string> mimeTypeForExtension(std::string_view extension) {
    if (extension.empty())
        return std::nullopt;
    static const QMimeDatabase database;  // thread-safe: it locks its own state
    const QString suffix = fromBytes(extension);
    // A neutral stem, so that only "*.ext" patterns can match and never a whole file name.
    const QString probe = QStringLiteral("_.") + suffix;
    const QString pattern = QStringLiteral("*.") + suffix;
    const auto matchesByExtension = [&](const QMimeType& type) {
        return type.globPatterns().contains(pattern, Qt::CaseInsensitive);
    };
    const QMimeType best = database.mimeTypeForFile(probe, QMimeDatabase::MatchExtension);
    if (!best.isDefault() && matchesByExtension(best))
        return toUtf8(best.name());
    for (const QMimeType& type : database.mimeTypesForFileName(probe)) {
        if (matchesByExtension(type))
            return toUtf8(type.name());
    }
    return std::nullopt;
}

// Appends text as a JSON string. Names on disk need not be valid UTF-8: invalid bytes become
// U+FFFD, as everywhere else on the wire.
void appendJsonString(std::string& out, std::string_view text) {
    std::string repaired;
    if (!isAscii(text)) {
        repaired = toUtf8(fromBytes(text));
        text = repaired;
    }
    out.push_back('"');
    std::size_t plain = 0;  // start of the run of characters that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
            }
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

// What every record of a walk is built with. Used by one thread at a time.
struct RecordMaker {
    std::unordered_set<std::string> roots;  // the sandbox's roots, UTF-8
    std::unordered_map<std::string, std::optional<std::string>> mimeCache;

    explicit RecordMaker(const Sandbox& sandbox) {
        for (const QString& root : sandbox.roots())
            roots.insert(toUtf8(root));
    }

    const std::optional<std::string>& mimeType(std::string_view name) {
        static const std::optional<std::string> none;
        const std::string_view extension = extensionOf(name);
        if (extension.empty())
            return none;
        std::string key(extension);
        auto found = mimeCache.find(key);
        if (found == mimeCache.end()) {
            found = mimeCache.emplace(std::move(key), mimeTypeForExtension(extension)).first;
        }
        return found->second;
    }

    // The record as JSON text, written on the walking thread so that the event loop only joins
    // texts into a batch. details is null when they could not be read.
    std::string make(const std::string& path, bool isFolder, const struct stat* details) {
        std::string out;
        out.reserve(2 * path.size() + 160);
        out += "{\"path\":";
        appendJsonString(out, path);
        if (roots.count(path) != 0) {
            out += ",\"parentPath\":null,\"name\":";
            appendJsonString(out, toUtf8(rootName(path)));
        } else {
            const std::string_view name = lastComponentOf(path);
            out += ",\"parentPath\":";
            appendJsonString(out, parentOf(path));
            out += ",\"name\":";
            appendJsonString(out, name.empty() ? std::string_view(path) : name);
        }
        out += isFolder ? ",\"isFolder\":true" : ",\"isFolder\":false";
        out += ",\"sizeBytes\":";
        out += std::to_string(isFolder || details == nullptr ? std::int64_t{0}
                                                             : std::int64_t{details->st_size});
        out += ",\"mimeType\":";
        const std::optional<std::string>* type =
            isFolder ? nullptr : &mimeType(lastComponentOf(path));
        if (type != nullptr && type->has_value()) {
            appendJsonString(out, **type);
        } else {
            out += "null";
        }
        if (details != nullptr) {
            out += ",\"modifiedAt\":\"";
            out += formatIsoUtc(details->st_mtim.tv_sec, details->st_mtim.tv_nsec);
            out += '"';
        }
        out += '}';
        return out;
    }

    static QString rootName(const std::string& path) {
        static const QRegularExpression removableVolume(
            QStringLiteral("^/storage/[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}$"));
        const QString text = fromBytes(path);
        if (text == u"/storage/emulated/0")
            return QStringLiteral("Internal storage");
        const QString last = lastComponent(text);
        if (removableVolume.match(text).hasMatch()) {
            return QStringLiteral("SD card or USB drive (%1)").arg(last);
        }
        return last.isEmpty() ? text : last;
    }
};

// One walk's listing state. It moves between the event loop and the thread pool, one hop at a
// time, so only one thread touches it at any moment; the loop reads a hop's output after the hop's
// future has finished.
struct Walk {
    Walk(const Sandbox& sandbox, std::string start, bool recursive, std::int64_t maxEntries)
        : maker(sandbox),
          home(homeFolder()),
          start(std::move(start)),
          recursive(recursive),
          maxEntries(maxEntries) {}
    ~Walk() { closeFolder(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    RecordMaker maker;
    const std::optional<std::string> home;
    const std::string start;
    const bool recursive;
    const std::int64_t maxEntries;

    bool started = false;
    bool finished = false;
    std::int64_t made = 0;
    std::vector<std::string> stack;  // folders still to list (paths in the file system's bytes)
    DIR* folder = nullptr;           // the folder being listed, open across hops
    std::string folderPath;

    // A hop's output: records, and the folders completed after the first `after` of them.
    struct Completion {
        std::size_t after;
        std::string path;
    };
    std::vector<std::string> records;  // JSON texts
    std::vector<Completion> completed;
    std::exception_ptr error;

    void closeFolder() {
        if (folder != nullptr)
            closedir(folder);
        folder = nullptr;
    }

    void add(const std::string& path, bool isFolder, const struct stat* details) {
        records.push_back(maker.make(path, isFolder, details));
        ++made;
    }

    // Lists on until the walk ends or the output holds recordBudget records or folderBudget
    // completed folders.
    void hop(std::size_t recordBudget, std::size_t folderBudget) {
        records.clear();
        completed.clear();
        error = nullptr;
        try {
            if (!started)
                begin();
            while (!finished && records.size() < recordBudget && completed.size() < folderBudget) {
                step();
            }
        } catch (...) {
            error = std::current_exception();
        }
    }

    void begin() {
        started = true;
        struct stat details {};
        if (::stat(start.c_str(), &details) != 0) {
            finished = true;  // nothing there (or nothing that may be looked at): no records
            return;
        }
        const bool isFolder = S_ISDIR(details.st_mode);
        add(start, isFolder, &details);
        if (isFolder)
            stack.push_back(start);
    }

    // One listed entry, or the opening or end of one folder.
    void step() {
        if (made >= maxEntries) {
            closeFolder();  // the folder being listed stays incomplete
            finished = true;
            return;
        }
        if (folder == nullptr) {
            if (stack.empty()) {
                finished = true;
                return;
            }
            folderPath = std::move(stack.back());
            stack.pop_back();
            // A folder that cannot be opened is skipped; its record came from its parent.
            folder = opendir(folderPath.c_str());
            return;
        }
        errno = 0;
        const dirent* entry = readdir(folder);
        if (entry == nullptr) {
            if (errno == 0)
                completed.push_back({records.size(), std::move(folderPath)});
            closeFolder();  // a listing broken off by an error leaves the folder incomplete
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            return;
        const unsigned char type = entry->d_type;
        if (type == DT_LNK)
            return;
        const bool typeKnown = type != DT_UNKNOWN;
        if (typeKnown && skipEntry(folderPath, name, home))
            return;

        std::string path;
        path.reserve(folderPath.size() + 1 + name.size());
        path.append(folderPath);
        if (folderPath != "/")
            path.push_back('/');
        path.append(name);

        // Without following links: one swapped in since the listing is still never followed.
        struct stat details {};
        if (fstatat(dirfd(folder), entry->d_name, &details, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!typeKnown && skipEntry(folderPath, name, home))
                return;
            add(std::move(path), type == DT_DIR, nullptr);
            return;
        }
        if (S_ISLNK(details.st_mode))
            return;
        if (!typeKnown && skipEntry(folderPath, name, home))
            return;
        const bool isFolder = S_ISDIR(details.st_mode);
        if (isFolder && recursive)
            stack.push_back(path);
        add(std::move(path), isFolder, &details);
    }
};

bool retryable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UnauthorizedException&) {
        return false;
    } catch (const ApiException& e) {
        return e.statusCode() >= 500 || e.statusCode() == 429;
    } catch (const ClientClosed&) {
        return false;  // the client was shut down for good: trying again cannot help
    } catch (const AgentError&) {
        return true;  // connection failures, time-outs, odd answers
    } catch (...) {
        return false;  // a fault of this program, not of the connection
    }
}

// Waiting records, joined into the JSON array that goes on the wire.
class EncodedBatch {
public:
    void add(const std::string& record) {
        text_ += count_ == 0 ? '[' : ',';
        text_.append(record.data(), static_cast<qsizetype>(record.size()));
        ++count_;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    QByteArray take() {
        QByteArray array = count_ == 0 ? QByteArray("[]") : std::exchange(text_, {}) + ']';
        count_ = 0;
        return array;
    }

private:
    QByteArray text_;
    std::size_t count_ = 0;
};

// One batch to the server, tried up to five times with waits of 1, 2, 4 and 8 times retryDelay.
// Gives the number of records it carried.
QCoro::Task<std::int64_t> send(std::shared_ptr<AgentApi> api, QByteArray entries,
                               std::int64_t count, QString scanId, QStringList completedDirs,
                               std::chrono::milliseconds retryDelay) {
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_await api->indexEncoded(entries, {}, scanId, completedDirs);
            co_return count;
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt + 1 == kSendAttempts || !retryable(failure))
            std::rethrow_exception(failure);
        co_await QCoro::sleepFor(retryDelay * (1 << attempt));
    }
}

QFuture<void> launchHop(const std::shared_ptr<Walk>& walk, std::size_t recordBudget,
                        std::size_t folderBudget) {
    return QtConcurrent::run(
        [walk, recordBudget, folderBudget] { walk->hop(recordBudget, folderBudget); });
}

QCoro::Task<std::int64_t> runWalk(std::shared_ptr<AgentApi> api, std::shared_ptr<Walk> walk,
                                  IndexerSettings settings,
                                  std::function<void(std::int64_t)> onProgress) {
    const QString scanId = newScanId();
    const auto batchSize = static_cast<std::size_t>(std::max(settings.batchSize, 1));

    EncodedBatch waitingRecords;
    QStringList waitingFolders;
    std::optional<QCoro::Task<std::int64_t>> inFlight;
    std::int64_t sent = 0;

    // The previous request must have succeeded before the next goes out.
    const auto settle = [&](std::int64_t carried) {
        sent += carried;
        if (carried > 0 && onProgress)
            onProgress(sent);
    };

    QFuture<void> hop = launchHop(walk, batchSize, batchSize);
    for (;;) {
        co_await hop;
        if (walk->error)
            std::rethrow_exception(walk->error);

        // Take the hop's output, so that the next hop can start before this one is handled.
        const std::vector<std::string> records = std::exchange(walk->records, {});
        const std::vector<Walk::Completion> completed = std::exchange(walk->completed, {});
        const bool done = walk->finished;
        const std::size_t recordCount = waitingRecords.size() + records.size();
        const std::size_t folderCount =
            static_cast<std::size_t>(waitingFolders.size()) + completed.size();
        const bool sending = done || recordCount >= batchSize || folderCount >= batchSize;

        if (sending && inFlight) {
            settle(co_await *inFlight);
            inFlight.reset();
        }
        // The walk lists on while this batch is joined and sent: never more than one batch
        // ahead of the request in flight. A hop stops where the batch is full, so no batch
        // grows past batchSize.
        if (!done) {
            hop = sending ? launchHop(walk, batchSize, batchSize)
                          : launchHop(walk, batchSize - recordCount, batchSize - folderCount);
        }

        auto completion = completed.begin();
        for (std::size_t i = 0; i <= records.size(); ++i) {
            for (; completion != completed.end() && completion->after == i; ++completion) {
                waitingFolders.append(fromBytes(completion->path));
            }
            if (i < records.size())
                waitingRecords.add(records[i]);
        }

        if (sending && (!waitingRecords.empty() || !waitingFolders.isEmpty())) {
            const auto count = static_cast<std::int64_t>(waitingRecords.size());
            inFlight.emplace(send(api, waitingRecords.take(), count, scanId,
                                  std::exchange(waitingFolders, {}), settings.retryDelay));
        }
        if (done)
            break;
    }
    if (inFlight)
        settle(co_await *inFlight);
    co_return walk->made;
}

}  // namespace

Indexer::Indexer(std::shared_ptr<AgentApi> api, std::shared_ptr<const Sandbox> sandbox,
                 IndexerSettings settings)
    : api_(std::move(api)), sandbox_(std::move(sandbox)), settings_(settings) {}

QCoro::Task<std::int64_t> Indexer::indexPath(QString path, bool recursive,
                                             std::function<void(std::int64_t)> onProgress) {
    // The walk owns copies of everything it uses, so it outlives a dropped indexer safely.
    auto walk = std::make_shared<Walk>(*sandbox_, nativePath(path).toStdString(), recursive,
                                       settings_.maxEntries);
    return runWalk(api_, std::move(walk), settings_, std::move(onProgress));
}

Json Indexer::entryFor(const QString& path, const struct stat& details,
                       std::optional<bool> isDirectory) const {
    RecordMaker maker(*sandbox_);
    const std::string record = isDirectory
                                   ? maker.make(toUtf8(path), *isDirectory, nullptr)
                                   : maker.make(toUtf8(path), S_ISDIR(details.st_mode), &details);
    return Json::parse(record);
}

bool skipPath(const QString& path) {
    const std::string bytes = toUtf8(path);
    return skipEntry(parentOf(bytes), lastComponentOf(bytes), homeFolder());
}

QString newScanId(std::chrono::system_clock::time_point now) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    unsigned char random[4];
    std::size_t filled = 0;
    while (filled < sizeof random) {
        const ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw AgentError(QStringLiteral("No secure random numbers: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        filled += static_cast<std::size_t>(got);
    }
    // Each byte gives two hexadecimal digits, each drawn uniformly on its own.
    char hex[9];
    for (int i = 0; i < 4; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
    return QStringLiteral("%1-%2")
        .arg(static_cast<qlonglong>(micros), 20, 10, QLatin1Char('0'))
        .arg(QLatin1String(hex, 8));
}

std::optional<QString> mimeTypeForName(const QString& name) {
    const std::string bytes = toUtf8(name);
    const auto type = mimeTypeForExtension(extensionOf(bytes));
    if (!type)
        return std::nullopt;
    return fromBytes(*type);
}

QString isoUtcMillis(std::int64_t secondsSinceEpoch, std::int64_t nanoseconds) {
    return fromBytes(formatIsoUtc(secondsSinceEpoch, nanoseconds));
}

}  // namespace halcyra
