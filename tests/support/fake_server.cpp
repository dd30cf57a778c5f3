/*
 * Runs a scriptable loopback HTTP or HTTPS server on cpp-httplib for tests. Every GET, POST, PUT
 * and DELETE goes through one handler: it records the request, gets a Reply from answerFor, then
 * applies the reply's delay, hold, drop and body delay before answering. Held requests block a
 * pool thread until release() or the destructor changes the shared state under mutex_ and wakes
 * them. Routes, recorded requests and the release counter are shared between the test thread and
 * the server threads, and mutex_ guards all of them.
 */
#include "support/fake_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <stdexcept>

namespace halcyra::testing {

namespace {

// Casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns the port in host byte order, or -1 for other families, which never equals a real port.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// The server library does not expose its sockets; find the one of this connection among the
// process's descriptors by its two ports and shut it down, so the client sees it dropped.
void dropConnection(int localPort, int remotePort) {
    // If /proc cannot be read, nothing is shut down.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return;
    while (dirent* entry = ::readdir(fds)) {
        // atoi gives 0 for "." and "..", so this check skips them along with stdin, stdout and
        // stderr.
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2)
            continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        // Both calls fail on descriptors that are not connected sockets, which skips files and the
        // listening socket.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        // Matching both ports picks out this one connection. shutdown leaves the descriptor open,
        // so the library still closes it itself.
        if (portOf(local) == localPort && portOf(peer) == remotePort)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(fds);
}

std::string makeCertificate(const std::string& dir) {
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + dir +
        "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    return dir;
}

}  // namespace

// Looks the name up in lower case to match how the handler stores headers. A missing header gives
// an empty string, the same as an empty value.
std::string RecordedRequest::header(const std::string& name) const {
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

Json RecordedRequest::json() const {
    return Json::parse(body);
}

Reply Reply::json(const Json& value, int status) {
    return Reply{.status = status, .body = value.dump()};
}

// An empty content type makes the handler send no Content-Type header.
Reply Reply::empty(int status) {
    return Reply{.status = status, .contentType = ""};
}

Reply Reply::text(std::string body, std::string contentType, int status) {
    return Reply{.status = status, .body = std::move(body), .contentType = std::move(contentType)};
}

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : options_(options) {
    if (options_.tls) {
        // Statics, so the certificate is made once, when the first TLS server is built, and stays
        // until the process exits.
        static QTemporaryDir certificates;  // one certificate serves every TLS server of the run
        static const std::string dir = makeCertificate(certificates.path().toStdString());
        server_ = std::make_unique<httplib::SSLServer>((dir + "/cert.pem").c_str(),
                                                       (dir + "/key.pem").c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Each held or delayed request ties up one of the 32 threads, so further requests wait for a
    // free thread.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };

    server_->set_logger([](const httplib::Request&, const httplib::Response&) {});
    // Answers go out at once rather than waiting on the client's delayed acknowledgements.
    server_->set_tcp_nodelay(true);
    // Runs on pool threads. The request is recorded before it is answered, so it is counted even
    // when its reply is held or dropped.
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded{request.method, request.path,
                                 request.target, {},
                                 request.body,   std::chrono::steady_clock::now()};
        recorded.clientPort = request.remote_port;
        for (const auto& [name, value] : request.headers)
            recorded.headers[lower(name)] = value;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(recorded);
        }
        // answerFor takes the lock itself. Delay and hold run without the lock, so other requests
        // and release() can proceed meanwhile; the delay comes before the hold.
        Reply reply = answerFor(recorded);
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        if (reply.hold)
            waitWhileHeld();
        // Returns without answering; the shutdown makes the client see the connection closed.
        if (reply.drop) {
            dropConnection(request.local_port, request.remote_port);
            return;
        }
        response.status = reply.status;
        // The provider captures a copy of the reply and sleeps on the thread that writes the body.
        if (reply.bodyDelay.count() > 0) {
            // Chunked, so the head goes out before the body is ready.
            response.set_chunked_content_provider(
                reply.contentType, [reply](size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(reply.bodyDelay);
                    sink.write(reply.body.data(), reply.body.size());
                    sink.done();
                    return true;
                });
            return;
        }
        response.body = reply.body;
        if (!reply.contentType.empty())
            response.set_header("Content-Type", reply.contentType);
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Delete(".*", handle);
    // Port 0 binds any free port. A failed fixed port becomes -1 and throws below.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
    }
    if (port_ <= 0)
        throw std::runtime_error("the fake server could not listen on loopback");
    // The constructor waits until the listener runs, so requests sent right after construction are
    // accepted.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set under the lock so held handlers wake and return. Otherwise stop() could not
// finish those requests and join() would wait on them.
FakeServer::~FakeServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        released_.notify_all();
    }
    server_->stop();
    thread_.join();
}

QString FakeServer::url() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(options_.tls ? "https" : "http").arg(port_);
}

// Routes are keyed by method, a space and the exact path without query, such as "POST /a". This
// replaces any earlier handler but keeps queued replies.
void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path].handler = std::move(handler);
}

// Wraps a copy of the reply in a handler that answers every request with it.
void FakeServer::reply(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

// Queued replies are one-shot and are used first in, first out, ahead of the handler.
void FakeServer::queue(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path].queued.push_back(std::move(reply));
}

// An unknown key gives 404. A route with only queued replies gives 404 "no reply left" once its
// queue is empty. The handler is copied under the lock and called outside it, so it may call on,
// reply or queue without deadlock.
Reply FakeServer::answerFor(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto route = routes_.find(request.method + " " + request.path);
        if (route == routes_.end()) {
            return Reply::json({{"error", "no such endpoint: " + request.path}}, 404);
        }
        if (!route->second.queued.empty()) {
            Reply reply = std::move(route->second.queued.front());
            route->second.queued.pop_front();
            return reply;
        }
        if (!route->second.handler)
            return Reply::json({{"error", "no reply left"}}, 404);
        handler = route->second.handler;
    }
    return handler(request);
}

// Snapshots the counter on arrival and waits until it changes or stopping_ is set. For example, a
// request arriving at 3 wakes when release() makes it 4, while one arriving at 4 waits for the
// next release.
void FakeServer::waitWhileHeld() {
    std::unique_lock lock(mutex_);
    const std::uint64_t arrived = releases_;
    released_.wait(lock, [&] { return stopping_ || releases_ != arrived; });
}

void FakeServer::release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    released_.notify_all();
}

// An empty path returns every request; otherwise the path must match exactly, query ignored.
// Copies are returned so callers can read them without the lock.
std::vector<RecordedRequest> FakeServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    if (path.empty())
        return requests_;
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : requests_) {
        if (request.path == path)
            matching.push_back(request);
    }
    return matching;
}

std::size_t FakeServer::count(const std::string& path) const {
    return requests(path).size();
}

}  // namespace halcyra::testing
