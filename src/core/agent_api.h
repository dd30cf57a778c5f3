#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace halcyra {

inline constexpr char kAgentVersion[] = "0.3.2";

struct PairResult {
    QString deviceId;
    QString token;
    QString workspaceName;
};

// One command from the server.
struct AgentCommand {
    QString id;
    QString type;
    Json payload = Json::object();
};

// The server answered with an error status (or with something that is not its API).
class ApiException : public AgentError {
public:
    ApiException(std::int64_t statusCode, const QString& message)
        : AgentError(message), statusCode_(statusCode) {}
    std::int64_t statusCode() const { return statusCode_; }

private:
    std::int64_t statusCode_;
};

// The server refused the device token (HTTP 401).
class UnauthorizedException : public AgentError {
public:
    UnauthorizedException()
        : AgentError(QStringLiteral("This device was disconnected from Mirelune. Pair it again.")) {
    }
};

// No answer head arrived within the request's time-out.
class RequestTimeout : public AgentError {
public:
    RequestTimeout() : AgentError(QStringLiteral("The server did not answer in time")) {}
};

// The transport failed (name lookup, connection, TLS, reset, aborted); carries Qt's error code.
class NetworkFailure : public AgentError {
public:
    NetworkFailure(QNetworkReply::NetworkError code, const QString& text)
        : AgentError(text), code_(code) {}
    QNetworkReply::NetworkError code() const { return code_; }

private:
    QNetworkReply::NetworkError code_;
};

// Requests made after close().
class ClientClosed : public AgentError {
public:
    ClientClosed() : AgentError(QStringLiteral("The connection to the server was closed")) {}
};

// The request address does not parse.
class UrlFormatError : public AgentError {
public:
    using AgentError::AgentError;
};

// The answer's bytes are invalid in its character set.
class DecodingError : public AgentError {
public:
    using AgentError::AgentError;
};

// A pair, heartbeat or poll answer of the wrong shape.
class MalformedAnswer : public AgentError {
public:
    using AgentError::AgentError;
};

// Time-outs for the head (status line and headers) of an answer; tests shorten them.
struct ApiTimeouts {
    std::chrono::milliseconds request{std::chrono::seconds(30)};
    std::chrono::milliseconds poll{std::chrono::seconds(40)};
};

// An answer as it came: status, content type and the whole body.
struct RawAnswer {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// The agent's one client of the server's agent API. Made with create(); every request keeps the
// object alive until it ends, so an owner may drop it while requests are in flight.
class AgentApi : public std::enable_shared_from_this<AgentApi> {
public:
    static std::shared_ptr<AgentApi> create(const QString& baseUrl,
                                            std::optional<QString> token = std::nullopt,
                                            ApiTimeouts timeouts = {});
    ~AgentApi();
    AgentApi(const AgentApi&) = delete;
    AgentApi& operator=(const AgentApi&) = delete;

    const QString& baseUrl() const { return baseUrl_; }
    const std::optional<QString>& token() const { return token_; }

    QCoro::Task<PairResult> pair(QString code, QString name);
    QCoro::Task<std::int64_t> heartbeat(std::int64_t freeBytes, std::int64_t totalBytes,
                                        Json roots);
    QCoro::Task<std::vector<AgentCommand>> pollCommands();
    QCoro::Task<> reportResult(QString commandId, bool ok,
                               std::optional<Json> result = std::nullopt, bool defer = false,
                               std::optional<QString> error = std::nullopt);
    QCoro::Task<> index(Json entries, QStringList removedPaths = {},
                        std::optional<QString> scanId = std::nullopt,
                        QStringList completedDirs = {});
    // The same request with the entries already written as a JSON array: a big batch then
    // needs no conversion on the event loop, and a retry sends the same bytes again.
    QCoro::Task<> indexEncoded(QByteArray entries, QStringList removedPaths = {},
                               std::optional<QString> scanId = std::nullopt,
                               QStringList completedDirs = {});

    // Aborts every request in flight; later requests fail with ClientClosed.
    void close();

private:
    // The request core: the decoded JSON answer, or nothing for an empty body.
    QCoro::Task<std::optional<Json>> send(QByteArray method, QString path,
                                          std::optional<Json> body = std::nullopt,
                                          std::optional<std::chrono::milliseconds> timeout = {});

    // send() with the body already written as JSON text.
    QCoro::Task<std::optional<Json>> sendEncoded(
        QByteArray method, QString path, QByteArray body,
        std::optional<std::chrono::milliseconds> timeout = {});

    // One HTTP exchange with the agent's headers; fails on transport errors, time-out and 401.
    QCoro::Task<RawAnswer> exchange(QByteArray method, QString path, QByteArray body,
                                    std::chrono::milliseconds headTimeout);

    AgentApi(QString baseUrl, std::optional<QString> token, ApiTimeouts timeouts);

    QString baseUrl_;
    std::optional<QString> token_;
    ApiTimeouts timeouts_;
    std::unique_ptr<QNetworkAccessManager> http_;
    QSet<QNetworkReply*> inFlight_;
    bool closed_ = false;
};

// The JSON text of a value, as it goes on the wire (invalid UTF-8 replaced).
QByteArray encode(const Json& value);

// The message for the user about a failed request to serverUrl.
QString describeConnectionError(const std::exception_ptr& error, const QString& serverUrl);

}  // namespace halcyra
