#pragma once

#include <QString>

#include <cstdint>

namespace halcyra {

struct DiskSpace {
    std::int64_t freeBytes = 0;
    std::int64_t totalBytes = 0;
};

// Free and total bytes of the file system holding the path; 0 and 0 when they can't be read.
DiskSpace diskSpace(const QString& path);

// True when a folder exists at the path; any file-system error counts as false.
bool folderExists(const QString& path);

}  // namespace halcyra
