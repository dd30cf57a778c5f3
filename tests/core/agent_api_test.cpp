/*
 * Tests AgentApi against FakeServer. It checks exact request bodies and headers, the validation of
 * answer shapes, the mapping of HTTP statuses and charsets to ApiException or DecodingError,
 * time-outs, connection reuse, concurrent requests, transport failures and close(). It also covers
 * the user-facing texts of describeConnectionError. failureOf awaits a task that must throw and
 * returns what it threw. as<E> then tests that exception's type and gives access to its fields.
 */
#include "core/agent_api.h"

#include "support/async.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <QTcpServer>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// The message for a successful status whose body is not the expected JSON object.
const QString kNotOurServer =
    "That address didn't answer like a Mirelune server. Check the server address.";

class AgentApiTest : public ::testing::Test {
protected:
    FakeServer server;
    // The fixture's client has a token, so its requests carry "Bearer tok-123".
    std::shared_ptr<AgentApi> api = AgentApi::create(server.url(), QStringLiteral("tok-123"));

    // The failure of a task, as the exception it threw.
    template <typename T>
    std::exception_ptr failureOf(QCoro::Task<T> task) {
        try {
            await(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        // A task that succeeds records a test failure and gives null. as<E> then also gives null,
        // so the caller's expectation fails too.
        ADD_FAILURE() << "the task did not fail";
        return nullptr;
    }
};

// Rethrows the error and catches it as E. A copy is kept in a thread_local optional so the
// returned pointer outlives the catch block. The next call for the same E on this thread
// overwrites that copy.
template <typename E>
const E* as(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        static thread_local std::optional<E> kept;
        kept.emplace(e);
        return &*kept;
    } catch (...) {
        return nullptr;
    }
}

TEST_F(AgentApiTest, TrailingSlashesAreAllRemoved) {
    // All three trailing slashes are removed, so requests have no doubled slash in their target.
    auto slashed = AgentApi::create(server.url() + "///");
    EXPECT_EQ(slashed->baseUrl(), server.url());
    server.reply("POST", "/api/agent/pair",
                 Reply::json({{"token", "t"}, {"deviceId", "d"}, {"workspaceName", "w"}}));
    await(slashed->pair("ABCD1234", "Laptop"));
    ASSERT_EQ(server.count("/api/agent/pair"), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/agent/pair");
}

TEST_F(AgentApiTest, PairSendsOrderedBodyAndStoresTheToken) {
    // This client starts without a token; pair() keeps the returned one, and the heartbeat
    // afterwards sends "Bearer new-token".
    auto fresh = AgentApi::create(server.url());
    server.reply(
        "POST", "/api/agent/pair",
        Reply::json({{"token", "new-token"}, {"deviceId", "dev-1"}, {"workspaceName", "Home"}}));
    server.reply("POST", "/api/agent/heartbeat", Reply::json({{"pendingCommands", 3}}));

    const PairResult result = await(fresh->pair("ABCD1234", "Laptop"));
    EXPECT_EQ(result.deviceId, "dev-1");
    EXPECT_EQ(result.token, "new-token");
    EXPECT_EQ(result.workspaceName, "Home");

    const RecordedRequest pairRequest = server.requests("/api/agent/pair").at(0);
    // The body's keys go out in a fixed order: code, name, platform, agentVersion.
    EXPECT_EQ(pairRequest.body,
              R"({"code":"ABCD1234","name":"Laptop","platform":"linux","agentVersion":"0.3.2"})");
    EXPECT_EQ(pairRequest.header("content-type"), "application/json");
    // Pairing sends no authorization header.
    EXPECT_EQ(pairRequest.header("authorization"), "");

    // The same object goes on with authorised requests.
    EXPECT_EQ(await(fresh->heartbeat(1, 2, Json::array())), 3);
    EXPECT_EQ(server.requests("/api/agent/heartbeat").at(0).header("authorization"),
              "Bearer new-token");
}

TEST_F(AgentApiTest, PairAnswerOfTheWrongShapeIsMalformed) {
    // Three bad shapes each give MalformedAnswer: workspaceName is missing, the token is a number,
    // or the answer is an array instead of an object.
    for (const Json& answer :
         {Json{{"token", "t"}, {"deviceId", "d"}},
          Json{{"token", 5}, {"deviceId", "d"}, {"workspaceName", "w"}}, Json::array()}) {
        server.queue("POST", "/api/agent/pair", Reply::json(answer));
        EXPECT_NE(as<MalformedAnswer>(failureOf(api->pair("c", "n"))), nullptr) << answer.dump();
    }
}

TEST_F(AgentApiTest, HeartbeatBodyAndPendingCommands) {
    const Json roots = Json::array(
        {{{"path", "/a"}, {"available", true}}, {{"path", "/b"}, {"available", false}}});
    // A fractional count is cut toward zero: 2.9 gives 2.
    server.queue("POST", "/api/agent/heartbeat", Reply::json({{"pendingCommands", 2.9}}));
    EXPECT_EQ(await(api->heartbeat(100, 200, roots)), 2);
    EXPECT_EQ(
        server.requests()[0].body,
        R"({"freeBytes":100,"totalBytes":200,"agentVersion":"0.3.2","roots":[{"path":"/a","available":true},{"path":"/b","available":false}]})");
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok-123");

    server.queue("POST", "/api/agent/heartbeat", Reply::json(Json::object()));
    // A missing or null pendingCommands counts as 0, but a string such as "2" is malformed.
    EXPECT_EQ(await(api->heartbeat(0, 0, Json::array())), 0);
    server.queue("POST", "/api/agent/heartbeat", Reply::json({{"pendingCommands", nullptr}}));
    EXPECT_EQ(await(api->heartbeat(0, 0, Json::array())), 0);
    server.queue("POST", "/api/agent/heartbeat", Reply::json({{"pendingCommands", "2"}}));
    EXPECT_NE(as<MalformedAnswer>(failureOf(api->heartbeat(0, 0, Json::array()))), nullptr);
}

// An empty success body is enough for reportResult and index. pair, heartbeat and pollCommands
// need a body, so they fail with MalformedAnswer.
TEST_F(AgentApiTest, EmptySuccessBodies) {
    server.reply("POST", "/api/agent/commands/c1/result", Reply::empty());
    server.reply("POST", "/api/agent/index", Reply::empty(204));
    server.reply("POST", "/api/agent/pair", Reply::empty());
    server.reply("POST", "/api/agent/heartbeat", Reply::empty());
    server.reply("GET", "/api/agent/commands", Reply::empty());

    await(api->reportResult("c1", true, Json::object()));
    await(api->index(Json::array()));
    EXPECT_NE(as<MalformedAnswer>(failureOf(api->pair("c", "n"))), nullptr);
    EXPECT_NE(as<MalformedAnswer>(failureOf(api->heartbeat(0, 0, Json::array()))), nullptr);
    EXPECT_NE(as<MalformedAnswer>(failureOf(api->pollCommands())), nullptr);
}

struct ErrorCase {
    const char* name;
    Reply reply;
    std::int64_t status;
    QString message;
};

TEST_F(AgentApiTest, AnswersThatFailWithApiException) {
    // A 200 that is not a JSON object gives kNotOurServer. A string error field becomes the
    // message. A non-string error gives a generic text for the status. A 5xx page gives the
    // server-problem text, and an empty 404 says no server is there.
    const std::vector<ErrorCase> cases = {
        {"html page", Reply::text("<html>hi</html>", "text/html"), 200, kNotOurServer},
        {"json null", Reply::text("null", "application/json"), 200, kNotOurServer},
        {"500 with error text", Reply::json({{"error", "Disk full on server"}}, 500), 500,
         "Disk full on server"},
        {"502 html", Reply::text("<html>bad gateway</html>", "text/html", 502), 502,
         "Mirelune had a problem on its side (error 502). Try again in a minute."},
        {"400 numeric error", Reply::json({{"error", 7}}, 400), 400,
         "The server refused this (error 400)."},
        {"404 empty", Reply::empty(404), 404,
         "That address doesn't have a Mirelune server. Check the server address."},
        {"409 error text", Reply::json({{"error", "Already done"}}, 409), 409, "Already done"},
    };
    for (const ErrorCase& c : cases) {
        server.queue("POST", "/api/agent/index", c.reply);
        const auto* error = as<ApiException>(failureOf(api->index(Json::array())));
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->statusCode(), c.status) << c.name;
        EXPECT_EQ(error->message(), c.message) << c.name;
    }
}

TEST_F(AgentApiTest, UnauthorizedWinsOverAnErrorBody) {
    // A 401 yields UnauthorizedException even though the body has its own error text.
    server.reply("GET", "/api/agent/commands", Reply::json({{"error", "token revoked"}}, 401));
    const auto error = failureOf(api->pollCommands());
    ASSERT_NE(as<UnauthorizedException>(error), nullptr);
    EXPECT_EQ(textOf(error), "This device was disconnected from Mirelune. Pair it again.");
}

TEST_F(AgentApiTest, CharsetDecoding) {
    // "é" in UTF-8 and in ISO-8859-1.
    const std::string utf8Body = "{\"error\":\"caf\xc3\xa9\"}";
    const std::string latin1Body = "{\"error\":\"caf\xe9\"}";
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
        std::optional<QString> message;  // nothing: a decoding error
    };
    // JSON without a charset is decoded as UTF-8, and invalid UTF-8 is a DecodingError. An
    // explicit charset is honoured, even when quoted. Text without a charset, and any unknown
    // charset, fall back to Latin-1. US-ASCII refuses bytes above 0x7f.
    const std::vector<Case> cases = {
        {"json is utf-8", utf8Body, "application/json", QString::fromUtf8("caf\xc3\xa9")},
        {"json with bad utf-8", latin1Body, "application/json", std::nullopt},
        {"explicit latin-1", latin1Body, "application/json; charset=ISO-8859-1",
         QString::fromUtf8("caf\xc3\xa9")},
        {"quoted utf-8", utf8Body, "application/json; charset=\"utf-8\"",
         QString::fromUtf8("caf\xc3\xa9")},
        {"text without charset is latin-1", utf8Body, "text/plain",
         QString::fromLatin1("caf\xc3\xa9")},
        {"unknown charset is latin-1", utf8Body, "application/json; charset=klingon",
         QString::fromLatin1("caf\xc3\xa9")},
        {"ascii refuses high bytes", utf8Body, "application/json; charset=us-ascii", std::nullopt},
    };
    for (const Case& c : cases) {
        server.queue("POST", "/api/agent/index", Reply::text(c.body, c.contentType, 400));
        const auto error = failureOf(api->index(Json::array()));
        if (c.message) {
            const auto* apiError = as<ApiException>(error);
            ASSERT_NE(apiError, nullptr) << c.name;
            EXPECT_EQ(apiError->message(), *c.message) << c.name;
        } else {
            EXPECT_NE(as<DecodingError>(error), nullptr)
                << c.name << ": " << textOf(error).toStdString();
        }
    }
}

TEST_F(AgentApiTest, PollParsesCommandsInOrder) {
    server.queue("GET", "/api/agent/commands",
                 Reply::json({{"commands",
                               {{{"id", "1"}, {"type", "list"}, {"payload", {{"path", "/a"}}}},
                                {{"id", "2"}, {"type", "mkdir"}, {"payload", Json::object()}}}}}));
    const auto commands = await(api->pollCommands());
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].id, "1");
    EXPECT_EQ(commands[0].type, "list");
    EXPECT_EQ(commands[0].payload, Json({{"path", "/a"}}));
    EXPECT_EQ(commands[1].type, "mkdir");
    // The poll adds wait=25 to its target and sends a JSON content type even on a GET.
    EXPECT_EQ(server.requests()[0].target, "/api/agent/commands?wait=25");
    EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");

    server.queue("GET", "/api/agent/commands", Reply::json({{"commands", Json::array()}}));
    EXPECT_TRUE(await(api->pollCommands()).empty());
}

TEST_F(AgentApiTest, PollOfTheWrongShapeFailsWhole) {
    // One bad command fails the whole poll: in the third answer the second command has no payload,
    // the fourth has a numeric id, and the fifth has an array as its payload.
    const std::vector<Json> answers = {
        Json::array(),
        Json{{"commands", "none"}},
        Json{{"commands",
              {{{"id", "1"}, {"type", "list"}, {"payload", Json::object()}},
               {{"id", "2"}, {"type", "list"}}}}},
        Json{{"commands", {{{"id", 1}, {"type", "list"}, {"payload", Json::object()}}}}},
        Json{{"commands", {{{"id", "1"}, {"type", "list"}, {"payload", Json::array()}}}}},
    };
    for (const Json& answer : answers) {
        server.queue("GET", "/api/agent/commands", Reply::json(answer));
        EXPECT_NE(as<MalformedAnswer>(failureOf(api->pollCommands())), nullptr) << answer.dump();
    }
}

TEST_F(AgentApiTest, ReportForms) {
    server.reply("POST", "/api/agent/commands/c1/result", Reply::empty());
    // The result object keeps its key order, b before a.
    await(api->reportResult("c1", true, Json{{"b", 1}, {"a", 2}}));
    // The optional parts appear only when given: defer only when true, result only when not
    // nullopt, and error only when set.
    await(api->reportResult("c1", false, std::nullopt, true, QStringLiteral("later")));
    await(api->reportResult("c1", false, Json{{"code", "not_in_trash"}}, false,
                            QStringLiteral("gone")));
    await(api->reportResult("c1", false, std::nullopt, false, QStringLiteral("bad")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].body, R"({"ok":true,"result":{"b":1,"a":2}})");
    EXPECT_EQ(requests[1].body, R"({"ok":false,"defer":true,"error":"later"})");
    EXPECT_EQ(requests[2].body, R"({"ok":false,"result":{"code":"not_in_trash"},"error":"gone"})");
    EXPECT_EQ(requests[3].body, R"({"ok":false,"error":"bad"})");
}

TEST_F(AgentApiTest, ErrorTextsAreCutAt2000Characters) {
    server.reply("POST", "/api/agent/commands/c1/result", Reply::empty());
    // "€" is one UTF-16 code unit; the cut counts code units, not bytes.
    for (const int length : {1999, 2000, 2001, 5000}) {
        await(api->reportResult("c1", false, std::nullopt, false, QString(length, QChar(0x20AC))));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<int> expected = {1999, 2000, 2000, 2000};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].json()["error"].get<QString>().size(), expected[i]);
    }
}

TEST_F(AgentApiTest, CommandIdsCannotChangeTheReportPath) {
    // The fake server routes by the decoded path; what went over the wire is the target.
    server.reply("POST", "/api/agent/commands/a/../../pair?x/result", Reply::empty());
    await(api->reportResult("a/../../pair?x", true, Json::object()));
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/agent/commands/a%2F..%2F..%2Fpair%3Fx/result");
}

TEST_F(AgentApiTest, IndexBodyLeavesOutEmptyOptionalParts) {
    server.reply("POST", "/api/agent/index", Reply::empty());
    await(api->index(Json::array()));
    // The arguments are entries, removedPaths, scanId and completedDirs; empty or missing parts
    // are left out of the body.
    await(api->index(Json::array({{{"path", "/a"}}}), {"/x", "/y"}, QStringLiteral("scan-1"),
                     {"/d"}));
    await(api->index(Json::array(), {"/gone"}));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].body, R"({"entries":[]})");
    EXPECT_EQ(
        requests[1].body,
        R"({"entries":[{"path":"/a"}],"removedPaths":["/x","/y"],"scanId":"scan-1","completedDirs":["/d"]})");
    EXPECT_EQ(requests[2].body, R"({"entries":[],"removedPaths":["/gone"]})");
}

TEST(AgentApiTimeout, HeadTimeOutButSlowBodiesAreFine) {
    FakeServer server;
    auto api =
        AgentApi::create(server.url(), std::nullopt, ApiTimeouts{.request = 300ms, .poll = 300ms});
    // The head is delayed 1500ms, past the 300ms limit, so the request fails with RequestTimeout.
    // The description uses the host and port of the URL passed to describeConnectionError, not
    // those of the request.
    server.queue("POST", "/api/agent/index", Reply::empty().after(1500ms));
    try {
        await(api->index(Json::array()));
        FAIL() << "expected a time-out";
    } catch (...) {
        EXPECT_NE(as<RequestTimeout>(std::current_exception()), nullptr);
        EXPECT_EQ(
            describeConnectionError(std::current_exception(), "https://srv.example:8443/base"),
            "The Mirelune server at srv.example:8443 is taking too long to respond. "
            "Retrying automatically.");
    }

    // The head arrives at once; the body takes longer than the head's time-out.
    Reply slowBody = Reply::json({{"commands", Json::array()}});
    // The body comes 900ms after the head, longer than the 300ms limit, and the poll still
    // succeeds: the limit covers only the wait for the head.
    slowBody.bodyDelay = 900ms;
    server.queue("GET", "/api/agent/commands", slowBody);
    EXPECT_TRUE(await(api->pollCommands()).empty());
}

TEST(AgentApiConcurrency, LongPollDoesNotHoldUpOtherRequests) {
    FakeServer server;
    auto api = AgentApi::create(server.url(), QStringLiteral("t"));
    Reply held = Reply::json({{"commands", Json::array()}});
    // A held reply is withheld until server.release().
    held.hold = true;
    server.reply("GET", "/api/agent/commands", held);
    server.reply("POST", "/api/agent/commands/1/result", Reply::empty().after(50ms));
    server.reply("POST", "/api/agent/index", Reply::empty().after(50ms));

    // Coroutines take what they use as parameters: a lambda's captures die with the lambda.
    bool pollDone = false;
    auto poll = [](AgentApi* api, bool* done) -> QCoro::Task<> {
        co_await api->pollCommands();
        *done = true;
    }(api.get(), &pollDone);
    // Several reports and index batches go out beside the held poll and all finish.
    int done = 0;
    std::vector<QCoro::Task<>> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back([](AgentApi* api, int* done) -> QCoro::Task<> {
            co_await api->reportResult("1", true, Json::object());
            co_await api->index(Json::array());
            ++*done;
        }(api.get(), &done));
    }
    // All eight report-then-index sequences finish while the poll is still held.
    EXPECT_TRUE(waitUntil([&] { return done == 8; }, 10s));
    EXPECT_FALSE(pollDone);
    server.release();
    EXPECT_TRUE(waitUntil([&] { return pollDone; }));
}

TEST(AgentApiConcurrency, RequestsOneAfterAnotherShareAConnection) {
    FakeServer server;
    server.reply("POST", "/api/agent/index", Reply::empty());
    auto api = AgentApi::create(server.url(), QStringLiteral("t"));
    for (int i = 0; i < 5; ++i)
        await(api->index(Json::array()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const RecordedRequest& request : requests) {
        // The same client port on every request means one TCP connection was reused.
        EXPECT_EQ(request.clientPort, requests[0].clientPort) << "a new connection per request";
    }
}

TEST(AgentApiTransport, ConnectionFailuresAreClassified) {
    // A port nobody listens on: bind one, then close it.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    const QString refusedUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    auto refused = AgentApi::create(refusedUrl);
    try {
        await(refused->index(Json::array()));
        FAIL();
    } catch (...) {
        EXPECT_EQ(describeConnectionError(std::current_exception(), refusedUrl),
                  QStringLiteral("The Mirelune server at 127.0.0.1:%1 isn't running or can't be "
                                 "reached. Retrying automatically.")
                      .arg(port));
    }

    // The .invalid top-level name is reserved and never resolves.
    const QString unknownUrl = QStringLiteral("http://no-such-host.invalid");
    auto unknown = AgentApi::create(unknownUrl);
    try {
        await(unknown->index(Json::array()));
        FAIL();
    } catch (...) {
        EXPECT_EQ(describeConnectionError(std::current_exception(), unknownUrl),
                  "Can't find no-such-host.invalid. Check your internet connection. Retrying "
                  "automatically.");
    }
}

TEST(AgentApiTransport, SelfSignedCertificateIsATlsFailure) {
    // The self-signed certificate is refused during the handshake, so the fake server records no
    // request.
    FakeServer server(FakeServer::Options{.tls = true});
    server.reply("POST", "/api/agent/index", Reply::empty());
    auto api = AgentApi::create(server.url());
    try {
        await(api->index(Json::array()));
        FAIL() << "a self-signed certificate was accepted";
    } catch (...) {
        EXPECT_EQ(describeConnectionError(std::current_exception(), server.url()),
                  QStringLiteral("Couldn't make a secure connection to 127.0.0.1:%1. Check the "
                                 "server address.")
                      .arg(server.port()));
    }
    EXPECT_EQ(server.count(), 0u);
}

TEST(AgentApiTransport, DroppedConnectionFails) {
    FakeServer server;
    Reply drop;
    // drop makes the server close the connection without answering, which counts as a
    // NetworkFailure.
    drop.drop = true;
    server.reply("POST", "/api/agent/index", drop);
    auto api = AgentApi::create(server.url());
    try {
        await(api->index(Json::array()));
        FAIL();
    } catch (...) {
        EXPECT_NE(as<NetworkFailure>(std::current_exception()), nullptr)
            << textOf(std::current_exception()).toStdString();
        EXPECT_EQ(describeConnectionError(std::current_exception(), server.url()),
                  QStringLiteral("Can't reach the Mirelune server at 127.0.0.1:%1. Retrying "
                                 "automatically.")
                      .arg(server.port()));
    }
}

TEST(AgentApiTransport, CloseAbortsRequestsInFlightAndRefusesLaterOnes) {
    FakeServer server;
    Reply held = Reply::json({{"commands", Json::array()}});
    held.hold = true;
    server.reply("GET", "/api/agent/commands", held);
    auto api = AgentApi::create(server.url());
    std::exception_ptr pollError;
    auto poll = [](AgentApi* api, std::exception_ptr* error) -> QCoro::Task<> {
        try {
            co_await api->pollCommands();
        } catch (...) {
            *error = std::current_exception();
        }
    }(api.get(), &pollError);
    ASSERT_TRUE(waitUntil([&] { return server.count() == 1; }));
    // close() aborts the held poll with a NetworkFailure, and any later request throws
    // ClientClosed at once.
    api->close();
    ASSERT_TRUE(waitUntil([&] { return pollError != nullptr; }));
    EXPECT_NE(as<NetworkFailure>(pollError), nullptr);
    try {
        await(api->index(Json::array()));
        FAIL();
    } catch (const ClientClosed&) {
    }
}

TEST(DescribeConnectionError, Rules) {
    const QString url = "https://mirelune.example:8443/some/path";
    // 5xx gives the problem text with its status, 429 gives busy, and any other status gives the
    // server's message. Unreachable networks become "No network connection". Other errors are
    // sorted by their text: a socket exception, a failed host lookup, or a failed certificate
    // check; anything else gets the generic unreachable text.
    const auto of = [&](auto error) {
        return describeConnectionError(std::make_exception_ptr(error), url);
    };
    EXPECT_EQ(of(ApiException(503, "whatever")),
              "The Mirelune server had a problem (error 503). Retrying automatically.");
    EXPECT_EQ(of(ApiException(429, "slow down")), "The Mirelune server is busy. Retrying shortly.");
    EXPECT_EQ(of(ApiException(409, "Conflict here")), "Conflict here");
    EXPECT_EQ(of(NetworkFailure(QNetworkReply::UnknownNetworkError, "Network unreachable")),
              "No network connection. Retrying automatically.");
    EXPECT_EQ(of(NetworkFailure(QNetworkReply::UnknownNetworkError, "No route to host")),
              "No network connection. Retrying automatically.");
    EXPECT_EQ(of(std::runtime_error("SocketException: errno = 111")),
              "The Mirelune server at mirelune.example:8443 isn't running or can't be reached. "
              "Retrying automatically.");
    EXPECT_EQ(of(std::runtime_error("Failed host lookup: 'x'")),
              "Can't find mirelune.example:8443. Check your internet connection. Retrying "
              "automatically.");
    EXPECT_EQ(of(std::runtime_error("CERTIFICATE_VERIFY_FAILED")),
              "Couldn't make a secure connection to mirelune.example:8443. Check the server "
              "address.");
    EXPECT_EQ(of(std::runtime_error("Connection reset by peer")),
              "Can't reach the Mirelune server at mirelune.example:8443. Retrying automatically.");
    // Without a port only the host is shown; an address without authority gives an empty host.
    EXPECT_EQ(
        describeConnectionError(std::make_exception_ptr(RequestTimeout()), "https://a.example/x"),
        "The Mirelune server at a.example is taking too long to respond. Retrying "
        "automatically.");
    // "mailto:x" has no authority, so the host is empty and the sentence keeps two spaces.
    EXPECT_EQ(describeConnectionError(std::make_exception_ptr(RequestTimeout()), "mailto:x"),
              "The Mirelune server at  is taking too long to respond. Retrying automatically.");
}

}  // namespace
