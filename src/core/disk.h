#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <sys/statvfs.h>
#include <cstdint>

namespace halcyra {

struct DiskSpace {
    std::int64_t freeBytes = 0;
    std::int64_t totalBytes = 0;
    bool operator==(const DiskSpace&) const = default;
};

// Free and total bytes of the file system holding the path; 0 and 0 when they can't be read.
DiskSpace diskSpace(const QString& path);

// True when a folder exists at the path; any file-system error counts as false.
bool folderExists(const QString& path);

// The "diagnostics" command's result: the agent's version, the operating system, the Qt
// version it runs on, and for each root whether it is there and its file system's space.
QCoro::Task<Json> diagnostics(QStringList roots);

namespace detail {
// The figures of a statvfs result: blocks of f_frsize (f_bsize where that is 0), and only the
// blocks an unprivileged user may fill counted as free.
DiskSpace spaceOf(const struct ::statvfs& info);
}  // namespace detail

}  // namespace halcyra
