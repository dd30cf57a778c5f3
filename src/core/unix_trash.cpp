/*
 * Moves items into a freedesktop.org-style trash and brings them back. moveToTrash picks the trash
 * folder of the item's file system through trashesFor and mountOf. It claims a trash name by
 * creating the .trashinfo record exclusively, then moves the item there, deleting the record again
 * if the move fails. restore accepts a reported trash location only when it sits directly in a
 * files/ folder of the right trash; otherwise it searches the records for the newest deletion of
 * the path, puts that item back and removes its record. Records in per-mount trashes hold paths
 * relative to the mount's top, while the home trash holds full paths.
 */
#include "core/unix_trash.h"

#include "core/file_ops.h"
#include "core/paths.h"

#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace halcyra {

namespace {

// Avoids a doubled slash under the root: ("/", "a") gives "/a", while ("/x", "a") gives "/x/a".
QString joined(const QString& folder, const QString& name) {
    return folder == u"/" ? u'/' + name : folder + u'/' + name;
}

// Requires a separator after the prefix, so "/mnt/data2" is not counted as below "/mnt/data". The
// root holds every full path.
bool isBelowOrAt(const QString& path, const QString& folder) {
    if (path == folder)
        return true;
    if (folder == u"/")
        return path.startsWith(u'/');
    return path.startsWith(folder) && path.size() > folder.size() && path.at(folder.size()) == u'/';
}

// Drops the top and its slash: "/mnt/d/a/b" against "/mnt/d" gives "a/b", and against "/" gives
// "mnt/d/a/b".
QString relativeTo(const QString& path, const QString& top) {
    return path.mid(top == u"/" ? 1 : top.size() + 1);
}

// `files` is the trash's files/ folder and its info/ sibling is found through parentPath. A name
// counts as taken if either the item or its record exists. The counter starts at 2 and goes
// between stem and extension as splitExtension splits them. The result is only free at the moment
// of checking, which is why claimTrashName creates the record exclusively.
QString freeTrashNameNow(const QString& files, const QString& name) {
    const QString info = joined(parentPath(files), QStringLiteral("info"));
    const auto taken = [&](const QString& candidate) {
        return fileops::entryExists(joined(files, candidate)) ||
               fileops::entryExists(joined(info, candidate + QStringLiteral(".trashinfo")));
    };
    if (!taken(name))
        return joined(files, name);
    const auto [stem, extension] = splitExtension(name);
    for (qint64 n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1.%2%3").arg(stem).arg(n).arg(extension);
        if (!taken(candidate))
            return joined(files, candidate);
    }
}

// A per-mount trash folder is shared ground: use it only when it is a real folder of this user,
// never through a link another user could have planted.
void requireOwnFolder(const QString& folder, qint64 uid) {
    // lstat rather than stat, so a link is seen as itself and not as its target.
    struct stat info;
    if (::lstat(nativePath(folder).constData(), &info) != 0) {
        throw FileSystemError(QStringLiteral("Cannot use the trash folder %1").arg(folder), errno);
    }
    if (S_ISLNK(info.st_mode)) {
        throw UnsafeTrash(
            QStringLiteral("Cannot use the trash folder %1: it is a symbolic link").arg(folder));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw UnsafeTrash(
            QStringLiteral("Cannot use the trash folder %1: it is not a folder").arg(folder));
    }
    if (static_cast<qint64>(info.st_uid) != uid) {
        throw UnsafeTrash(
            QStringLiteral("Cannot use the trash folder %1: it belongs to another user")
                .arg(folder));
    }
}

// The path in files/ that the item will be moved to, and the path of its .trashinfo record in
// info/.
struct Claim {
    QString target;
    QString record;
};

// Prepares the trash folder and claims a trash name by creating its record exclusively, so that
// two programs trashing the same name at once get two names. The record is on disk before the
// item moves.
Claim claimTrashName(const QString& trash, bool perMount, qint64 uid, const QString& name,
                     const QString& formerPath) {
    // files/ and info/ sit side by side in the trash folder. freeTrashNameNow and restore rely on
    // this layout.
    const QString files = joined(trash, QStringLiteral("files"));
    const QString info = joined(trash, QStringLiteral("info"));
    // Only a per-mount trash is created here with mode 0700 and checked for ownership. An existing
    // folder (EEXIST) is accepted but must then pass requireOwnFolder. The home trash is used
    // without these checks.
    if (perMount) {
        if (::mkdir(nativePath(trash).constData(), 0700) != 0 && errno != EEXIST) {
            throw FileSystemError(QStringLiteral("Cannot create folder %1").arg(trash), errno);
        }
        requireOwnFolder(trash, uid);
    }
    fileops::makeFolders(files, 0700);
    fileops::makeFolders(info, 0700);
    // Checked again after makeFolders, since either folder may have existed before and been a link
    // or another user's.
    if (perMount) {
        requireOwnFolder(files, uid);
        requireOwnFolder(info, uid);
    }

    // Built once, so every retry writes the same former path and deletion time.
    const QByteArray record = trashInfoRecord(formerPath, QDateTime::currentDateTime());
    // O_EXCL makes open fail with EEXIST when another program claimed the same name between the
    // free-name check and this open. The loop then picks a fresh name, giving up after 100
    // collisions. O_NOFOLLOW refuses a link planted at the record path.
    for (int attempt = 0;; ++attempt) {
        const QString target = freeTrashNameNow(files, name);
        const QString recordPath =
            joined(info, lastComponent(target) + QStringLiteral(".trashinfo"));
        const QByteArray native = nativePath(recordPath);
        const int fd =
            ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100)
                continue;
            throw FileSystemError(QStringLiteral("Cannot write %1").arg(recordPath), errno);
        }
        // Loops over partial writes and restarts writes interrupted by a signal (EINTR).
        qsizetype written = 0;
        int error = 0;
        while (written < record.size()) {
            const ssize_t step = ::write(fd, record.constData() + written, record.size() - written);
            if (step < 0 && errno == EINTR)
                continue;
            if (step < 0) {
                error = errno;
                break;
            }
            written += step;
        }
        // fsync puts the record on disk before the item moves. A close error is kept only when
        // nothing failed before it.
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        // A record that was not fully written is unlinked, so no half record claims the name.
        if (error != 0) {
            ::unlink(native.constData());
            throw FileSystemError(QStringLiteral("Cannot write %1").arg(recordPath), error);
        }
        return {target, recordPath};
    }
}

// Returns -1 for any character that is not a hexadecimal digit, which percentDecode treats as
// malformed.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strict percent-decoding: a "%" not followed by two hexadecimal digits is malformed.
std::optional<QByteArray> percentDecode(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.append(text[i]);
            continue;
        }
        // A "%" with fewer than two characters after it fails. For example, "%4" at the end gives
        // nothing, while "%41" becomes "A".
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Any invalid UTF-8 sequence sets hasError, so the whole text is rejected instead of being decoded
// with replacement characters.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Where the record says its item came from, as a full path; nothing for a record that can't be
// read, together with its deletion date.
struct RecordFields {
    QString path;
    QString date;
};

// The first Path= and first DeletionDate= lines win, and a trailing CR is dropped for CRLF
// records. The path is percent-decoded and then UTF-8 decoded. A relative path is taken from
// `top`, the folder holding the trash. The result is normalized so it compares equal to the
// normalized path newestNow looks for. A missing date becomes an empty string.
std::optional<RecordFields> readRecord(const QString& recordPath, const QString& top) {
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<QString> text = strictUtf8(file.readAll());
    file.close();
    if (!text)
        return std::nullopt;
    std::optional<QString> pathValue;
    std::optional<QString> dateValue;
    for (QString line : text->split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (!pathValue && line.startsWith(u"Path="))
            pathValue = line.mid(5);
        if (!dateValue && line.startsWith(u"DeletionDate="))
            dateValue = line.mid(13);
    }
    if (!pathValue || pathValue->isEmpty())
        return std::nullopt;
    const std::optional<QByteArray> decodedBytes = percentDecode(pathValue->toUtf8());
    if (!decodedBytes)
        return std::nullopt;
    std::optional<QString> decoded = strictUtf8(*decodedBytes);
    if (!decoded)
        return std::nullopt;
    const QString full = decoded->startsWith(u'/') ? *decoded : joined(top, *decoded);
    return RecordFields{normalizeLexically(full), dateValue.value_or(QString())};
}

// Scans every record in each trash's info/ folder and keeps the matching one with the latest date
// whose item still exists in files/. A missing info/ folder is skipped. Returns nothing when no
// record matches.
std::optional<QString> newestNow(const QStringList& trashes, const QString& path) {
    const QString wanted = normalizeLexically(path);
    std::optional<QString> best;
    QString bestDate;
    for (const QString& trash : trashes) {
        const QString info = joined(trash, QStringLiteral("info"));
        struct stat folder;
        if (::stat(nativePath(info).constData(), &folder) != 0 || !S_ISDIR(folder.st_mode))
            continue;
        for (const QString& name : fileops::listFolder(info)) {
            if (!name.endsWith(u".trashinfo"))
                continue;
            const QString recordPath = joined(info, name);
            struct stat entry;
            // Only regular files count as records; a link named like a record is passed over.
            if (::lstat(nativePath(recordPath).constData(), &entry) != 0 ||
                !S_ISREG(entry.st_mode)) {
                continue;
            }
            // Another program's record that can't be read or decoded can't be of this path;
            // it must not keep every other item from coming back.
            const std::optional<RecordFields> record = readRecord(recordPath, parentPath(trash));
            if (!record || record->path != wanted)
                continue;
            // Dates compare as strings, which follows time order for the "yyyy-MM-ddTHH:mm:ss"
            // form trashInfoRecord writes. bestDate starts empty, so the first match always
            // passes. On equal dates, a later record replaces the earlier one.
            if (record->date < bestDate)
                continue;
            // Strips ".trashinfo" (10 characters, sizeof counting the terminating null) to get the
            // item's name in files/.
            const QString item = joined(joined(trash, QStringLiteral("files")),
                                        name.chopped(int(sizeof(".trashinfo") - 1)));
            if (fileops::entryExists(item)) {
                best = item;
                bestDate = record->date;
            }
        }
    }
    return best;
}

// The mounts table writes space, tab, newline and backslash as a backslash and three octal digits:
// "\040" becomes a space. A backslash not followed by three octal digits is kept as it is.
QByteArray decodeMountField(const QByteArray& field) {
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char c : digits)
                ok = ok && c >= '0' && c <= '7';
            if (ok) {
                out.append(static_cast<char>(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return out;
}

}  // namespace

// homeTrash is normalized so it compares equal to normalized paths in trashesFor and moveToTrash.
FreedesktopTrash::FreedesktopTrash(std::shared_ptr<const Sandbox> sandbox, QString homeTrash,
                                   MountSource mounts)
    : sandbox_(std::move(sandbox)),
      homeTrash_(normalizeLexically(homeTrash)),
      mounts_(std::move(mounts)) {}

QString FreedesktopTrash::defaultHomeTrash() {
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!dataHome.isEmpty() && dataHome.startsWith(u'/')) {
        return normalizeLexically(dataHome + QStringLiteral("/Trash"));
    }
    // An empty HOME falls back to the root, so a trash path is still formed.
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = QStringLiteral("/");
    return normalizeLexically(home + QStringLiteral("/.local/share/Trash"));
}

// The mount point is the second space-separated field. Lines with fewer fields, such as the empty
// line after the final newline, are skipped. decodeName converts the local 8-bit file name
// encoding.
QStringList FreedesktopTrash::parseMounts(const QByteArray& table) {
    QStringList mounts;
    for (const QByteArray& line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2)
            continue;
        mounts.append(QFile::decodeName(decodeMountField(fields[1])));
    }
    return mounts;
}

QStringList FreedesktopTrash::readMounts() {
    QFile file(QStringLiteral("/proc/self/mounts"));
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("/")};
    return parseMounts(file.readAll());
}

// The longest mount point holding the path wins, and "/" is the fallback, so a result always
// exists. With mounts "/" and "/home", "/home/u/a" gives "/home".
QString FreedesktopTrash::mountOf(const QString& path) const {
    QString best = QStringLiteral("/");
    for (const QString& mount : mounts_()) {
        if (isBelowOrAt(path, mount) && mount.size() > best.size())
            best = mount;
    }
    return best;
}

// A path on the home trash's file system uses the home trash. Anything else uses ".Trash-{uid}" at
// its mount's top: for uid 1000 on "/mnt/d", "/mnt/d/.Trash-1000".
QStringList FreedesktopTrash::trashesFor(const QString& path) const {
    const QString mount = mountOf(path);
    if (mount == mountOf(homeTrash_))
        return {homeTrash_};
    return {joined(mount, QStringLiteral(".Trash-%1").arg(currentUid()))};
}

// For a per-mount trash, the parent of the trash folder is the mount's top, so the recorded path
// is relative to it. The home trash records the full path. uid is only read on the per-mount
// branch, so -1 is never compared.
QCoro::Task<std::optional<QString>> FreedesktopTrash::moveToTrash(QString path) {
    const QString trash = trashesFor(path).first();
    const bool perMount = trash != homeTrash_;
    const QString formerPath = perMount ? relativeTo(path, parentPath(trash)) : path;
    const qint64 uid = perMount ? currentUid() : -1;
    const QString name = lastComponent(path);
    auto claiming = offLoop([=] { return claimTrashName(trash, perMount, uid, name, formerPath); });
    const Claim claim = co_await claiming;

    // The failure is held and handled after the catch block, because C++ forbids co_await inside a
    // handler and the record must be removed before rethrowing.
    std::exception_ptr failure;
    try {
        co_await moveEntity(path, claim.target);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // No record may stay behind without its item.
        auto removing =
            offLoop([record = claim.record] { ::unlink(nativePath(record).constData()); });
        co_await removing;
        std::rethrow_exception(failure);
    }
    co_return claim.target;
}

// `path` is resolved through the sandbox before any trash is searched, so the destination lies
// inside the roots.
QCoro::Task<QString> FreedesktopTrash::restore(QString path, std::optional<QString> trashedAs) {
    const QString destination = sandbox_->resolveChild(path);
    const QStringList trashes = trashesFor(destination);

    std::optional<QString> item;
    // A relative trashedAs becomes an empty candidate and is rejected. One that is in the trash
    // but no longer exists falls through to the record search.
    if (trashedAs) {
        const QString candidate =
            Sandbox::isFullPath(*trashedAs) ? normalizeLexically(*trashedAs) : QString();
        // Only an item of the trash itself: a path further down could pass through a trashed
        // link and fetch something from outside the roots.
        bool inTrash = false;
        for (const QString& trash : trashes) {
            if (!candidate.isEmpty() &&
                parentPath(candidate) == joined(trash, QStringLiteral("files")))
                inTrash = true;
        }
        if (!inTrash)
            throw SandboxViolation(QStringLiteral("Not in the trash: %1").arg(*trashedAs));
        if (fileops::entryExists(candidate))
            item = candidate;
    }
    if (!item)
        item = co_await newestFrom(trashes, destination);
    if (!item)
        throw NotInTrash(path);

    const QString restored = co_await putBack(*item, destination);
    // The item's grandparent is its trash folder, and the record lies in the info/ sibling under
    // the item's name plus ".trashinfo". ENOENT is tolerated, so a record that is already gone
    // does not fail a completed restore.
    const QString record = joined(joined(parentPath(parentPath(*item)), QStringLiteral("info")),
                                  lastComponent(*item) + QStringLiteral(".trashinfo"));
    auto removing = offLoop([record] {
        if (::unlink(nativePath(record).constData()) != 0 && errno != ENOENT) {
            throw FileSystemError(QStringLiteral("Cannot remove %1").arg(record), errno);
        }
    });
    co_await removing;
    co_return restored;
}

// Runs the blocking record scan through offLoop. trashes and path are captured by value.
QCoro::Task<std::optional<QString>> FreedesktopTrash::newestFrom(QStringList trashes,
                                                                 QString path) const {
    return offLoop([trashes, path] { return newestNow(trashes, path); });
}

std::shared_ptr<Trash> platformTrash(std::shared_ptr<const Sandbox> sandbox) {
    return std::make_shared<FreedesktopTrash>(std::move(sandbox),
                                              FreedesktopTrash::defaultHomeTrash());
}

// The process's user id is read once, when this function-local static is first initialized.
qint64 currentUid() {
    static const qint64 uid = static_cast<qint64>(::getuid());
    return uid;
}

QCoro::Task<QString> freeTrashName(QString folder, QString name) {
    return offLoop([folder, name] { return freeTrashNameNow(folder, name); });
}

// Keeps ASCII letters, digits and the listed punctuation. Every other UTF-8 byte becomes uppercase
// %XX: "a b" becomes "a%20b", and "é" becomes "%C3%A9". The byte != 0 test is needed because
// strchr would match the terminating null of kKept.
QByteArray encodeTrashPath(const QString& path) {
    static constexpr char kKept[] = "@!#$&'()*+,-./:;=?_~";
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : path.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                  (byte >= '0' && byte <= '9');
        if (alphanumeric || (byte != 0 && std::strchr(kKept, byte) != nullptr)) {
            out.append(c);
        } else {
            out.append('%').append(kHex[byte >> 4]).append(kHex[byte & 15]);
        }
    }
    return out;
}

// The deletion time is local time to the second with no zone, in a form whose string order matches
// time order; newestNow relies on this.
QByteArray trashInfoRecord(const QString& formerPath, const QDateTime& deletedAt) {
    return QByteArrayLiteral("[Trash Info]\nPath=") + encodeTrashPath(formerPath) +
           QByteArrayLiteral("\nDeletionDate=") +
           deletedAt.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).toUtf8() + '\n';
}

}  // namespace halcyra
