// Index benchmark: walks a generated tree with Indexer::indexPath against a loopback server that
// accepts the index requests, and prints, from the same run, the indexer's wall time and rate,
// the wall time of find(1) listing and stating the same warm tree, their ratio, the indexer's
// peak resident memory and the event loop's worst lag during the walk.
//
// Usage: index_bench [FILES [FOLDERS [TREE]]]
//   FILES    files in the tree (default 200000)
//   FOLDERS  folders in the tree (default 10000)
//   TREE     where the tree lives (default /tmp/halcyra-index-bench); an existing tree of the
//            same size is reused

#include "core/agent_api.h"
#include "core/indexer.h"
#include "core/sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace halcyra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kExtensions[] = {".jpg", ".png", ".txt",  ".pdf",  ".docx",   ".mp4",
                                       "",     ".md",  ".json", ".heic", ".tar.gz", ".cpp"};

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

bool makeFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// FOLDERS folders two levels deep (about sqrt(FOLDERS) groups), the files spread evenly over them,
// with sizes set by truncation so that the tree costs no disk space.
void generateTree(const std::string& tree, long files, long folders) {
    const std::string marker = tree + "/.bench-tree";
    const std::string signature = std::to_string(files) + " " + std::to_string(folders);
    {
        std::ifstream in(marker);
        std::string found;
        std::getline(in, found);
        if (found == signature)
            return;
    }
    std::printf("generating %ld files in %ld folders under %s...\n", files, folders, tree.c_str());
    std::fflush(stdout);
    if (std::system(("rm -rf '" + tree + "'").c_str()) != 0)
        std::exit(1);
    makeFolder(tree);

    const long groups = std::max(1L, static_cast<long>(std::sqrt(static_cast<double>(folders))));
    std::vector<std::string> all;
    for (long g = 0; g < groups && static_cast<long>(all.size()) < folders; ++g) {
        all.push_back(tree + "/group-" + std::to_string(g));
    }
    for (long i = 0; static_cast<long>(all.size()) < folders; ++i) {
        all.push_back(all[static_cast<std::size_t>(i % groups)] + "/folder-" + std::to_string(i));
    }
    for (const std::string& folder : all) {
        if (!makeFolder(folder)) {
            std::perror(folder.c_str());
            std::exit(1);
        }
    }
    for (long f = 0; f < files; ++f) {
        const std::string& folder = all[static_cast<std::size_t>(f % folders)];
        const std::string path = folder + "/file-" + std::to_string(f) +
                                 kExtensions[static_cast<std::size_t>(f) % std::size(kExtensions)];
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, (f * 7919) % 5'000'000) != 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
    std::ofstream(marker) << signature << "\n";
}

double timeFind(const std::string& tree) {
    const std::string command = "find '" + tree + "' -printf '%p\\t%s\\t%T@\\n' >/dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "find failed\n");
        std::exit(1);
    }
    return seconds(Clock::now() - start);
}

long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length + 1);
    }
    return -1;
}

// Accepts index requests as a server would, counting them and their records. A small HTTP/1.1
// server of its own rather than a library's: it acknowledges every read at once (TCP_QUICKACK)
// and answers in one write, so the client's Nagle wait on the last piece of each request body
// does not turn into the 40 ms of a delayed acknowledgement on loopback, which would measure the
// kernel's timers rather than the indexer.
class Sink {
public:
    Sink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("sink");
            std::exit(1);
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Sink() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (std::thread& connection : connections_)
            connection.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    long requests() const { return requests_; }
    long records() const { return records_; }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections_.emplace_back([this, fd] {
                pthread_setname_np(pthread_self(), "sink");
                serve(fd);
            });
        }
    }

    bool receive(int fd, std::string& buffer) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        char chunk[256 * 1024];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    void serve(int fd) {
        converse(fd);
        ::close(fd);
    }

    // Answers requests on one connection until the client closes it.
    void converse(int fd) {
        std::string buffer;
        for (;;) {
            std::size_t headEnd;
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!receive(fd, buffer))
                    return;
            }
            std::string head = buffer.substr(0, headEnd);
            for (char& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t field = head.find("content-length:");
            const std::size_t bodyLength =
                field == std::string::npos ? 0
                                           : std::strtoul(head.c_str() + field + 15, nullptr, 10);
            while (buffer.size() < headEnd + 4 + bodyLength) {
                if (!receive(fd, buffer))
                    return;
            }
            const std::string_view body(buffer.data() + headEnd + 4, bodyLength);
            long found = 0;
            for (std::size_t at = 0; (at = body.find("\"path\":", at)) != std::string::npos;
                 at += 7) {
                ++found;
            }
            records_ += found;
            ++requests_;
            buffer.erase(0, headEnd + 4 + bodyLength);
            static constexpr std::string_view kAnswer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(kAnswer.size())) {
                return;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, joined at the end
    std::atomic<long> requests_{0};
    std::atomic<long> records_{0};
};

struct Run {
    std::int64_t count = 0;
    double wall = 0;
    double worstLagMs = 0;
    long peakKb = 0;
    std::string error;
};

QCoro::Task<> indexOnce(Indexer& indexer, QString tree, Run& run) {
    // A 10 ms timer shows how long the loop was kept from its other work.
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    auto last = Clock::now();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        run.worstLagMs = std::max(
            run.worstLagMs, std::chrono::duration<double, std::milli>(now - last).count() - 10.0);
        last = now;
    });
    ticker.start(10);

    const auto start = Clock::now();
    try {
        run.count = co_await indexer.indexPath(tree);
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    run.wall = seconds(Clock::now() - start);
    run.peakKb = statusKb("VmHWM:");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long files = argc > 1 ? std::atol(argv[1]) : 200'000;
    const long folders = argc > 2 ? std::atol(argv[2]) : 10'000;
    const std::string tree = argc > 3 ? argv[3] : "/tmp/halcyra-index-bench";
    if (files < 0 || folders < 1) {
        std::fprintf(stderr, "usage: index_bench [FILES [FOLDERS [TREE]]]\n");
        return 2;
    }
    generateTree(tree, files, folders);

    Sink sink;
    const auto sandbox = std::make_shared<const Sandbox>(QStringList{QString::fromStdString(tree)});
    const QString root = sandbox->roots().first();
    Indexer indexer(AgentApi::create(sink.url(), QStringLiteral("bench")), sandbox);

    timeFind(tree);  // warms the caches for both
    const double find = timeFind(tree);

    // Peak memory from here on: the walk's, not the tree generation's.
    const long baseKb = statusKb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";

    Run run;
    QTimer::singleShot(0, [&] {
        [](Indexer& indexer, QString root, Run& run) -> QCoro::Task<> {
            co_await indexOnce(indexer, root, run);
            QCoreApplication::quit();
        }(indexer, root, run);
    });
    app.exec();
    if (!run.error.empty()) {
        std::fprintf(stderr, "indexPath failed: %s\n", run.error.c_str());
        return 1;
    }
    const double findAfter = timeFind(tree);

    std::printf("tree:                 %s (%ld files, %ld folders)\n", tree.c_str(), files,
                folders);
    std::printf("indexer:              %.3f s, %lld entries, %.0f entries/s\n", run.wall,
                static_cast<long long>(run.count), static_cast<double>(run.count) / run.wall);
    std::printf("server received:      %ld requests, %ld records\n", sink.requests(),
                sink.records());
    std::printf("find -printf:         %.3f s before, %.3f s after the indexer\n", find, findAfter);
    std::printf("indexer / find:       %.2f (target: at most 1.00)\n",
                run.wall / std::min(find, findAfter));
    std::printf("peak resident memory: %.1f MB (%.1f MB before the walk; target: under 60 MB)\n",
                static_cast<double>(run.peakKb) / 1024.0, static_cast<double>(baseKb) / 1024.0);
    std::printf("worst event-loop lag: %.1f ms (target: under 50 ms)\n", run.worstLagMs);
    return 0;
}
