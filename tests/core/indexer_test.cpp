/*
 * Drives Indexer against a FakeServer that records every POST to the index endpoint, then decodes
 * those bodies to check what was sent. Each body carries a scanId and an entries array of records
 * (path, parentPath, name, isFolder, sizeBytes, mimeType and, when readable, modifiedAt). A
 * folder's path goes into completedDirs once its contents have all been sent. A fixture builds a
 * Sandbox over a temporary folder and an Indexer with a short retry delay, and its helpers turn
 * the recorded bodies into record maps, path lists and completed-folder lists. Other tests call
 * skipPath, mimeTypeForName, isoUtcMillis, newScanId and Indexer::entryFor directly.
 */
#include "core/indexer.h"

#include "core/paths.h"

#include "support/async.h"
#include "support/fake_server.h"
#include "support/temp_tree.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

using namespace halcyra;
using namespace halcyra::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Path every walk posts to; the fake server answers and records requests by it.
constexpr char kIndex[] = "/api/agent/index";

// Sets access and modification time together to seconds plus nanoseconds, so the sub-second part
// of modifiedAt can be checked.
void setModified(const QString& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    // had_ and old_ are read before the value is replaced, so the destructor can tell an unset
    // variable from an empty one.
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    // A variable that was unset is unset again rather than left set to an empty value.
    ~ScopedEnv() { had_ ? qputenv(name_, old_) : qunsetenv(name_); }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

class IndexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Standing reply of an empty JSON object. Replies queued in a test are used first, and
        // this one answers every request after them, as the retry tests rely on.
        server_.reply("POST", kIndex, Reply::json(Json::object()));
        useRoots({dir_.path()});
    }

    // Replaces both the sandbox and the indexer, so a test that needs other roots or settings
    // calls this after SetUp. The 10 ms default keeps the retry tests fast.
    void useRoots(const QStringList& roots, IndexerSettings settings = {.retryDelay = 10ms}) {
        sandbox_ = std::make_shared<const Sandbox>(roots);
        indexer_ = std::make_shared<Indexer>(AgentApi::create(server_.url(), QStringLiteral("t")),
                                             sandbox_, settings);
    }
    QString root() const { return sandbox_->roots().first(); }

    // Runs one walk to its end and returns the count it reports.
    std::int64_t index(const QString& path, bool recursive = true,
                       std::function<void(std::int64_t)> progress = nullptr) {
        return await(indexer_->indexPath(path, recursive, std::move(progress)));
    }

    std::vector<Json> bodies() const {
        std::vector<Json> result;
        for (const RecordedRequest& request : server_.requests(kIndex)) {
            result.push_back(request.json());
        }
        return result;
    }
    // Every record sent, by path, across all requests.
    std::map<QString, Json> records() const {
        // A path sent twice keeps only its last record here, so a size check on this map cannot
        // catch duplicates; the batch-size test counts them separately.
        std::map<QString, Json> result;
        for (const Json& body : bodies()) {
            for (const Json& record : body["entries"]) {
                result[record["path"].get<QString>()] = record;
            }
        }
        return result;
    }
    std::vector<QString> paths() const {
        std::vector<QString> result;
        for (const auto& [path, record] : records())
            result.push_back(path);
        return result;
    }
    std::vector<QString> completed() const {
        std::vector<QString> result;
        for (const Json& body : bodies()) {
            if (!body.contains("completedDirs"))
                continue;
            for (const Json& path : body["completedDirs"])
                result.push_back(path.get<QString>());
        }
        return result;
    }
    // An empty string stands for the root itself: under({"", "sub"}) gives the root and root/sub.
    std::vector<QString> under(std::initializer_list<const char*> relative) const {
        std::vector<QString> result;
        for (const char* path : relative) {
            result.push_back(*path == 0 ? root() : root() + u'/' + QString::fromUtf8(path));
        }
        return result;
    }

    QTemporaryDir dir_;
    FakeServer server_;
    std::shared_ptr<const Sandbox> sandbox_;
    std::shared_ptr<Indexer> indexer_;
};

TEST_F(IndexerTest, MissingPathGivesZeroAndSendsNothing) {
    // A missing path and a dangling link both give 0 and no request at all.
    EXPECT_EQ(index(root() + QStringLiteral("/nothing")), 0);
    makeTree(root(), {QStringLiteral("dangling -> nowhere")});
    EXPECT_EQ(index(root() + QStringLiteral("/dangling")), 0);
    EXPECT_EQ(server_.count(kIndex), 0u);
}

TEST_F(IndexerTest, FileGivesOneRecordInOrderWithItsFolderAsParent) {
    makeTree(root(), {QStringLiteral("docs/notes.txt")});
    const QString file = root() + QStringLiteral("/docs/notes.txt");
    QFile handle(file);
    ASSERT_TRUE(handle.open(QIODevice::WriteOnly));
    ASSERT_EQ(handle.write(QByteArray(1234, 'x')), 1234);
    handle.close();
    // 250'999'999 ns must come out as .250, so milliseconds are cut, not rounded.
    setModified(file, 1714555800, 250'999'999);

    EXPECT_EQ(index(file), 1);
    const std::vector<Json> sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    // A single file lists no completed folder, and neither completedDirs nor removedPaths appears
    // in its body.
    EXPECT_FALSE(sent[0].contains("completedDirs"));
    EXPECT_FALSE(sent[0].contains("removedPaths"));
    const Json expected = {{"path", file.toStdString()},
                           {"parentPath", (root() + QStringLiteral("/docs")).toStdString()},
                           {"name", "notes.txt"},
                           {"isFolder", false},
                           {"sizeBytes", 1234},
                           {"mimeType", "text/plain"},
                           {"modifiedAt", "2024-05-01T09:30:00.250Z"}};
    EXPECT_EQ(sent[0]["entries"], Json::array({expected}));
    EXPECT_EQ(sent[0]["entries"][0].dump(), expected.dump());  // key order too
}

TEST_F(IndexerTest, NamesNeedingEscapesOrNotUtf8GoOutAsValidJson) {
    // Raw names, as the file system holds them; the last one is not valid UTF-8.
    const std::vector<QByteArray> names = {"quote\"and\\back",
                                           "tab\tand\x01"
                                           "control",
                                           "caf\xc3\xa9",
                                           "bad\xff"
                                           "byte"};
    const QByteArray folder = QFile::encodeName(root());
    for (const QByteArray& name : names) {
        // Created with open on the raw bytes, so the names reach the file system exactly as
        // written instead of passing through QString.
        const int fd = ::open((folder + '/' + name).constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Four files plus the root folder make 5.
    EXPECT_EQ(index(root()), 5);
    // Removed right after the walk, before any expectation can end the test.
    for (const QByteArray& name : names)
        ::unlink((folder + '/' + name).constData());
    std::set<QString> sentNames;
    for (const auto& [path, record] : records())
        sentNames.insert(record["name"].get<QString>());
    // The undecodable byte 0xff comes back as the replacement character U+FFFD (EF BF BD in
    // UTF-8), so the body stays valid JSON.
    EXPECT_EQ(sentNames, (std::set<QString>{lastComponent(root()), "quote\"and\\back",
                                            "tab\tand\x01"
                                            "control",
                                            QString::fromUtf8("caf\xc3\xa9"),
                                            QString::fromUtf8("bad\xef\xbf\xbd"
                                                              "byte")}));
}

TEST_F(IndexerTest, EmptyRootFolderIsOneRecordAndComplete) {
    EXPECT_EQ(index(root()), 1);
    const std::vector<Json> sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    const Json& record = sent[0]["entries"][0];
    // The sandbox root has no parent, and a folder has no type and reports size 0.
    EXPECT_EQ(record["parentPath"], nullptr);
    EXPECT_EQ(record["name"], lastComponent(root()).toStdString());
    EXPECT_EQ(record["isFolder"], true);
    EXPECT_EQ(record["sizeBytes"], 0);
    EXPECT_EQ(record["mimeType"], nullptr);
    EXPECT_TRUE(record.contains("modifiedAt"));
    // An empty root is complete in the same request that carries its record.
    EXPECT_EQ(sent[0]["completedDirs"], Json::array({root().toStdString()}));
}

TEST_F(IndexerTest, BigFolderGoesOutInBatchesAndCompletesInTheLast) {
    for (int i = 0; i < 2500; ++i) {
        QFile(root() + QStringLiteral("/f%1.jpg").arg(i)).open(QIODevice::WriteOnly);
    }
    std::vector<std::int64_t> progress;
    // 2500 files plus the root give 2501. With batches of 1000 that is 1000, 1000 and 501 entries,
    // and progress is called after each request with the running total.
    EXPECT_EQ(index(root(), true, [&](std::int64_t sent) { progress.push_back(sent); }), 2501);

    const std::vector<Json> sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["entries"].size(), 1000u);
    EXPECT_EQ(sent[1]["entries"].size(), 1000u);
    EXPECT_EQ(sent[2]["entries"].size(), 501u);
    // Only the last request can mark the root complete, since some of its files were still unsent
    // before it.
    EXPECT_FALSE(sent[0].contains("completedDirs"));
    EXPECT_FALSE(sent[1].contains("completedDirs"));
    EXPECT_EQ(sent[2]["completedDirs"], Json::array({root().toStdString()}));
    EXPECT_THAT(progress, ElementsAre(1000, 2000, 2501));

    // Twenty digits, a dash and eight lowercase hex digits, the shape newScanId is checked for
    // below.
    const QRegularExpression scanId(QStringLiteral("^[0-9]{20}-[0-9a-f]{8}$"));
    const QString id = sent[0]["scanId"].get<QString>();
    EXPECT_TRUE(scanId.match(id).hasMatch()) << id.toStdString();
    for (const Json& body : sent)
        EXPECT_EQ(body["scanId"], id.toStdString());
    EXPECT_EQ(records().size(), 2501u);
    EXPECT_EQ(records().at(root() + QStringLiteral("/f7.jpg"))["mimeType"], "image/jpeg");

    // A second walk is a new scan.
    index(root() + QStringLiteral("/f1.jpg"));
    EXPECT_NE(bodies().back()["scanId"], id.toStdString());
}

// With tiny batches every request stays within its limits, no record is sent twice, and a folder
// is reported complete only in or after the requests that carried everything it holds.
TEST_F(IndexerTest, CompletedFoldersFollowTheirRecordsAtAnyBatchSize) {
    // Folder dN holds N subfolders eM, each with M files, plus 2N files gK, and empty holds twelve
    // empty folders. That makes 1 root + 6 d + 15 e + 20 f + 30 g + 13 for empty and its
    // subfolders = 85 paths.
    QStringList tree;
    for (int a = 0; a < 6; ++a) {
        tree << QStringLiteral("d%1/").arg(a);
        for (int b = 0; b < a; ++b) {
            tree << QStringLiteral("d%1/e%2/").arg(a).arg(b);
            for (int f = 0; f < b; ++f)
                tree << QStringLiteral("d%1/e%2/f%3").arg(a).arg(b).arg(f);
        }
        for (int f = 0; f < 2 * a; ++f)
            tree << QStringLiteral("d%1/g%2").arg(a).arg(f);
    }
    for (int e = 0; e < 12; ++e)
        tree << QStringLiteral("empty/x%1/").arg(e);
    makeTree(root(), tree);
    std::vector<QString> everything{root()};
    std::set<QString> folders{root()};
    for (const QString& entry : tree) {
        QString path = root() + u'/' + entry;
        if (path.endsWith(u'/')) {
            path.chop(1);
            folders.insert(path);
        }
        everything.push_back(path);
    }
    // empty is in tree only through its subfolders, so it is added here both as a path and as a
    // folder.
    everything.push_back(root() + QStringLiteral("/empty"));
    folders.insert(root() + QStringLiteral("/empty"));
    std::sort(everything.begin(), everything.end());
    everything.erase(std::unique(everything.begin(), everything.end()), everything.end());

    // Batch 1 sends one record per request and 1000 sends everything at once; 2, 3 and 7 split the
    // walk at uneven points.
    for (const int batch : {1, 2, 3, 7, 1000}) {
        SCOPED_TRACE(batch);
        FakeServer server;
        server.reply("POST", kIndex, Reply::json(Json::object()));
        Indexer indexer(AgentApi::create(server.url(), QStringLiteral("t")), sandbox_,
                        {.batchSize = batch, .retryDelay = 10ms});
        std::vector<std::int64_t> progress;
        const std::int64_t count =
            await(indexer.indexPath(root(), true, [&](std::int64_t n) { progress.push_back(n); }));
        EXPECT_EQ(count, static_cast<std::int64_t>(everything.size()));

        std::set<QString> seen;
        std::vector<QString> sentPaths;
        std::set<QString> done;
        std::int64_t carried = 0;
        std::vector<std::int64_t> expectedProgress;
        for (const RecordedRequest& request : server.requests(kIndex)) {
            const Json body = request.json();
            ASSERT_LE(body["entries"].size(), static_cast<std::size_t>(batch));
            for (const Json& record : body["entries"]) {
                const QString path = record["path"].get<QString>();
                EXPECT_TRUE(seen.insert(path).second) << path.toStdString();
                // A record whose parent was already reported complete would mean the folder was
                // declared finished too early.
                EXPECT_FALSE(done.count(parentPath(path))) << path.toStdString();
                sentPaths.push_back(path);
            }
            // Progress is expected only for requests that carry entries, so a request holding
            // nothing but completedDirs must not report progress.
            if (!body["entries"].empty()) {
                carried += static_cast<std::int64_t>(body["entries"].size());
                expectedProgress.push_back(carried);
            }
            if (!body.contains("completedDirs"))
                continue;
            ASSERT_LE(body["completedDirs"].size(), static_cast<std::size_t>(batch));
            for (const Json& folder : body["completedDirs"]) {
                const QString path = folder.get<QString>();
                // A folder may be complete only after its own record has been sent.
                EXPECT_TRUE(seen.count(path)) << "folder complete before its own record";
                EXPECT_TRUE(done.insert(path).second);
            }
        }
        std::sort(sentPaths.begin(), sentPaths.end());
        EXPECT_EQ(sentPaths, everything);
        // Every folder, empty ones included, is completed exactly once.
        EXPECT_EQ(done, folders);
        EXPECT_EQ(progress, expectedProgress);
    }
}

TEST_F(IndexerTest, OneLevelWalkRecordsSubfoldersWithoutListingThem) {
    makeTree(root(), {QStringLiteral("top.txt"), QStringLiteral("sub/inner.txt"),
                      QStringLiteral("sub/deeper/")});
    // Root, sub and top.txt make 3; the contents of sub are not listed.
    EXPECT_EQ(index(root(), false), 3);
    EXPECT_THAT(paths(), UnorderedElementsAreArray(under({"", "sub", "top.txt"})));
    const Json sub = records().at(root() + QStringLiteral("/sub"));
    EXPECT_EQ(sub["isFolder"], true);
    EXPECT_EQ(sub["sizeBytes"], 0);
    // sub is recorded with size 0 but is not complete, because its contents were never listed.
    EXPECT_THAT(completed(), ElementsAre(root()));
}

TEST_F(IndexerTest, LinksBelowThePathAreNeitherRecordedNorFollowed) {
    QTemporaryDir outside;
    makeTree(outside.path(), {QStringLiteral("secret.txt")});
    makeTree(root(), {QStringLiteral("real/file.txt"), QStringLiteral("real/to-file -> file.txt"),
                      QStringLiteral("to-outside -> ") + outside.path(),
                      QStringLiteral("to-real -> real"), QStringLiteral("dangling -> gone")});
    // Only root, real and real/file.txt count; the link to the outside, the link to real, the
    // dangling link and real/to-file are all left out.
    EXPECT_EQ(index(root()), 3);
    EXPECT_THAT(paths(), UnorderedElementsAreArray(under({"", "real", "real/file.txt"})));

    // A link given as the path itself is followed.
    EXPECT_EQ(index(root() + QStringLiteral("/to-real")), 2);
    // The records keep the link's own path, to-real/file.txt, not the path of the folder it points
    // to.
    EXPECT_TRUE(records().count(root() + QStringLiteral("/to-real/file.txt")));
}

TEST_F(IndexerTest, SkippedNamesAndEverythingBelowThemStayOut) {
    // sub/THUMBS.DB shows that name matching ignores case, while sub/halcyra.txt and keep.txt show
    // that similar names are kept.
    makeTree(root(), {QStringLiteral("keep.txt"), QStringLiteral(".halcyra-part-7"),
                      QStringLiteral("Thumbs.db"), QStringLiteral("sub/THUMBS.DB"),
                      QStringLiteral("sub/.DS_Store"), QStringLiteral("sub/Desktop.ini"),
                      QStringLiteral(".Trash-1000/files/x.txt"), QStringLiteral("lost+found/y"),
                      QStringLiteral("$RECYCLE.BIN/z"), QStringLiteral(".halcyra"),
                      QStringLiteral("sub/.halcyrax/deep.txt"), QStringLiteral("sub/halcyra.txt")});
    index(root());
    // The contents of skipped folders, such as .Trash-1000/files/x.txt, are absent too.
    EXPECT_THAT(paths(),
                UnorderedElementsAreArray(under({"", "keep.txt", "sub", "sub/halcyra.txt"})));
}

TEST_F(IndexerTest, HomeCachesAreSkippedOnlyDirectlyInHome) {
    makeTree(root(),
             {QStringLiteral(".cache/a"), QStringLiteral("snap/b"), QStringLiteral(".config/c"),
              QStringLiteral("Documents/.cache/d"), QStringLiteral("Documents/snap/")});
    {
        // HOME ends with a slash, so the home rule must still match the folders beside it. The
        // inner scope restores HOME before the checks.
        ScopedEnv home("HOME", QFile::encodeName(root() + u'/'));
        index(root());
    }
    // .cache, snap and .config directly under home are left out, while the same names inside
    // Documents are kept.
    EXPECT_THAT(paths(),
                UnorderedElementsAreArray(under({"", "Documents", "Documents/.cache",
                                                 "Documents/.cache/d", "Documents/snap"})));
}

TEST(SkipPath, Rules) {
    ScopedEnv home("HOME", "/home/u");
    // System folder names are skipped only at the top of the disk and in any case (/Usr), while
    // /data/proc is kept. Home rules apply only directly under /home/u, and name rules such as
    // Thumbs.db or .Trash-1000 apply anywhere.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"/data/.halcyra-part-1", true},
        {"/data/.Halcyra-x", false},
        {"/data/Thumbs.db", true},
        {"/data/THUMBS.DB", true},
        {"/data/ehthumbs.db", true},
        {"/data/desktop.INI", true},
        {"/data/.ds_store", true},
        {"/data/.Trash-1000", true},
        {"/data/.trash", true},
        {"/data/.Trashes", true},
        {"/data/System Volume Information", true},
        {"/data/.Spotlight-V100", true},
        {"/data/lost+found", true},
        {"/data/trash-1000", false},
        {"/proc", true},
        {"/usr", true},
        {"/Usr", true},
        {"/home", false},
        {"/data/proc", false},
        {"/home/u/.cache", true},
        {"/home/u/snap", true},
        {"/home/u/Library", true},
        {"/home/u/.local", true},
        {"/home/u/.var", true},
        {"/home/u/.config", true},
        {"/home/u/Documents", false},
        {"/home/u/Documents/.cache", false},
        {"/home/u/.bashrc", false},
    };
    for (const auto& [path, skipped] : cases) {
        EXPECT_EQ(skipPath(QString::fromUtf8(path)), skipped) << path;
    }
    // With HOME unset the home rules stop applying but the name rules still hold; ScopedEnv then
    // restores the original HOME.
    qunsetenv("HOME");
    EXPECT_FALSE(skipPath(QStringLiteral("/home/u/.cache")));
    EXPECT_TRUE(skipPath(QStringLiteral("/home/u/Thumbs.db")));
}

TEST_F(IndexerTest, TheSystemFoldersOfTheWholeDiskStayOut) {
    // Non-recursive, so only the top level of the real disk is read.
    useRoots({QStringLiteral("/")});
    index(QStringLiteral("/"), false);
    const std::vector<QString> listed = paths();
    for (const char* system : {"/proc", "/usr", "/etc", "/sys", "/dev"}) {
        EXPECT_THAT(listed, ::testing::Not(::testing::Contains(QString::fromUtf8(system))));
    }
    // The disk root is named "/" and is the parent of /home, which is checked only where it
    // exists.
    EXPECT_THAT(listed, ::testing::Contains(QStringLiteral("/")));
    if (QFileInfo(QStringLiteral("/home")).isDir()) {
        EXPECT_THAT(listed, ::testing::Contains(QStringLiteral("/home")));
        EXPECT_EQ(records().at(QStringLiteral("/home"))["parentPath"], "/");
    }
    EXPECT_EQ(records().at(QStringLiteral("/"))["name"], "/");
}

TEST(IndexerRecords, RootsHaveTheirOwnNames) {
    struct Case {
        const char* root;
        const char* name;
    };
    // emulated/0 has a fixed name. A root shaped like 1a2b-3c4d gets a drive label in either case,
    // while one without the dash, or a deeper root, keeps its last component.
    for (const Case& c :
         {Case{"/storage/emulated/0", "Internal storage"},
          Case{"/storage/1a2b-3c4d", "SD card or USB drive (1a2b-3c4d)"},
          Case{"/storage/1A2B-3C4D", "SD card or USB drive (1A2B-3C4D)"},
          Case{"/storage/1a2b3c4d", "1a2b3c4d"}, Case{"/storage/1a2b-3c4d/x", "x"}}) {
        // This server is never contacted, because entryFor only builds a record.
        Indexer indexer(AgentApi::create(QStringLiteral("http://127.0.0.1:9")),
                        std::make_shared<const Sandbox>(QStringList{QString::fromUtf8(c.root)}));
        struct stat details {};
        // Only the mode is set, marking a folder; every other detail stays zero.
        details.st_mode = S_IFDIR | 0755;
        const Json record = indexer.entryFor(QString::fromUtf8(c.root), details);
        EXPECT_EQ(record["name"], c.name) << c.root;
        EXPECT_EQ(record["parentPath"], nullptr) << c.root;
    }
}

TEST(IndexerRecords, UnreadableDetailsGiveNoDateAndNoSize) {
    Indexer indexer(AgentApi::create(QStringLiteral("http://127.0.0.1:9")),
                    std::make_shared<const Sandbox>(QStringList{QStringLiteral("/r")}));
    const struct stat unused {};
    // The third argument sets isFolder while the zeroed details give no date and size 0. The MIME
    // type still comes from the extension, whatever its case (.PNG).
    const Json file = indexer.entryFor(QStringLiteral("/r/a/photo.PNG"), unused, false);
    EXPECT_EQ(file.dump(), R"({"path":"/r/a/photo.PNG","parentPath":"/r/a","name":"photo.PNG",)"
                           R"("isFolder":false,"sizeBytes":0,"mimeType":"image/png"})");
    const Json folder = indexer.entryFor(QStringLiteral("/r/a"), unused, true);
    EXPECT_EQ(folder["isFolder"], true);
    EXPECT_EQ(folder["mimeType"], nullptr);
    EXPECT_FALSE(folder.contains("modifiedAt"));
}

TEST(IndexerRecords, MimeTypesComeFromTheExtensionOnly) {
    // Only the last extension counts (archive.tar.gz is gzip). A name with no extension, ending in
    // a dot or whose only dot comes first has no type, even a well-known one such as Makefile.
    const std::vector<std::pair<const char*, std::optional<const char*>>> cases = {
        {"a.txt", "text/plain"},      {"A.JPG", "image/jpeg"},
        {"b.Pdf", "application/pdf"}, {"archive.tar.gz", "application/gzip"},
        {"README", std::nullopt},     {"Makefile", std::nullopt},
        {"core", std::nullopt},       {"x.nosuchextension", std::nullopt},
        {"trailing.", std::nullopt},  {".bashrc", std::nullopt},
        {"noext", std::nullopt},
    };
    for (const auto& [name, type] : cases) {
        const std::optional<QString> found = mimeTypeForName(QString::fromUtf8(name));
        if (type) {
            EXPECT_EQ(found, QString::fromUtf8(*type)) << name;
        } else {
            // gtest evaluates the streamed message only when the expectation fails, so found is
            // dereferenced only when it holds a value.
            EXPECT_EQ(found, std::nullopt) << name << " gave " << found->toStdString();
        }
    }
}

TEST(IndexerRecords, DatesAreUtcWithMilliseconds) {
    // Nanoseconds are cut to milliseconds; -1 s plus 500'000'000 ns gives half a second before the
    // epoch, and the last second of year 9999 still formats in full.
    EXPECT_EQ(isoUtcMillis(0, 0), QStringLiteral("1970-01-01T00:00:00.000Z"));
    EXPECT_EQ(isoUtcMillis(1714555800, 250'999'999), QStringLiteral("2024-05-01T09:30:00.250Z"));
    EXPECT_EQ(isoUtcMillis(951782400, 1'000'000), QStringLiteral("2000-02-29T00:00:00.001Z"));
    EXPECT_EQ(isoUtcMillis(-1, 500'000'000), QStringLiteral("1969-12-31T23:59:59.500Z"));
    EXPECT_EQ(isoUtcMillis(253402300799, 999'000'000), QStringLiteral("9999-12-31T23:59:59.999Z"));
}

TEST(ScanId, MicrosecondsAndEightRandomHexDigits) {
    const std::chrono::system_clock::time_point at{
        std::chrono::microseconds(1'700'000'000'123'456)};
    // 1'700'000'000'123'456 µs is padded to 20 digits, 00001700000000123456, then come a dash and
    // 8 hex digits: 29 characters.
    const QString first = newScanId(at);
    EXPECT_EQ(first.size(), 29);
    EXPECT_TRUE(first.startsWith(QStringLiteral("00001700000000123456-")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("-[0-9a-f]{8}$")).match(first).hasMatch());
    // 21 ids from the same instant; asking for more than 15 distinct leaves room for rare random
    // collisions.
    std::set<QString> ids{first};
    for (int i = 0; i < 20; ++i)
        ids.insert(newScanId(at));
    EXPECT_GT(ids.size(), 15u);  // the random part differs between calls
}

TEST_F(IndexerTest, ServerErrorsAndTooManyRequestsAreRetriedWithBackoff) {
    // With a 40 ms base, two 503 replies are followed by a success on the third request. The gaps
    // are at least 40 and 80 ms, so the delay doubles on each retry, and the same body is resent.
    useRoots({dir_.path()}, {.retryDelay = 40ms});
    server_.queue("POST", kIndex, Reply::json({{"error", "busy"}}, 503));
    server_.queue("POST", kIndex, Reply::json({{"error", "busy"}}, 503));
    EXPECT_EQ(index(root()), 1);
    const std::vector<RecordedRequest> sent = server_.requests(kIndex);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_GE(sent[1].receivedAt - sent[0].receivedAt, 40ms);
    EXPECT_GE(sent[2].receivedAt - sent[1].receivedAt, 80ms);
    EXPECT_EQ(sent[0].body, sent[2].body);
}

// Five 429 replies use up the attempts: the walk throws ApiException with status 429 after exactly
// five requests, and the gaps grow 10, 20, 40 and 80 ms.
TEST_F(IndexerTest, RepeatedTooManyRequestsFailAfterFiveAttempts) {
    for (int i = 0; i < 5; ++i) {
        server_.queue("POST", kIndex, Reply::json({{"error", "slow down"}}, 429));
    }
    try {
        index(root());
        FAIL() << "the walk succeeded";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.statusCode(), 429);
    }
    const std::vector<RecordedRequest> sent = server_.requests(kIndex);
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 1; i < 5; ++i) {
        EXPECT_GE(sent[i].receivedAt - sent[i - 1].receivedAt, 10ms * (1 << (i - 1)));
    }
}

// 2500 files need three requests. The second is answered 400, and the walk throws at once, with no
// retry and no third request.
TEST_F(IndexerTest, RefusedRequestsFailAtOnceAndNothingMoreIsSent) {
    for (int i = 0; i < 2500; ++i) {
        QFile(root() + QStringLiteral("/f%1").arg(i)).open(QIODevice::WriteOnly);
    }
    server_.queue("POST", kIndex, Reply::json(Json::object()));
    server_.queue("POST", kIndex, Reply::json({{"error", "bad batch"}}, 400));
    EXPECT_THROW(index(root()), ApiException);
    EXPECT_EQ(server_.count(kIndex), 2u);

    // A 401 on the next walk's first request raises UnauthorizedException, also without a retry,
    // so the count rises by one.
    server_.queue("POST", kIndex, Reply::empty(401));
    EXPECT_THROW(index(root()), UnauthorizedException);
    EXPECT_EQ(server_.count(kIndex), 3u);
}

TEST_F(IndexerTest, ConnectionFailuresAreRetried) {
    // A dropped connection is retried once, and the second request gets the standing reply.
    server_.queue("POST", kIndex, Reply{.drop = true});
    EXPECT_EQ(index(root()), 1);
    EXPECT_EQ(server_.count(kIndex), 2u);
}

TEST_F(IndexerTest, MaxEntriesEndsTheWalkWithTheFolderIncomplete) {
    makeTree(root(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                      QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("sub/f")});
    // Root, a to e, sub and sub/f are 8 entries. maxEntries 4 stops at 4, so no folder, not even
    // the root, is reported complete.
    useRoots({dir_.path()}, {.batchSize = 2, .retryDelay = 10ms, .maxEntries = 4});
    EXPECT_EQ(index(root()), 4);
    EXPECT_EQ(records().size(), 4u);
    EXPECT_TRUE(completed().empty());
}

TEST_F(IndexerTest, AWalkOutlivesItsIndexer) {
    for (int i = 0; i < 1500; ++i) {
        QFile(root() + QStringLiteral("/f%1").arg(i)).open(QIODevice::WriteOnly);
    }
    // Each reply waits 20 ms so the walk is still running when the indexer and sandbox are
    // released; its 1501 entries need two requests.
    server_.reply("POST", kIndex, Reply::json(Json::object()).after(20ms));
    QCoro::Task<std::int64_t> walk = indexer_->indexPath(root());
    // With both shared pointers reset the walk still has to finish, so it must keep alive what it
    // uses.
    indexer_.reset();
    sandbox_.reset();
    EXPECT_EQ(await(std::move(walk)), 1501);
    EXPECT_EQ(server_.count(kIndex), 2u);
}

// Refused permissions need an unprivileged user: root reads everything.
TEST_F(IndexerTest, UnreadableFoldersAreRecordedButNeverComplete) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    // QTemporaryDir's folder is made traversable so that user 65534 can reach the tree.
    ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0);
    makeTree(root(), {QStringLiteral("open/a.txt"), QStringLiteral("locked/hidden.txt"),
                      QStringLiteral("listonly/b.txt"), QStringLiteral("listonly/inner/c.txt"),
                      QStringLiteral("z.txt")});
    // At mode 0, locked is recorded from its parent's listing, but its own contents cannot be
    // listed.
    ASSERT_EQ(::chmod(QFile::encodeName(root() + QStringLiteral("/locked")).constData(), 0), 0);
    // Readable but not searchable: the names list, their details cannot be read.
    ASSERT_EQ(::chmod(QFile::encodeName(root() + QStringLiteral("/listonly")).constData(), 0444),
              0);

    QProcess helper;
    // The helper runs the walk as 65534 against this server and prints the count. Its requests are
    // still recorded by server_ in this process.
    helper.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                  QStringLiteral("--clear-groups"), QStringLiteral(INDEXER_TEST_HELPER),
                  server_.url(), root(), root()});
    ASSERT_TRUE(helper.waitForFinished(60'000));
    ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
    // 8 = root, open, open/a.txt, locked, listonly, listonly/b.txt, listonly/inner and z.txt;
    // locked/hidden.txt and listonly/inner/c.txt are never seen.
    EXPECT_EQ(helper.readAllStandardOutput().trimmed(), "8");

    EXPECT_THAT(paths(),
                UnorderedElementsAreArray(under({"", "open", "open/a.txt", "locked", "listonly",
                                                 "listonly/b.txt", "listonly/inner", "z.txt"})));
    // listonly is complete because all its names were listed. locked, whose names could not be
    // read, is not, and neither is listonly/inner.
    EXPECT_THAT(completed(), UnorderedElementsAreArray(under({"", "open", "listonly"})));
    const auto all = records();
    EXPECT_EQ(all.at(root() + QStringLiteral("/locked"))["isFolder"], true);
    EXPECT_TRUE(all.at(root() + QStringLiteral("/locked")).contains("modifiedAt"));
    const Json& unreadable = all.at(root() + QStringLiteral("/listonly/b.txt"));
    // b.txt is listed but its details cannot be read, so it has no date, size 0 and a type taken
    // from its name.
    EXPECT_FALSE(unreadable.contains("modifiedAt"));
    EXPECT_EQ(unreadable["sizeBytes"], 0);
    EXPECT_EQ(unreadable["mimeType"], "text/plain");
    // listonly/inner is still known to be a folder, though like b.txt it has no date.
    EXPECT_EQ(all.at(root() + QStringLiteral("/listonly/inner"))["isFolder"], true);
    EXPECT_FALSE(all.at(root() + QStringLiteral("/listonly/inner")).contains("modifiedAt"));

    ::chmod(QFile::encodeName(root() + QStringLiteral("/locked")).constData(), 0755);
    ::chmod(QFile::encodeName(root() + QStringLiteral("/listonly")).constData(), 0755);
}

}  // namespace
