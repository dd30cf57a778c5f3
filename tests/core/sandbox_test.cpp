/*
 * Checks Sandbox, which turns a requested path into a canonical path inside a set of shared roots
 * or throws SandboxViolation with a user-facing message. The fixture builds a temporary tree with
 * a Share root, real files, and links that point inside, outside, to nothing, to a protected name
 * or at themselves. Each test then compares outcome() strings against exact expected messages.
 * Other tests cover a share of the whole file system, the top-level system folder check and root
 * order in rootOf. A randomized test cross-checks every accepted path against realpath run through
 * a shell.
 */
#include "core/sandbox.h"

#include "core/paths.h"

#include "support/temp_tree.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// The refusal's message, or "ok {resolved}".
QString outcome(const std::function<QString()>& call) {
    // Success and refusal fold into one string, so each table case compares a single value. Only
    // SandboxViolation is caught, so any other exception still fails the test.
    try {
        return QStringLiteral("ok ") + call();
    } catch (const SandboxViolation& violation) {
        return violation.message();
    }
}

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // canonicalPath resolves any links in the temporary folder's own location, so the expected
        // strings match the canonical paths that resolve returns.
        base = QDir(temp.path()).canonicalPath();
        share = base + "/Share";
        // The links cover each case the dangling-link test needs: one to a missing name inside the
        // root, one to a missing path outside it, one to a protected name, and one to itself.
        makeTree(base, {"Share/", "Share/a/file.txt", "Other/x", "Share/etc-link -> /etc",
                        "Share/inside -> a", "Share/dangling-in -> missing",
                        "Share/dangling-out -> " + base + "/Other/new",
                        "Share/dangling-protected -> .halcyra-part-7", "Share/loop -> loop"});
    }

    QTemporaryDir temp;
    QString base;
    QString share;
};

TEST_F(SandboxTest, RefusesWithTheExactMessages) {
    const Sandbox sandbox({share});
    struct Case {
        QString path;
        QString expected;
    };
    // Leading whitespace makes a path not full, and the message then shows two spaces: the
    // prefix's and the path's own. Links are resolved before the root check, so etc-link escapes.
    // Share2 shares a prefix with Share but is not below it. A .halcyra-part-N name or a .halcyra
    // component is protected, but a name that merely ends in .halcyra is not. Missing tails,
    // doubled slashes, dot segments, a trailing slash and a link back inside are all normalised.
    const QList<Case> cases = {
        {"", "Empty path"},
        {"   ", "Empty path"},
        {" " + share, "Not a full path:  " + share},
        {"Share/a", "Not a full path: Share/a"},
        {share + "/../Other/x",
         "Path is outside the folders shared with Mirelune: " + share + "/../Other/x"},
        {share + "/etc-link/passwd",
         "Path is outside the folders shared with Mirelune: " + share + "/etc-link/passwd"},
        {base + "/Share2", "Path is outside the folders shared with Mirelune: " + base + "/Share2"},
        {share + "/.halcyra-part-42", "Protected path: " + share + "/.halcyra-part-42"},
        {share + "/a/.halcyra", "Protected path: " + share + "/a/.halcyra"},
        {share + "/a/.halcyra/x", "Protected path: " + share + "/a/.halcyra/x"},
        {share + "/a/my.halcyra", "ok " + share + "/a/my.halcyra"},
        {share + "/new/deeper", "ok " + share + "/new/deeper"},
        {share + "//a/./file.txt/", "ok " + share + "/a/file.txt"},
        {share + "/inside/file.txt", "ok " + share + "/a/file.txt"},
        {share, "ok " + share},
        {share + "/a/..", "ok " + share},
    };
    for (const Case& c : cases) {
        // Streaming c.path names the failing case, since the lambda hides which input was used.
        EXPECT_EQ(outcome([&] { return sandbox.resolve(c.path); }), c.expected) << c.path;
    }
}

TEST_F(SandboxTest, ResolveChildRefusesARootButAcceptsWhatIsBelowIt) {
    const Sandbox sandbox({share});
    // A trailing slash still names the root itself, so resolveChild refuses it. The message echoes
    // the path as given, slash included.
    EXPECT_EQ(outcome([&] { return sandbox.resolveChild(share + "/"); }),
              "Cannot modify a shared root: " + share + "/");
    EXPECT_EQ(outcome([&] { return sandbox.resolveChild(share + "/a"); }), "ok " + share + "/a");
    EXPECT_EQ(outcome([&] { return sandbox.resolveChild("rel"); }), "Not a full path: rel");
}

TEST_F(SandboxTest, ARootIsCanonicalThroughLinksAndMissingFolders) {
    makeTree(base, {"via -> Share"});
    const Sandbox sandbox({base + "/via", base + "/unplugged/drive"});
    // roots() holds the link's target for the via root, while a root that does not exist is kept
    // as written, so paths under it still resolve.
    EXPECT_EQ(sandbox.roots(), QStringList({share, base + "/unplugged/drive"}));
    EXPECT_EQ(outcome([&] { return sandbox.resolve(base + "/via/a"); }), "ok " + share + "/a");
    EXPECT_EQ(outcome([&] { return sandbox.resolve(base + "/unplugged/drive/x"); }),
              "ok " + base + "/unplugged/drive/x");
}

// A dangling link can't be resolved; what it names must still lie in the roots, or a file
// created at the returned path would land outside them.
TEST_F(SandboxTest, ADanglingLinkIsJudgedByWhatItNames) {
    const Sandbox sandbox({share});
    EXPECT_EQ(outcome([&] { return sandbox.resolve(share + "/dangling-in"); }),
              "ok " + share + "/dangling-in");
    // A path below a dangling link is judged as if below the link's target, here inside the root.
    EXPECT_EQ(outcome([&] { return sandbox.resolve(share + "/dangling-in/sub"); }),
              "ok " + share + "/dangling-in/sub");
    EXPECT_EQ(outcome([&] { return sandbox.resolve(share + "/dangling-out"); }),
              "Path is outside the folders shared with Mirelune: " + share + "/dangling-out");
    // Anything below the outside target is refused too, not only the link itself.
    EXPECT_EQ(outcome([&] { return sandbox.resolve(share + "/dangling-out/sub/x"); }),
              "Path is outside the folders shared with Mirelune: " + share + "/dangling-out/sub/x");
    // The link's own name is not protected, but the name it points at is, so the link is refused.
    EXPECT_EQ(outcome([&] { return sandbox.resolve(share + "/dangling-protected"); }),
              "Protected path: " + share + "/dangling-protected");
    // A loop names nothing at all; the kernel refuses every use of it.
    EXPECT_EQ(outcome([&] { return sandbox.resolve(share + "/loop/x"); }),
              "ok " + share + "/loop/x");
}

TEST(SandboxSystemFolders, ShareOfTheWholeFileSystemKeepsSystemFoldersOut) {
    // With / as the only root every path lies inside it, so the system folder rule is what stops
    // /etc. The match ignores case, as /Etc shows.
    const Sandbox sandbox({"/"});
    EXPECT_EQ(outcome([&] { return sandbox.resolve("/etc/hosts"); }),
              "System folders are never touched by Mirelune: /etc/hosts");
    EXPECT_EQ(outcome([&] { return sandbox.resolve("/Etc/hosts"); }),
              "System folders are never touched by Mirelune: /Etc/hosts");
    EXPECT_EQ(outcome([&] { return sandbox.resolve("/home/u/file"); }), "ok /home/u/file");
    EXPECT_EQ(outcome([&] { return sandbox.resolve("/"); }), "ok /");
    EXPECT_EQ(outcome([&] { return sandbox.resolveChild("/"); }), "Cannot modify a shared root: /");
}

TEST(SandboxSystemFolders, OnlyTheTopLevelCounts) {
    // Only the first component is compared: /home/usr, the relative usr/share and /usrx all pass.
    for (const char* path :
         {"/usr", "/USR/share", "/proc/1", "/lost+found", "/root/x", "/libx32"}) {
        EXPECT_TRUE(isUnixSystemPath(path)) << path;
    }
    for (const char* path : {"/", "/home/usr", "usr/share", "", "/usrx", "/home"}) {
        EXPECT_FALSE(isUnixSystemPath(path)) << path;
    }
}

TEST(SandboxRoots, RootOfTakesTheFirstRootInListOrder) {
    // A missing root is kept as written, so these checks need no tree on disk.
    const QString data = "/nonexistent-halcyra-test/data";
    // rootOf returns the first listed root that contains the path, not the deepest: the same file
    // maps to data or to data/photos depending only on list order.
    EXPECT_EQ(Sandbox({data, data + "/photos"}).rootOf(data + "/photos/a.jpg"), data);
    EXPECT_EQ(Sandbox({data + "/photos", data}).rootOf(data + "/photos/a.jpg"), data + "/photos");
    // data2 shares the prefix of data but is not below it.
    EXPECT_EQ(Sandbox({data}).rootOf(data + "2"), std::nullopt);
    EXPECT_TRUE(Sandbox({data}).isRoot(data));
    // isRoot compares exactly, so a trailing slash gives no match.
    EXPECT_FALSE(Sandbox({data}).isRoot(data + "/"));
    EXPECT_TRUE(Sandbox::isFullPath("/x"));
    EXPECT_FALSE(Sandbox::isFullPath(" /x"));
}

// Random trees of folders, files and links (relative, absolute, dangling, looping, leaving the
// roots) and random request paths: whatever resolve accepts must, fully resolved by the system's
// own realpath, lie inside a root and outside protected names. HALCYRA_SANDBOX_SEED and
// HALCYRA_SANDBOX_TREES run a different or larger sample.
TEST(SandboxRandomized, AcceptedPathsStayInsideTheRoots) {
    // The seed is printed at the end and in each failure, so a failing run can be repeated by
    // setting HALCYRA_SANDBOX_SEED.
    const quint32 seed = qEnvironmentVariableIsSet("HALCYRA_SANDBOX_SEED")
                             ? qEnvironmentVariable("HALCYRA_SANDBOX_SEED").toUInt()
                             : 20240501u;
    const int trees = qEnvironmentVariableIsSet("HALCYRA_SANDBOX_TREES")
                          ? qEnvironmentVariableIntValue("HALCYRA_SANDBOX_TREES")
                          : 25;
    QRandomGenerator random(seed);
    const auto pick = [&](const QStringList& from) { return from.at(random.bounded(from.size())); };
    // The names include the protected ones and one with a space, so random trees and requests
    // reach the protected-name check and paths that need quoting.
    const QStringList names = {"a", "b", "c d", ".halcyra-part-1", ".halcyra", "e.txt"};
    int accepted = 0;
    int looping = 0;

    for (int tree = 0; tree < trees; ++tree) {
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        const QString base = QDir(temp.path()).canonicalPath();
        // Setting HALCYRA_SANDBOX_KEEP leaves each tree on disk for inspection.
        temp.setAutoRemove(!qEnvironmentVariableIsSet("HALCYRA_SANDBOX_KEEP"));
        const QStringList tops = {"r1", "r2", "out"};
        makeTree(base, {"r1/", "r2/", "out/"});
        QStringList folders = {"r1", "r2", "out"};  // real folders: where entries are made
        QStringList made = folders;                 // folders and links: what paths go through
        // bounded(14) yields 0 to 13, so each tree gets 6 to 19 attempts.
        const int entries = 6 + random.bounded(14);
        for (int i = 0; i < entries; ++i) {
            const QString parent = pick(folders);
            const QString path = parent + "/" + pick(names);
            // A name already taken under the same parent is skipped rather than replaced, so the
            // attempt count is only an upper bound on entries.
            if (entryExists(base + "/" + path))
                continue;
            // bounded(4) yields 0 to 3: 0 makes a folder, 1 a file, and both 2 and 3 a link, so
            // about half of the entries are links.
            switch (random.bounded(4)) {
                case 0:
                    makeTree(base, {path + "/"});
                    folders.append(path);
                    made.append(path);
                    break;
                case 1:
                    makeTree(base, {path});
                    break;
                default: {
                    // The targets mix relative climbs that leave r1 or r2, absolute links into the
                    // tree, links to missing paths, to /etc and to /, and a self-link. The last
                    // target names the link's own path through its parent, so it loops as well.
                    const QStringList targets = {
                        "..",
                        "../..",
                        "../../out",
                        "../out/" + pick(names),
                        pick(names),
                        "./" + pick(names) + "/..",
                        base + "/" + pick(made),
                        base + "/" + pick(tops) + "/missing",
                        "/etc",
                        "/",
                        pick(names) + "/../..",
                        lastComponent(path),  // itself: a loop
                        "../" + lastComponent(parent) + "/" + lastComponent(path)};
                    makeTree(base, {path + " -> " + pick(targets)});
                    made.append(path);  // links are used as folders too, to go through them
                }
            }
        }
        // out is left out of the roots, so any accepted path that really resolves into it fails
        // the check below.
        const Sandbox sandbox({base + "/r1", base + "/r2"});

        QStringList candidates;
        for (int i = 0; i < 40; ++i) {
            // Starting points include base and out, which lie outside the roots, and links from
            // made. Up to four steps then add separators, dot segments and names.
            QString path =
                pick({base + "/r1", base + "/r2", base, base + "/out", base + "/" + pick(made)});
            const int steps = random.bounded(5);
            for (int s = 0; s < steps; ++s) {
                path += pick({"/", "//", "/./", "/../"}) + pick(names + QStringList{"..", "."});
            }
            // About a quarter of the candidates get a trailing slash.
            if (random.bounded(4) == 0)
                path += "/";
            candidates.append(path);
        }

        QStringList acceptedPaths;
        for (const QString& path : candidates) {
            try {
                // Many candidates are expected to be refused, so refusals go unchecked; only
                // accepted paths are verified.
                acceptedPaths.append(sandbox.resolve(path));
            } catch (const SandboxViolation&) {
            }
        }
        if (acceptedPaths.isEmpty())
            continue;
        accepted += acceptedPaths.size();

        // The system's own resolution, one answer line per path ("!" when it can't resolve;
        // realpath -m can spin forever on some link loops, hence the time limit).
        const ProcessResult resolved =
            runProgram("sh",
                       {"-c",
                        "while IFS= read -r p; do timeout 0.5 realpath -m -- \"$p\" 2>/dev/null || "
                        "echo '!'; done"},
                       acceptedPaths.join('\n').toUtf8() + '\n');
        // Each path yields exactly one non-empty line, either its resolution or !, so the line
        // count must equal the number of accepted paths for the two lists to pair up.
        const QStringList lines = resolved.out.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), acceptedPaths.size()) << resolved.err << "\n"
                                                      << acceptedPaths.join('\n') << "\n"
                                                      << resolved.out;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString& path = acceptedPaths[i];
            struct stat info;
            // stat follows every link. ELOOP marks a path the kernel will not walk, so nothing can
            // be reached through it; such paths are only counted.
            if (::stat(QFile::encodeName(path).constData(), &info) != 0 && errno == ELOOP) {
                // A link loop: nothing can be reached through the path, the kernel refuses it.
                ++looping;
                continue;
            }
            // Any other path that realpath cannot resolve fails the test.
            ASSERT_NE(lines[i], "!") << path;
            const QString real = lines[i];
            // The fully resolved path must lie in a root, and the part after that root must hold
            // no /.halcyra component. contains also matches names such as /.halcyra-part-1.
            const std::optional<QString> root = sandbox.rootOf(real);
            ASSERT_TRUE(root.has_value()) << "seed " << seed << ": " << path.toStdString()
                                          << " resolves to " << real.toStdString();
            EXPECT_FALSE(real.mid(root->size()).contains("/.halcyra"))
                << "seed " << seed << ": " << path.toStdString() << " resolves to "
                << real.toStdString();
        }
    }
    // The sample must exercise both sides, or the test proves nothing.
    EXPECT_GT(accepted, trees * 5);
    // The counts go to stdout, so a run shows how many accepted paths went through loops and
    // skipped the realpath check.
    std::printf("seed %u: %d trees, %d accepted paths, %d through link loops\n", seed, trees,
                accepted, looping);
}

}  // namespace
