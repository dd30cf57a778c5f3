/*
 * Exercises moveEntity, copyEntity, freePath and putBack on real folders built with makeTree and
 * read back with describeTree, whose lines ("name = contents", "name -> target", "folder/") are
 * what most expectations compare. Moves are checked within one file system, where a rename must
 * keep inode, times and mode, and across file systems, where a fixture adds a second temporary
 * folder under /dev/shm and skips when that is not a separate file system. Failures are compared
 * by their exact message. Two cases run the operation as user 65534 through setpriv and the
 * FS_PROBE program, so that permission refusals can be produced.
 */
#include "core/file_ops.h"

#include "support/async.h"
#include "support/temp_tree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// Uses lstat, so a symbolic link is described itself rather than its target; the dangling-link
// check after the cross-file-system tree move depends on this.
struct stat statOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Turns the outcome of an operation into a string, "ok" or the exception text, so each failure can
// be compared with its exact message and the test carries on after it.
QString errorOf(QCoro::Task<void> task) {
    try {
        await(std::move(task));
        return QStringLiteral("ok");
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
}

// Writes size bytes of a fixed pattern in 1 MiB blocks. The first byte of each block holds its
// megabyte index, so a block that is swapped or repeated changes the hash. For 5 MiB + 123 the
// loop makes five full writes and a last write of 123 bytes.
void writeBytes(const QString& path, qint64 size) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, '\0');
    for (qint64 i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 7919) >> 3);
    for (qint64 done = 0; done < size; done += block.size()) {
        block[0] = static_cast<char>(done >> 20);
        file.write(block.constData(), std::min<qint64>(block.size(), size - done));
    }
}

// Hex SHA-256 of the whole file, so large files are compared without describing their contents.
QByteArray sha256Of(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // canonicalPath removes any symbolic link from the temporary path, so dir is the exact
        // string expected inside error messages and listings.
        dir = QDir(temp.path()).canonicalPath();
    }
    QTemporaryDir temp;
    QString dir;
};

TEST_F(FileOpsTest, MoveWithinAFileSystemIsARenameThatKeepsTimesAndMode) {
    makeTree(dir, {"a.txt = contents"});
    ::chmod(QFile::encodeName(dir + "/a.txt").constData(), 0640);
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(dir + "/a.txt").constData(), old, 0);
    // An unchanged inode afterwards shows the file was renamed, not copied and then deleted.
    const ino_t inode = statOf(dir + "/a.txt").st_ino;

    await(moveEntity(dir + "/a.txt", dir + "/b.txt"));

    const struct stat moved = statOf(dir + "/b.txt");
    EXPECT_EQ(moved.st_ino, inode);
    EXPECT_EQ(moved.st_mtim.tv_sec, 1000000000);
    // Masking with 07777 keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(moved.st_mode & 07777, 0640u);
    EXPECT_FALSE(entryExists(dir + "/a.txt"));
}

// A move never destroys what is at the destination, and an impossible rename is not turned into
// a copy (which would leave a duplicate or copy a folder into itself without end).
TEST_F(FileOpsTest, MoveRefusesWithoutCopyingWhenTheRenameIsRefused) {
    // The four cases are an existing file at the destination, a folder moved into itself, an
    // existing folder at the destination and a missing source; the final listing shows none of
    // them changed anything.
    makeTree(dir, {"a.txt = new", "b.txt = old", "f/x", "g/y"});
    EXPECT_EQ(errorOf(moveEntity(dir + "/a.txt", dir + "/b.txt")),
              "Cannot move " + dir + "/a.txt to " + dir + "/b.txt: File exists");
    EXPECT_EQ(errorOf(moveEntity(dir + "/f", dir + "/f/inside")),
              "Cannot move " + dir + "/f to " + dir + "/f/inside: Invalid argument");
    EXPECT_EQ(errorOf(moveEntity(dir + "/f", dir + "/g")),
              "Cannot move " + dir + "/f to " + dir + "/g: File exists");
    EXPECT_EQ(errorOf(moveEntity(dir + "/none", dir + "/z")),
              "Cannot move " + dir + "/none: No such file or directory");
    EXPECT_EQ(describeTree(dir),
              QStringList({"a.txt = new", "b.txt = old", "f/", "f/x = f/x", "g/", "g/y = g/y"}));
}

class AcrossFileSystems : public FileOpsTest {
protected:
    void SetUp() override {
        FileOpsTest::SetUp();
        // Only /tmp and /dev/shm are compared. The member initialiser creates other before this
        // check, so that folder exists even when the test is skipped.
        if (!onDifferentFileSystems("/tmp", "/dev/shm")) {
            GTEST_SKIP() << "/tmp and /dev/shm are one file system here; a move between file "
                            "systems can't be tried";
        }
        ASSERT_TRUE(other.isValid());
        far = QDir(other.path()).canonicalPath();
    }
    // QTemporaryDir replaces the X characters to make a unique name and removes the folder when
    // the fixture ends.
    QTemporaryDir other{"/dev/shm/halcyra-test-XXXXXX"};
    QString far;
};

TEST_F(AcrossFileSystems, MovesAWholeTreeWithLinksTimesAndModes) {
    // The tree mixes a nested file, an empty folder, a hidden file, relative, absolute and
    // dangling links, and names with a space and non-ASCII letters, so a single move must carry
    // every kind.
    makeTree(dir, {"tree/a/b/c.txt", "tree/empty/", "tree/.hidden = h", "tree/a/rel -> b/c.txt",
                   "tree/abs -> /etc/hostname", "tree/dangling -> nowhere", "tree/a b/é.txt = ü"});
    // 5 MiB plus 123 bytes makes the copy handle several full blocks and a short tail.
    writeBytes(dir + "/tree/big.bin", 5 * 1024 * 1024 + 123);
    ::chmod(QFile::encodeName(dir + "/tree/a/b/c.txt").constData(), 0600);
    ::chmod(QFile::encodeName(dir + "/tree/a/b").constData(), 0750);
    const timespec old[2] = {{1200000000, 0}, {1200000000, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(dir + "/tree/a/b/c.txt").constData(), old, 0);
    // Taken before the move, so the destination can be compared line for line with the source.
    const QStringList before = describeTree(dir + "/tree");
    const QByteArray bigSum = sha256Of(dir + "/tree/big.bin");

    await(moveEntity(dir + "/tree", far + "/moved"));

    EXPECT_EQ(describeTree(far + "/moved"), before);
    EXPECT_EQ(sha256Of(far + "/moved/big.bin"), bigSum);
    EXPECT_FALSE(entryExists(dir + "/tree"));
    EXPECT_EQ(statOf(far + "/moved/a/b/c.txt").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(statOf(far + "/moved/a/b/c.txt").st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(far + "/moved/a/b").st_mode & 07777, 0750u);
    EXPECT_TRUE(S_ISLNK(statOf(far + "/moved/dangling").st_mode));
}

TEST_F(AcrossFileSystems, MovesASingleFileAndASingleLinkAndComesBack) {
    makeTree(dir, {"one.txt = 1", "link -> one.txt"});
    await(moveEntity(dir + "/one.txt", far + "/one.txt"));
    await(moveEntity(dir + "/link", far + "/link"));
    // The link arrives as a link with its text unchanged, not as a second copy of one.txt.
    EXPECT_EQ(describeTree(far), QStringList({"link -> one.txt", "one.txt = 1"}));
    // Moving back under a new name checks the other direction and a change of name in the same
    // call.
    await(moveEntity(far + "/one.txt", dir + "/back.txt"));
    EXPECT_EQ(describeTree(dir), QStringList({"back.txt = 1"}));
}

TEST_F(AcrossFileSystems, RefusesATreeHoldingAPipeBeforeChangingAnything) {
    makeTree(dir, {"tree/a.txt", "tree/sub/pipe |", "tree/z.txt"});
    const QStringList before = describeTree(dir);
    // The pipe sits a folder down, yet the source listing is unchanged and no destination exists
    // afterwards, so the refusal comes before anything is created.
    EXPECT_EQ(errorOf(moveEntity(dir + "/tree", far + "/tree")),
              "Cannot move " + dir + "/tree to another file system: " + dir +
                  "/tree/sub/pipe is a pipe, socket or device, which can't be carried over");
    EXPECT_EQ(describeTree(dir), before);
    EXPECT_FALSE(entryExists(far + "/tree"));
}

TEST_F(AcrossFileSystems, NeverReplacesTheDestination) {
    makeTree(dir, {"a.txt = new"});
    makeTree(far, {"a.txt = old"});
    EXPECT_EQ(errorOf(moveEntity(dir + "/a.txt", far + "/a.txt")),
              "Cannot move " + dir + "/a.txt to " + far + "/a.txt: File exists");
    EXPECT_EQ(readAll(far + "/a.txt"), "old");
    EXPECT_EQ(readAll(dir + "/a.txt"), "new");
}

// The copy stops at a file it can't read: nothing at the source may be gone.
TEST_F(AcrossFileSystems, ACopyThatFailsHalfwayLeavesTheSourceWhole) {
    makeTree(dir, {"tree/a.txt", "tree/b/secret.txt = s", "tree/c.txt"});
    ::chmod(QFile::encodeName(dir + "/tree/b/secret.txt").constData(), 0);
    for (const QString& path : {dir, far}) {
        // Ownership of both parents, the tree, folder b and the two readable files goes to 65534.
        // That user can then read and write everything except secret.txt, which keeps its owner
        // and mode 0.
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
    for (const QString& path :
         {dir + "/tree", dir + "/tree/b", dir + "/tree/a.txt", dir + "/tree/c.txt"}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
    const QStringList before = describeTree(dir);

    // Runs the move as user 65534. Following FS_PROBE's output rules, a failure prints "error: "
    // and its text and exits with status 1.
    const ProcessResult run =
        runProgram("setpriv", asNobody(FS_PROBE, {"move", dir + "/tree", far + "/tree"}));

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "error: Cannot read " + dir + "/tree/b/secret.txt: Permission denied");
    // The whole source listing is compared, so any entry removed before the failure would show.
    EXPECT_EQ(describeTree(dir), before);
}

// Within one file system a refused rename stays refused: no copy is left behind.
TEST_F(FileOpsTest, ARefusedRenameLeavesNoCopy) {
    // dir and locked stay with the test user at 0755, while open goes to 65534. That user can
    // write into open but cannot remove a.txt from locked, so the rename is refused with
    // Permission denied.
    makeTree(dir, {"locked/a.txt", "open/"});
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    ::chmod(QFile::encodeName(dir + "/locked").constData(), 0755);
    ASSERT_EQ(::chown(QFile::encodeName(dir + "/open").constData(), 65534, 65534), 0);

    const ProcessResult run = runProgram(
        "setpriv", asNobody(FS_PROBE, {"move", dir + "/locked/a.txt", dir + "/open/a.txt"}));

    EXPECT_EQ(run.out, "error: Cannot move " + dir + "/locked/a.txt to " + dir +
                           "/open/a.txt: Permission denied");
    EXPECT_EQ(describeTree(dir), QStringList({"locked/", "locked/a.txt = locked/a.txt", "open/"}));
}

TEST_F(FileOpsTest, CopyCarriesFoldersAndFilesOnly) {
    makeTree(dir, {"src/empty/", "src/a.txt", "src/sub/b.txt", "src/link -> a.txt",
                   "src/sub/pipe |", "dst/a.txt = old contents here"});
    writeBytes(dir + "/src/big.bin", 3 * 1024 * 1024);
    // dst already holds a.txt: the copy replaces it with the source's contents, and the link and
    // the pipe are not carried.
    await(copyEntity(dir + "/src", dir + "/dst"));
    // The source listing sorts a.txt first, so entry 1 is "big.bin = ...". mid(10) drops the ten
    // characters of "big.bin = ", leaving its contents text.
    EXPECT_EQ(
        describeTree(dir + "/dst"),
        QStringList({"a.txt = src/a.txt", "big.bin = " + describeTree(dir + "/src").at(1).mid(10),
                     "empty/", "sub/", "sub/b.txt = src/sub/b.txt"}));
    EXPECT_EQ(sha256Of(dir + "/dst/big.bin"), sha256Of(dir + "/src/big.bin"));

    // A missing source is no error: nothing is created and no exception leaves await.
    await(copyEntity(dir + "/nothing", dir + "/copy"));
    EXPECT_FALSE(entryExists(dir + "/copy"));
    await(copyEntity(dir + "/src/empty", dir + "/copy"));
    EXPECT_EQ(describeTree(dir + "/copy"), QStringList());
    EXPECT_TRUE(QFileInfo(dir + "/copy").isDir());
}

TEST_F(AcrossFileSystems, CopyKeepsTheEventLoopTurning) {
    writeBytes(dir + "/big.bin", 64 * 1024 * 1024);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // A 1 ms timer can only fire if the copy returns to the event loop while it runs, so any tick
    // shows the 64 MiB copy is not one blocking call.
    timer.start(1);
    await(copyEntity(dir + "/big.bin", far + "/big.bin"));
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(sha256Of(far + "/big.bin"), sha256Of(dir + "/big.bin"));
}

TEST_F(FileOpsTest, FreePathCountsUpBesideATakenName) {
    makeTree(dir, {"report.pdf", "report (1).pdf", "archive.tar.gz", ".profile", "notes",
                   "link -> gone"});
    struct Case {
        QString name;
        QString expected;
    };
    // report (1).pdf is taken too, so the counter moves on to 2. The number goes before the last
    // extension only, a name whose only dot is the first character counts as having no extension,
    // and a dangling link counts as taken.
    for (const Case& c : QList<Case>{{"free.txt", "free.txt"},
                                     {"report.pdf", "report (2).pdf"},
                                     {"archive.tar.gz", "archive.tar (1).gz"},
                                     {".profile", ".profile (1)"},
                                     {"notes", "notes (1)"},
                                     {"link", "link (1)"}}) {
        EXPECT_EQ(await(freePath(dir + "/" + c.name)), dir + "/" + c.expected) << c.name;
    }
}

TEST_F(FileOpsTest, PutBackRecreatesFoldersAndNeverOverwrites) {
    makeTree(dir, {"t1 = first", "t2 = second", "home/x.txt = present"});
    // Missing parent folders are created, and the returned path is where the file landed.
    EXPECT_EQ(await(putBack(dir + "/t1", dir + "/gone/deeper/x.txt")), dir + "/gone/deeper/x.txt");
    // A taken destination gets a counted name instead of being replaced.
    EXPECT_EQ(await(putBack(dir + "/t2", dir + "/home/x.txt")), dir + "/home/x (1).txt");
    EXPECT_EQ(describeTree(dir),
              QStringList({"gone/", "gone/deeper/", "gone/deeper/x.txt = first", "home/",
                           "home/x (1).txt = second", "home/x.txt = present"}));
}

}  // namespace
