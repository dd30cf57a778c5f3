#pragma once

#include "core/json.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace halcyra::testing {

// One request as the fake server received it.
struct RecordedRequest {
    std::string method;
    std::string path;                            // without the query
    std::string target;                          // with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point receivedAt;
    int clientPort = 0;  // tells connections apart

    std::string header(const std::string& name) const;
    Json json() const;
};

// How the fake server answers one request.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};      // before the head is sent
    std::chrono::milliseconds bodyDelay{0};  // between the head and the body
    bool hold = false;                       // wait for release() before answering
    bool drop = false;                       // close the connection without answering

    static Reply json(const Json& value, int status = 200);
    static Reply empty(int status = 200);
    static Reply text(std::string body, std::string contentType, int status = 200);
    Reply& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A scriptable HTTP(S) server on loopback, running on its own threads. Each endpoint answers
// from its queue of one-shot replies first, then from its handler; unknown endpoints answer 404.
// Every request is recorded with its headers and body.
class FakeServer {
public:
    struct Options {
        bool tls = false;  // HTTPS with a freshly made self-signed certificate
        int port = 0;      // 0: any free port
    };
    FakeServer();
    explicit FakeServer(Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    QString url() const;
    int port() const { return port_; }

    void on(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, Reply reply);
    void queue(const std::string& method, const std::string& path, Reply reply);

    std::vector<RecordedRequest> requests(const std::string& path = {}) const;
    std::size_t count(const std::string& path = {}) const;
    // Answers the requests held now; later held replies wait for the next release().
    void release();

private:
    struct Route {
        std::deque<Reply> queued;
        Handler handler;
    };
    Reply answerFor(const RecordedRequest& request);
    void waitWhileHeld();

    Options options_;
    std::string certDir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::uint64_t releases_ = 0;  // held requests wait for the next release()
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace halcyra::testing
