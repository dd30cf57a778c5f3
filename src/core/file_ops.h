#pragma once

#include "core/off_loop.h"

#include "core/errors.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace halcyra {

// A file-system call that failed: "{what}: {the system's own description}".
class FileSystemError : public AgentError {
public:
    FileSystemError(const QString& what, int error);
    int error() const { return error_; }

private:
    int error_;
};

// A move that would have to leave part of the item behind (pipes, sockets, devices can't be
// carried to another file system), refused before anything was changed.
class CannotCarry : public AgentError {
public:
    using AgentError::AgentError;
};

// Moves the item at `from` to `to`: a rename within a file system, otherwise a copy of the whole
// tree (folders, files, symbolic links) followed by removing exactly what was copied. Never
// replaces an entry that is already at `to`.
QCoro::Task<void> moveEntity(QString from, QString to);

// Copies a file, or a folder with everything below it, to `to`. Symbolic links, pipes, sockets
// and devices are left out; a missing `from` copies nothing. A file already at `to` is replaced
// only once the copy is complete.
QCoro::Task<void> copyEntity(QString from, QString to);

// `path` when nothing is there, else the first free "{stem} ({n}){extension}" beside it.
QCoro::Task<QString> freePath(QString path);

// Moves the item at `from` to `freePath(to)`, creating the folders above it; returns where it went.
QCoro::Task<QString> putBack(QString from, QString to);

// Splits a file name into stem and extension ("archive.tar.gz" -> "archive.tar", ".gz"); a name
// whose only "." is its first character has no extension.
std::pair<QString, QString> splitExtension(const QString& name);

namespace fileops {

// The blocking steps behind the operations above, for code that already runs off the loop.
void move(const QString& from, const QString& to);
void copy(const QString& from, const QString& to);
QString freePath(const QString& path);
QString putBack(const QString& from, const QString& to);
// Creates the folder and any missing folders above it; an existing folder is no failure.
void makeFolders(const QString& path, unsigned mode = 0777);
// The names in a folder (without "." and ".."), read in one go.
QStringList listFolder(const QString& folder);
// Whether anything is at the path, a symbolic link (even a dangling one) included.
bool entryExists(const QString& path);

}  // namespace fileops

}  // namespace halcyra
