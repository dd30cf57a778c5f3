/*
 * Moves and copies files and folders with POSIX calls. A move first tries a rename that never
 * replaces; only across file systems does it fall back to copying the surveyed tree, restoring
 * folder modes and times, flushing the destination and then unlinking sources that still match
 * what was copied. Each regular file is copied to a random hidden name beside its target and
 * renamed into place. freePath and putBack pick a free "name (n).ext" and retry when another
 * program takes it first. The Task-returning functions at the end run each operation through
 * offLoop with arguments captured by value.
 */
#include "core/file_ops.h"

#include "core/descriptor.h"

#include "core/paths.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace halcyra {

// Keeps the error number so callers such as putBack can test it with error(); the message is the
// caller's text, a colon and the platform's description of that number.
FileSystemError::FileSystemError(const QString& what, int error)
    : AgentError(what + QStringLiteral(": ") +
                 QString::fromStdString(std::generic_category().message(error))),
      error_(error) {}

// A dot at position 0 or none at all means no extension: ".bashrc" gives {".bashrc", ""},
// "a.tar.gz" gives {"a.tar", ".gz"}, "notes" gives {"notes", ""}.
std::pair<QString, QString> splitExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

namespace {

// The most bytes asked of one copy_file_range or sendfile call (8 MiB).
constexpr size_t kChunk = 8 * 1024 * 1024;

// Avoids a double slash under the root: "/" and "x" give "/x", "/a" and "x" give "/a/x".
QString joined(const QString& folder, const QString& name) {
    return folder == u"/" ? u'/' + name : folder + u'/' + name;
}

// Closes the listing on every exit from listFolder, including a throw from readdir's error path.
class DirectoryHandle {
public:
    explicit DirectoryHandle(DIR* dir) : dir_(dir) {}
    ~DirectoryHandle() {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

}  // namespace

// Read in one go so that no listing stays open during a recursion.
QStringList fileops::listFolder(const QString& folder) {
    DirectoryHandle dir(::opendir(nativePath(folder).constData()));
    if (dir.get() == nullptr) {
        throw FileSystemError(QStringLiteral("Cannot list %1").arg(folder), errno);
    }
    QStringList names;
    for (;;) {
        // readdir returns null both at the end and on failure; only a changed errno tells them
        // apart, so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw FileSystemError(QStringLiteral("Cannot list %1").arg(folder), errno);
            }
            break;
        }
        const QString name = QFile::decodeName(entry->d_name);
        if (name == u"." || name == u"..")
            continue;
        names.append(name);
    }
    return names;
}

namespace {

// rename() that never replaces what is at `to`; 0 or the error number.
int renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    // EEXIST, EXDEV, EACCES and the like go back unchanged; only "not supported here" answers fall
    // through to the check below.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    // A file system that can't promise "no replace" (or a folder moved into itself, which the
    // plain rename refuses again): check, then rename.
    struct stat info;
    if (::lstat(to.constData(), &info) == 0)
        return EEXIST;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

// Copies the contents with the kernel's own copy facilities (no trip through user space);
// plain reads and writes only where neither is supported.
void copyContents(int in, int out, const QString& source) {
    // Each faster method is dropped only when it fails before any byte was copied (total is 0);
    // once data has moved, the same error is thrown instead, because switching method mid-file
    // could repeat or skip bytes.
    bool rangeCopy = true;
    bool sendFile = true;
    qint64 total = 0;
    std::vector<char> buffer;
    for (;;) {
        ssize_t count;
        if (rangeCopy) {
            count = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            if (count < 0 && total == 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                 errno == EBADF)) {
                rangeCopy = false;
                continue;
            }
        } else if (sendFile) {
            count = ::sendfile(out, in, nullptr, kChunk);
            if (count < 0 && total == 0 && (errno == EINVAL || errno == ENOSYS)) {
                sendFile = false;
                continue;
            }
        } else {
            if (buffer.empty())
                buffer.resize(256 * 1024);
            count = ::read(in, buffer.data(), buffer.size());
            // Writes until the whole block is out, retrying short and interrupted writes; a read
            // of 0 or less skips the loop and is judged below.
            for (ssize_t written = 0; count > 0 && written < count;) {
                const ssize_t step = ::write(out, buffer.data() + written, count - written);
                if (step < 0 && errno == EINTR)
                    continue;
                if (step < 0)
                    throw FileSystemError(QStringLiteral("Cannot copy %1").arg(source), errno);
                written += step;
            }
        }
        // Shared by all three methods: an interrupted call is retried, any other failure is
        // thrown, and 0 bytes means the end of the source.
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError(QStringLiteral("Cannot copy %1").arg(source), errno);
        }
        if (count == 0)
            return;
        total += count;
    }
}

enum class Replace { No, Yes };
enum class Keep { Contents, ModeAndTimes };

// Copies one regular file. The copy is written under a protected temporary name beside `to`
// and renamed into place when complete, so `to` never holds a partial file. Returns the
// source's details as they were when it was copied.
struct stat copyFile(const QString& from, const QString& to, Replace replace, Keep keep) {
    Descriptor in(::open(nativePath(from).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0)
        throw FileSystemError(QStringLiteral("Cannot read %1").arg(from), errno);
    struct stat info;
    if (::fstat(in.get(), &info) != 0) {
        throw FileSystemError(QStringLiteral("Cannot read %1").arg(from), errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw FileSystemError(QStringLiteral("Cannot copy %1").arg(from), EINVAL);
    }

    const QString folder = parentPath(to);
    QByteArray temporary;
    int created = -1;
    // Up to 101 name clashes are retried with a new random name; any other open failure is thrown
    // at once. The source's permission bits are passed, so the process umask still narrows them
    // here.
    for (int attempt = 0; created < 0; ++attempt) {
        temporary = nativePath(joined(
            folder, QStringLiteral(".halcyra-copy-%1")
                        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))));
        created = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         info.st_mode & 0777);
        if (created < 0 && (errno != EEXIST || attempt > 100)) {
            throw FileSystemError(QStringLiteral("Cannot create a file in %1").arg(folder), errno);
        }
    }
    Descriptor out(created);
    try {
        copyContents(in.get(), out.get(), from);
        // Only moves ask for this: fchmod reapplies the bits without the umask, and futimens
        // restores access and modification times. Keep::Contents leaves the copy with fresh times.
        if (keep == Keep::ModeAndTimes) {
            const timespec times[2] = {info.st_atim, info.st_mtim};
            if (::fchmod(out.get(), info.st_mode & 0777) != 0 ||
                ::futimens(out.get(), times) != 0) {
                throw FileSystemError(QStringLiteral("Cannot copy %1").arg(from), errno);
            }
        }
        // The result of close is checked so that a delayed write error stops the rename and the
        // half-written temporary is removed.
        if (out.close() != 0)
            throw FileSystemError(QStringLiteral("Cannot copy %1").arg(from), errno);
        const QByteArray target = nativePath(to);
        // Replace::Yes lets rename swap out an existing target in one step; Replace::No refuses
        // any existing target with EEXIST.
        const int error =
            replace == Replace::Yes
                ? (::rename(temporary.constData(), target.constData()) == 0 ? 0 : errno)
                : renameNoReplace(temporary, target);
        if (error != 0)
            throw FileSystemError(QStringLiteral("Cannot copy %1 to %2").arg(from, to), error);
    } catch (...) {
        ::unlink(temporary.constData());
        // Any failure after the temporary exists removes it before the exception goes on; out's
        // destructor closes it if still open.
        throw;
    }
    // The fstat taken before copying is returned so moveAcross can later check that the source has
    // not changed since.
    return info;
}

struct Entry {
    QString source;
    QString target;
    struct stat info;
};

// Everything below `from` (itself first, parents before children), refusing what can't be
// carried to another file system.
void survey(const QString& root, const QString& from, const QString& to, std::vector<Entry>& out) {
    Entry entry{from, to, {}};
    // lstat records a link as a link, so its target is never followed or copied.
    if (::lstat(nativePath(from).constData(), &entry.info) != 0) {
        throw FileSystemError(QStringLiteral("Cannot read %1").arg(from), errno);
    }
    const mode_t kind = entry.info.st_mode & S_IFMT;
    if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) {
        throw CannotCarry(QStringLiteral("Cannot move %1 to another file system: %2 is a pipe, "
                                         "socket or device, which can't be carried over")
                              .arg(root, from));
    }
    out.push_back(entry);
    // Regular files and links end the recursion; only folders are listed.
    if (kind != S_IFDIR)
        return;
    for (const QString& name : fileops::listFolder(from)) {
        survey(root, joined(from, name), joined(to, name), out);
    }
}

// Device, inode, size and modification time to the nanosecond must all match; mode and ownership
// changes are not compared.
bool sameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A move between file systems: copy everything, make it durable, then remove exactly what was
// copied, so that no entry leaves the source before it is safe at the destination.
void moveAcross(const QString& from, const QString& to) {
    struct stat existing;
    // Anything already at the destination, even a dangling link, stops the move before a single
    // entry is created.
    if (::lstat(nativePath(to).constData(), &existing) == 0) {
        throw FileSystemError(QStringLiteral("Cannot move %1 to %2").arg(from, to), EEXIST);
    }
    std::vector<Entry> entries;
    // The whole tree is surveyed before writing, so a pipe, socket or device anywhere refuses the
    // move before anything exists at the destination.
    survey(from, from, to, entries);

    for (Entry& entry : entries) {
        const QByteArray target = nativePath(entry.target);
        switch (entry.info.st_mode & S_IFMT) {
            case S_IFDIR:
                // Owner access until its contents are in; its own mode and times come after.
                if (::mkdir(target.constData(), 0700) != 0) {
                    throw FileSystemError(
                        QStringLiteral("Cannot create folder %1").arg(entry.target), errno);
                }
                break;
            case S_IFREG:
                // The survey's lstat is replaced by the state copyFile actually read, so the
                // removal check compares with what was copied.
                entry.info = copyFile(entry.source, entry.target, Replace::No, Keep::ModeAndTimes);
                break;
            case S_IFLNK: {
                // One byte more than the link's recorded length, so a result that fills the buffer
                // shows the link grew and is rejected; a recorded length of 0 gets 4096 bytes.
                QByteArray link(entry.info.st_size > 0 ? entry.info.st_size + 1 : 4096, '\0');
                const ssize_t length =
                    ::readlink(nativePath(entry.source).constData(), link.data(), link.size());
                if (length < 0 || length >= link.size()) {
                    throw FileSystemError(QStringLiteral("Cannot read link %1").arg(entry.source),
                                          length < 0 ? errno : ENAMETOOLONG);
                }
                link.truncate(length);
                if (::symlink(link.constData(), target.constData()) != 0) {
                    throw FileSystemError(QStringLiteral("Cannot create link %1").arg(entry.target),
                                          errno);
                }
                const timespec times[2] = {entry.info.st_atim, entry.info.st_mtim};
                ::utimensat(AT_FDCWD, target.constData(), times, AT_SYMLINK_NOFOLLOW);
                break;
            }
        }
    }
    // Deepest folders first, so a parent's restored mode, perhaps without search permission, is
    // set only after everything below it is done. The mask 07777 also restores setuid, setgid and
    // sticky bits.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!S_ISDIR(it->info.st_mode))
            continue;
        const QByteArray target = nativePath(it->target);
        const timespec times[2] = {it->info.st_atim, it->info.st_mtim};
        if (::chmod(target.constData(), it->info.st_mode & 07777) != 0 ||
            ::utimensat(AT_FDCWD, target.constData(), times, 0) != 0) {
            throw FileSystemError(QStringLiteral("Cannot copy %1").arg(it->source), errno);
        }
    }

    {
        // syncfs flushes the whole file system holding the destination's parent, so every copy is
        // on disk before any source is removed.
        Descriptor destination(
            ::open(nativePath(parentPath(to)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (destination.get() < 0 || ::syncfs(destination.get()) != 0) {
            throw FileSystemError(QStringLiteral("Cannot flush %1").arg(to), errno);
        }
    }

    // Children before their folders; a folder that gained entries meanwhile stays.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const QByteArray source = nativePath(it->source);
        if (S_ISDIR(it->info.st_mode)) {
            // rmdir fails on a folder that gained entries, which ends the move with an error; that
            // folder and its parents stay in the source.
            if (::rmdir(source.constData()) != 0) {
                throw FileSystemError(QStringLiteral("Cannot remove %1").arg(it->source), errno);
            }
            continue;
        }
        struct stat now;
        if (::lstat(source.constData(), &now) != 0) {
            throw FileSystemError(QStringLiteral("Cannot remove %1").arg(it->source), errno);
        }
        // A file changed since it was copied is left in place and ends the move; entries already
        // removed stay removed and the copy stays at the destination.
        if (!sameEntry(now, it->info)) {
            throw AgentError(
                QStringLiteral("Cannot remove %1: it changed while it was being moved; the "
                               "copy at %2 holds the earlier version")
                    .arg(it->source, it->target));
        }
        if (::unlink(source.constData()) != 0) {
            throw FileSystemError(QStringLiteral("Cannot remove %1").arg(it->source), errno);
        }
    }
}

}  // namespace

namespace fileops {

bool entryExists(const QString& path) {
    struct stat info;
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

// Creates missing parents only when mkdir reports ENOENT, then retries once. With only /a present,
// "/a/b/c" fails, "/a/b" is created by the recursion, and "/a/b/c" succeeds. An existing folder,
// or a link that stat follows to a folder, counts as success; any other existing entry gives
// ENOTDIR.
void makeFolders(const QString& path, unsigned mode) {
    const QByteArray native = nativePath(path);
    if (::mkdir(native.constData(), mode) == 0)
        return;
    int error = errno;
    if (error == ENOENT && path != u"/") {
        makeFolders(parentPath(path), mode);
        if (::mkdir(native.constData(), mode) == 0)
            return;
        error = errno;
    }
    if (error == EEXIST) {
        struct stat info;
        if (::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            return;
        error = ENOTDIR;
    }
    throw FileSystemError(QStringLiteral("Cannot create folder %1").arg(path), error);
}

void move(const QString& from, const QString& to) {
    const QByteArray source = nativePath(from);
    struct stat info;
    // A missing or unreadable source is reported as a failed move before any rename is tried.
    if (::lstat(source.constData(), &info) != 0) {
        throw FileSystemError(QStringLiteral("Cannot move %1").arg(from), errno);
    }
    const int error = renameNoReplace(source, nativePath(to));
    if (error == 0)
        return;
    // Only another file system calls for a copy. Any other refusal (a permission, a folder
    // moved into itself, a taken destination) would turn a copy into a duplicate or a merge.
    if (error != EXDEV) {
        throw FileSystemError(QStringLiteral("Cannot move %1 to %2").arg(from, to), error);
    }
    moveAcross(from, to);
}

// A missing source copies nothing and returns quietly. Folders merge into an existing destination,
// regular files replace what is there, and links, pipes and devices are skipped.
void copy(const QString& from, const QString& to) {
    struct stat info;
    if (::lstat(nativePath(from).constData(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        throw FileSystemError(QStringLiteral("Cannot copy %1").arg(from), errno);
    }
    if (S_ISDIR(info.st_mode)) {
        makeFolders(to);
        for (const QString& name : listFolder(from))
            copy(joined(from, name), joined(to, name));
    } else if (S_ISREG(info.st_mode)) {
        copyFile(from, to, Replace::Yes, Keep::Contents);
    }
}

// The name is checked, not reserved: with "/d/report.pdf" taken, "/d/report (1).pdf", then "(2)"
// and so on, is tried until one is free; ".bashrc" becomes ".bashrc (1)".
QString freePath(const QString& path) {
    if (!entryExists(path))
        return path;
    const QString folder = parentPath(path);
    const auto [stem, extension] = splitExtension(lastComponent(path));
    for (qint64 n = 1;; ++n) {
        const QString candidate =
            joined(folder, QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension));
        if (!entryExists(candidate))
            return candidate;
    }
}

// Tries at most 11 destinations; parent folders are created anew for each, and only EEXIST from
// the move leads to another try.
QString putBack(const QString& from, const QString& to) {
    for (int attempt = 0;; ++attempt) {
        const QString destination = freePath(to);
        makeFolders(parentPath(destination));
        try {
            move(from, destination);
            return destination;
        } catch (const FileSystemError& error) {
            // Another program took the name in between: take the next one.
            if (error.error() != EEXIST || attempt >= 10)
                throw;
        }
    }
}

}  // namespace fileops

// Each wrapper captures its arguments by value and returns the task that offLoop gives for the
// synchronous fileops call.
QCoro::Task<void> moveEntity(QString from, QString to) {
    return offLoop([from, to] { fileops::move(from, to); });
}

QCoro::Task<void> copyEntity(QString from, QString to) {
    return offLoop([from, to] { fileops::copy(from, to); });
}

QCoro::Task<QString> freePath(QString path) {
    return offLoop([path] { return fileops::freePath(path); });
}

QCoro::Task<QString> putBack(QString from, QString to) {
    return offLoop([from, to] { return fileops::putBack(from, to); });
}

}  // namespace halcyra
