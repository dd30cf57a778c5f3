/*
 * Gathers the free and total space of the file system under a path, whether a path is a folder,
 * and the diagnostics report built from them. diagnostics probes each root in turn through
 * offLoop, awaiting one probe before starting the next, then adds the agent version, the uname
 * line and the Qt version.
 */
#include "core/disk.h"

#include "core/agent_api.h"
#include "core/file_ops.h"
#include "core/paths.h"

#include <QtGlobal>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <limits>

namespace halcyra {

namespace {

// Multiplies with saturation: with blockSize 4 and blocks 2^62, kMax/4 is just under 2^61, so the
// result clamps to the int64 maximum instead of wrapping; a block size of 0 skips the check and
// gives 0.
std::int64_t bytes(std::uint64_t blocks, std::uint64_t blockSize) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (blockSize != 0 && blocks > kMax / blockSize)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * blockSize);
}

DiskSpace statvfs(const QString& path) {
    struct ::statvfs info;
    if (::statvfs(nativePath(path).constData(), &info) != 0)
        return {};
    return detail::spaceOf(info);
}

QString operatingSystem() {
    struct utsname names;
    if (::uname(&names) != 0)
        return QStringLiteral("linux");
    return QStringLiteral("linux %1 %2 %3")
        .arg(QString::fromUtf8(names.sysname), QString::fromUtf8(names.release),
             QString::fromUtf8(names.version));
}

}  // namespace

namespace detail {

DiskSpace spaceOf(const struct ::statvfs& info) {
    const std::uint64_t blockSize = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return {bytes(info.f_bavail, blockSize), bytes(info.f_blocks, blockSize)};
}

}  // namespace detail

DiskSpace diskSpace(const QString& path) {
    return statvfs(path);
}

bool folderExists(const QString& path) {
    struct stat info;
    return ::stat(nativePath(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QCoro::Task<Json> diagnostics(QStringList roots) {
    Json rootList = Json::array();
    for (qsizetype i = 0; i < roots.size(); ++i) {
        const QString root = roots.at(i);
        auto probing = offLoop([root] {
            const bool there = folderExists(root);
            // Space is read only for a root that exists; a missing root reports 0 and 0.
            return std::pair{there, there ? diskSpace(root) : DiskSpace{}};
        });
        const std::pair<bool, DiskSpace> probe = co_await probing;
        rootList.push_back(Json{{"path", root},
                                {"present", probe.first},
                                {"freeBytes", probe.second.freeBytes},
                                {"totalBytes", probe.second.totalBytes}});
    }
    Json result = Json::object();
    result["appVersion"] = kAgentVersion;
    result["os"] = operatingSystem();
    // Keeps only the text before the first space of what qVersion() returns.
    result["qtVersion"] = QString::fromLatin1(qVersion()).section(u' ', 0, 0);
    result["roots"] = std::move(rootList);
    co_return result;
}

}  // namespace halcyra
