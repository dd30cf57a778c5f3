/*
 * Tests the disk helpers. diskSpace is compared with the stat tool and, through detail::spaceOf,
 * with hand-built statvfs records. folderExists is checked on links, errors and refused
 * permissions, and diagnostics on its version fields and one entry per root. Unreadable paths give
 * an all-zero DiskSpace, and missing roots are reported with zero sizes rather than dropped.
 */
#include "core/disk.h"

#include "support/async.h"
#include "support/temp_tree.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/utsname.h>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// The same figures as the system's own tool reports for the path: fundamental block size,
// total blocks, blocks free for unprivileged users.
TEST(DiskSpace, AgreesWithStatOnTheSamePath) {
    for (const QString& path :
         {QStringLiteral("/"), QStringLiteral("/tmp"), QStringLiteral("/dev/shm")}) {
        const ProcessResult stat = runProgram("stat", {"-f", "-c", "%S %b %a", path});
        ASSERT_EQ(stat.exitCode, 0) << stat.err;
        // stat's output ends in a newline, which is why only the third field is trimmed before
        // conversion.
        const QStringList fields = stat.out.split(' ', Qt::SkipEmptyParts);
        ASSERT_EQ(fields.size(), 3);
        const qint64 block = fields[0].toLongLong();
        const DiskSpace space = diskSpace(path);
        // Each expected byte count is a block count times the first field, the block size.
        EXPECT_EQ(space.totalBytes, block * fields[1].toLongLong()) << path;
        // Other programs write meanwhile: allow some drift in the free space.
        EXPECT_NEAR(double(space.freeBytes), double(block * fields[2].trimmed().toLongLong()),
                    256.0 * 1024 * 1024)
            << path;
        EXPECT_GT(space.totalBytes, 0);
    }
}

TEST(DiskSpace, IsZeroWhenItCantBeRead) {
    // A missing path and an empty path both give the default DiskSpace rather than an error.
    EXPECT_EQ(diskSpace("/nonexistent-halcyra/x"), DiskSpace{});
    EXPECT_EQ(diskSpace(""), DiskSpace{});
}

TEST(DiskSpace, CountsFragmentsOrBlocksAndOnlyWhatUsersMayFill) {
    struct ::statvfs info {};
    info.f_bsize = 4096;
    // With f_frsize zero, f_bsize is the unit, so the total is 4096 × 1000. Free space comes from
    // f_bavail (0), not from f_bfree (100), so it is 0.
    info.f_frsize = 0;
    info.f_blocks = 1000;
    info.f_bfree = 100;
    info.f_bavail = 0;
    EXPECT_EQ(halcyra::detail::spaceOf(info), (DiskSpace{0, 4096 * 1000}));
    // A nonzero f_frsize replaces f_bsize, giving free 1024 × 50 = 51200 and total 1024 × 1000 =
    // 1024000.
    info.f_frsize = 1024;
    info.f_bavail = 50;
    EXPECT_EQ(halcyra::detail::spaceOf(info), (DiskSpace{1024 * 50, 1024 * 1000}));
}

TEST(FolderExists, FollowsLinksAndAnswersFalseOnErrors) {
    QTemporaryDir temp;
    const QString dir = temp.path();
    makeTree(dir, {"folder/", "file", "to-folder -> folder", "to-file -> file", "dangling -> no"});
    struct Case {
        QString name;
        bool expected;
    };
    // Links are followed, so to-folder counts as a folder. A dangling link, a missing name and a
    // path below a plain file all answer false.
    for (const Case& c : QList<Case>{{"folder", true},
                                     {"file", false},
                                     {"to-folder", true},
                                     {"to-file", false},
                                     {"dangling", false},
                                     {"missing", false},
                                     {"file/below", false}}) {
        EXPECT_EQ(folderExists(dir + "/" + c.name), c.expected) << c.name;
    }
}

// A folder the agent's user may not look into answers false rather than failing.
TEST(FolderExists, IsFalseBehindARefusedPermission) {
    QTemporaryDir temp;
    makeTree(temp.path(), {"private/inner/"});
    ::chmod(QFile::encodeName(temp.path()).constData(), 0755);
    ::chmod(QFile::encodeName(temp.path() + "/private").constData(), 0700);
    const QString inner = temp.path() + "/private/inner";
    // The probe run through setpriv with asNobody's arguments must print false, while the same
    // probe run directly prints true, so the false comes from the permission alone.
    const ProcessResult run = runProgram("setpriv", asNobody(FS_PROBE, {"folder-exists", inner}));
    EXPECT_EQ(run.out, "false") << run.err;
    EXPECT_EQ(runProgram(FS_PROBE, {"folder-exists", inner}).out, "true");
}

TEST(Diagnostics, ReportsVersionsAndEveryRootInOrder) {
    QTemporaryDir temp;
    const QString present = QDir(temp.path()).canonicalPath();
    const QString missing = present + "/unplugged";
    // A named list: GCC 12 destroys a braced temporary passed to a coroutine twice.
    const QStringList roots = {missing, present};
    const Json result = await(diagnostics(roots));

    struct utsname names;
    ::uname(&names);
    const DiskSpace space = diskSpace(present);
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items())
        keys.push_back(key);
    // Checks the exact set and order of the top-level keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "qtVersion", "roots"}));
    EXPECT_EQ(result["appVersion"], "0.3.2");
    // os joins "linux" with uname's sysname, release and version, separated by single spaces.
    EXPECT_EQ(result["os"],
              std::string("linux ") + names.sysname + " " + names.release + " " + names.version);
    EXPECT_EQ(result["qtVersion"], qVersion());
    ASSERT_EQ(result["roots"].size(), 2u);
    // The missing root keeps its place first, is marked not present and reports zero bytes;
    // comparing dumps also fixes the key order path, present, freeBytes, totalBytes.
    EXPECT_EQ(result["roots"][0].dump(), Json({{"path", missing.toStdString()},
                                               {"present", false},
                                               {"freeBytes", 0},
                                               {"totalBytes", 0}})
                                             .dump());
    EXPECT_EQ(result["roots"][1]["path"], present.toStdString());
    EXPECT_EQ(result["roots"][1]["present"], true);
    // Total must equal diskSpace for the same path; free only has to be positive, since it can
    // change between calls.
    EXPECT_EQ(result["roots"][1]["totalBytes"], space.totalBytes);
    EXPECT_GT(result["roots"][1]["freeBytes"].get<qint64>(), 0);

    // An empty root list gives an empty roots array rather than a missing key or null.
    EXPECT_EQ(await(diagnostics(QStringList()))["roots"], Json::array());
}

}  // namespace
