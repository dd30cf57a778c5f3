#include "core/disk.h"

#include "core/paths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace halcyra {

DiskSpace diskSpace(const QString& path) {
    struct statvfs info;
    if (::statvfs(nativePath(path).constData(), &info) != 0) return {};
    const auto unit = static_cast<std::int64_t>(info.f_frsize);
    return {static_cast<std::int64_t>(info.f_bavail) * unit,
            static_cast<std::int64_t>(info.f_blocks) * unit};
}

bool folderExists(const QString& path) {
    struct stat info;
    return ::stat(nativePath(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace halcyra
