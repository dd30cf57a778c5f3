/*
 * Talks to the server's agent API over HTTP and turns each answer or failure into a value or a
 * typed exception. The public requests build a JSON body and go through send or sendEncoded. Those
 * call exchange for one timed round trip, then decode the body by its declared character set,
 * parse it and map error statuses to ApiException. exchange records each reply in inFlight_ so
 * that close can abort it. pair stores the returned token, which every later request sends in its
 * authorization header. describeConnectionError turns any failure into a sentence for the user.
 */
#include "core/agent_api.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

namespace halcyra {

namespace {

// Used when a success status came with a non-empty body that isn't JSON, which suggests the
// address belongs to some other web server.
const QString kNotOurServer =
    QStringLiteral("That address didn't answer like a Mirelune server. Check the server address.");

// Fallback text for an error status whose body has no string "error" field. 500 and above is the
// server's fault and 404 means a wrong address. Any other status, such as 403, reads "The server
// refused this (error 403)."
QString statusMessage(std::int64_t statusCode) {
    if (statusCode >= 500) {
        return QStringLiteral(
                   "Mirelune had a problem on its side (error %1). Try again in a minute.")
            .arg(statusCode);
    }
    if (statusCode == 404) {
        return QStringLiteral(
            "That address doesn't have a Mirelune server. Check the server address.");
    }
    return QStringLiteral("The server refused this (error %1).").arg(statusCode);
}

// Empty or non-JSON text gives nothing; only the parser's own format error is swallowed.
std::optional<Json> parseJson(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    // With exceptions off, bad input comes back as a discarded value instead of throwing, which is
    // then turned into nothing.
    Json value = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

enum class Charset { Utf8, Latin1, Ascii };

// Matches an already lowercased charset name against the aliases of the three encodings this
// client decodes. Any other name gives nothing, which charsetOf turns into Latin-1.
std::optional<Charset> knownCharset(const QByteArray& name) {
    static const QSet<QByteArray> utf8 = {"utf-8", "utf8"};
    static const QSet<QByteArray> latin1 = {
        "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",          "latin-1",    "l1",
        "cp819",      "ibm819",    "iso-ir-100", "iso_8859-1:1987", "csisolatin1"};
    static const QSet<QByteArray> ascii = {
        "us-ascii", "ascii",  "us",       "iso646-us",        "ansi_x3.4-1968", "ansi_x3.4-1986",
        "cp367",    "ibm367", "iso-ir-6", "iso_646.irv:1991", "csascii"};
    if (utf8.contains(name))
        return Charset::Utf8;
    if (latin1.contains(name))
        return Charset::Latin1;
    if (ascii.contains(name))
        return Charset::Ascii;
    return std::nullopt;
}

// Finds the charset parameter of a Content-Type header. For example, 'application/json;
// Charset="UTF-8"' splits at ';', the second part's key lowercases to charset, the quotes are
// stripped and utf-8 matches. Only the first charset parameter counts. With none, a JSON media
// type means UTF-8 and anything else means Latin-1.
Charset charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype eq = parameter.indexOf('=');
        if (eq < 0 || parameter.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(eq + 1).trimmed();
        // Two characters are required so that a lone '"' isn't taken as both the opening and the
        // closing quote.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return knownCharset(value.toLower()).value_or(Charset::Latin1);
    }
    return mediaType == "application/json" ? Charset::Utf8 : Charset::Latin1;
}

// Failures of the connection itself, as opposed to HTTP error statuses that Qt also flags.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    // Relies on the order of Qt's enum: codes below ContentAccessDenied are the connection and
    // proxy errors, and ProtocolFailure is added by hand. Errors Qt sets for HTTP statuses such as
    // 404 fall outside this set, so those answers still get their body read.
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure;
}

QString hostOf(const QString& serverUrl) {
    const QUrl url(serverUrl, QUrl::StrictMode);
    if (!url.isValid())
        return serverUrl;
    QString host = url.host();
    if (host.contains(u':'))
        host = u'[' + host + u']';
    if (url.port() != -1)
        host += u':' + QString::number(url.port());
    return host;
}

enum class ConnectionProblem { NameResolution, Refused, Unreachable, Tls, Other };

// Prefers the Qt error code carried by a NetworkFailure. Other exceptions, and codes not listed
// here, fall back to matching the lowercased error text.
ConnectionProblem classify(const std::exception& error) {
    if (const auto* network = dynamic_cast<const NetworkFailure*>(&error)) {
        switch (network->code()) {
            case QNetworkReply::HostNotFoundError:
                return ConnectionProblem::NameResolution;
            case QNetworkReply::ConnectionRefusedError:
                return ConnectionProblem::Refused;
            case QNetworkReply::NetworkSessionFailedError:
            case QNetworkReply::TemporaryNetworkFailureError:
                return ConnectionProblem::Unreachable;
            case QNetworkReply::SslHandshakeFailedError:
                return ConnectionProblem::Tls;
            default:
                break;
        }
    }
    // Other errors are recognised by the wording of the socket layer.
    const QString text = textOf(error).toLower();
    if (text.contains(u"failed host lookup") || text.contains(u"no such host") ||
        text.contains(u"nodename nor servname") || text.contains(u"host not found")) {
        return ConnectionProblem::NameResolution;
    }
    // Static so the pattern compiles once. The \b stops a longer number that merely starts with
    // the same digits from matching.
    static const QRegularExpression refusedErrno(QStringLiteral("errno = (1225|111|61)\\b"));
    if (text.contains(u"refused") || refusedErrno.match(text).hasMatch()) {
        return ConnectionProblem::Refused;
    }
    if (text.contains(u"network is unreachable") || text.contains(u"network unreachable") ||
        text.contains(u"no route to host") || text.contains(u"errno = 1231")) {
        return ConnectionProblem::Unreachable;
    }
    if (text.contains(u"handshake") || text.contains(u"certificate"))
        return ConnectionProblem::Tls;
    return ConnectionProblem::Other;
}

// Builds the user's message in order of precedence. API errors come first: 5xx and 429 are told as
// being retried, and other statuses keep their own message. Time-outs come next, then connection
// problems by classify, with the host taken from hostOf.
QString describe(const std::exception& error, const QString& serverUrl) {
    if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
        if (api->statusCode() >= 500) {
            return QStringLiteral(
                       "The Mirelune server had a problem (error %1). Retrying automatically.")
                .arg(api->statusCode());
        }
        if (api->statusCode() == 429) {
            return QStringLiteral("The Mirelune server is busy. Retrying shortly.");
        }
        // For other statuses this is the text sendEncoded chose: the server's "error" string,
        // statusMessage's fallback or kNotOurServer.
        return api->message();
    }
    const QString host = hostOf(serverUrl);
    if (dynamic_cast<const RequestTimeout*>(&error)) {
        return QStringLiteral(
                   "The Mirelune server at %1 is taking too long to respond. Retrying "
                   "automatically.")
            .arg(host);
    }
    switch (classify(error)) {
        case ConnectionProblem::NameResolution:
            return QStringLiteral(
                       "Can't find %1. Check your internet connection. Retrying automatically.")
                .arg(host);
        case ConnectionProblem::Refused:
            return QStringLiteral(
                       "The Mirelune server at %1 isn't running or can't be reached. Retrying "
                       "automatically.")
                .arg(host);
        case ConnectionProblem::Unreachable:
            return QStringLiteral("No network connection. Retrying automatically.");
        case ConnectionProblem::Tls:
            return QStringLiteral(
                       "Couldn't make a secure connection to %1. Check the server address.")
                .arg(host);
        case ConnectionProblem::Other:
            break;
    }
    return QStringLiteral("Can't reach the Mirelune server at %1. Retrying automatically.")
        .arg(host);
}

// A required string field of an answer. A missing key or a non-string value throws MalformedAnswer
// naming the key.
QString requireText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        throw MalformedAnswer(
            QStringLiteral("The server's answer has no text \"%1\"").arg(QLatin1String(key)));
    }
    return it->get<QString>();
}

// The answer body decoded strictly by its content type's character set.
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    // Only UTF-8 and US-ASCII can fail, because Latin-1 maps every byte to a character.
    switch (charsetOf(contentType)) {
        case Charset::Utf8: {
            // No decoder state carries over between calls; the whole body is decoded in this one
            // call.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = decoder(body);
            if (decoder.hasError()) {
                throw DecodingError(QStringLiteral("The server's answer is not valid UTF-8"));
            }
            return text;
        }
        case Charset::Ascii:
            for (const char byte : body) {
                // Any byte above 0x7f is outside US-ASCII. Once every byte passes, Latin-1
                // decoding yields the same characters.
                if (static_cast<unsigned char>(byte) > 0x7f) {
                    throw DecodingError(
                        QStringLiteral("The server's answer is not valid US-ASCII"));
                }
            }
            return QString::fromLatin1(body);
        case Charset::Latin1:
            break;
    }
    return QString::fromLatin1(body);
}

}  // namespace

// Rethrowing is the only way to look inside an exception_ptr. A thrown object that isn't a
// std::exception matches no pattern in classify, so it gets the generic "can't reach" text.
QString describeConnectionError(const std::exception_ptr& error, const QString& serverUrl) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e, serverUrl);
    } catch (...) {
        return describe(std::runtime_error("unknown error"), serverUrl);
    }
}

// The constructor is private, so std::make_shared can't reach it. Every instance is owned by a
// shared_ptr, which lets shared_from_this work inside each request.
std::shared_ptr<AgentApi> AgentApi::create(const QString& baseUrl, std::optional<QString> token,
                                           ApiTimeouts timeouts) {
    return std::shared_ptr<AgentApi>(new AgentApi(baseUrl, std::move(token), timeouts));
}

AgentApi::AgentApi(QString baseUrl, std::optional<QString> token, ApiTimeouts timeouts)
    : baseUrl_(std::move(baseUrl)),
      token_(std::move(token)),
      timeouts_(timeouts),
      http_(std::make_unique<QNetworkAccessManager>()) {
    while (baseUrl_.endsWith(u'/'))
        baseUrl_.chop(1);
}

AgentApi::~AgentApi() = default;

// closed_ is set before aborting, so a request started while the replies finish already fails with
// ClientClosed.
void AgentApi::close() {
    closed_ = true;
    // abort() finishes each reply synchronously, and its request removes it from the set.
    const auto replies = inFlight_;
    for (QNetworkReply* reply : replies)
        reply->abort();
}

QCoro::Task<RawAnswer> AgentApi::exchange(QByteArray method, QString path, QByteArray body,
                                          std::chrono::milliseconds headTimeout) {
    // Holding self keeps this object, its network manager and inFlight_ alive across every
    // suspension, even after the owner drops its pointer.
    auto self = shared_from_this();
    if (closed_)
        throw ClientClosed();

    // StrictMode makes a malformed address fail isValid. An address without a scheme is refused as
    // well.
    const QUrl url(baseUrl_ + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        throw UrlFormatError(QStringLiteral("Invalid server address: %1").arg(baseUrl_ + path));
    }
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json");
    if (token_)
        request.setRawHeader("authorization", "Bearer " + token_->toUtf8());

    // The coroutine resumes inside the reply's and the timer's signals, so neither may be deleted
    // directly; the guard, a receiver only, drops every connection when the frame ends.
    const auto deleteLater = [](QObject* object) { object->deleteLater(); };
    // GET goes without a body. Every other method, POST in this file, goes through
    // sendCustomRequest with the bytes.
    std::unique_ptr<QNetworkReply, decltype(deleteLater)> reply(
        method == "GET" ? http_->get(request) : http_->sendCustomRequest(request, method, body),
        deleteLater);
    std::unique_ptr<QTimer, decltype(deleteLater)> headTimer(new QTimer, deleteLater);
    QObject guard;
    // Registered before the first suspension, so close can reach this reply while it waits.
    inFlight_.insert(reply.get());

    // Only the head is timed: a long body (a chunk on a slow line) may take as long as it needs.
    bool headArrived = false;
    bool timedOut = false;
    headTimer->setSingleShot(true);
    // Once the head is in, the timer is stopped. A time-out already queued is then ignored through
    // headArrived.
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &guard, [&] {
        headArrived = true;
        headTimer->stop();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &guard, [&] { headTimer->stop(); });
    // timedOut is what lets the code after the await tell this abort apart from one made by close,
    // which surfaces as a NetworkFailure.
    QObject::connect(headTimer.get(), &QTimer::timeout, &guard, [&] {
        if (headArrived)
            return;
        timedOut = true;
        reply->abort();
    });
    headTimer->start(headTimeout);

    // Only an unfinished reply is awaited. The wait ends when it finishes, whether normally, by
    // time-out or by close.
    if (!reply->isFinished())
        co_await reply.get();
    // Removed as soon as it ends, so close never reaches a reply this frame is about to hand to
    // deleteLater.
    inFlight_.remove(reply.get());

    if (timedOut)
        throw RequestTimeout();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status attribute means no HTTP answer arrived at all. A transport error wins even when a
    // status exists. A reply aborted by close lands here.
    if (!status.isValid() || isTransportFailure(reply->error())) {
        throw NetworkFailure(reply->error(), reply->errorString());
    }
    // A 401 gets its own exception regardless of the body; its message asks the user to pair
    // again.
    if (status.toInt() == 401)
        throw UnauthorizedException();
    // Other statuses, error ones included, return with their raw body, so sendEncoded can read the
    // server's error text.
    co_return RawAnswer{status.toInt(), reply->rawHeader("content-type"), reply->readAll()};
}

QCoro::Task<std::optional<Json>> AgentApi::send(QByteArray method, QString path,
                                                std::optional<Json> body,
                                                std::optional<std::chrono::milliseconds> timeout) {
    // Arguments of a co_await are built beforehand: GCC 12 mishandles some temporaries there.
    QByteArray bytes;
    // Without a JSON body the request goes out with empty bytes.
    if (body)
        bytes = encode(*body);
    co_return co_await sendEncoded(std::move(method), std::move(path), std::move(bytes), timeout);
}

QCoro::Task<std::optional<Json>> AgentApi::sendEncoded(
    QByteArray method, QString path, QByteArray body,
    std::optional<std::chrono::milliseconds> timeout) {
    // An explicit timeout overrides the head time-out. Otherwise the client's request time-out
    // applies; pollCommands passes the poll one.
    const RawAnswer answer = co_await exchange(std::move(method), std::move(path), std::move(body),
                                               timeout.value_or(timeouts_.request));

    // A decoding error propagates before the status is looked at. A JSON null counts as no value.
    std::optional<Json> value = parseJson(decodeBody(answer.body, answer.contentType));
    if (value && value->is_null())
        value.reset();

    // For an error status the server's "error" string wins. For example, 403 with
    // {"error":"Quota"} throws ApiException(403, "Quota"). Anything else gets statusMessage's
    // text.
    if (answer.status >= 400) {
        if (value && value->is_object() && value->contains("error") &&
            (*value)["error"].is_string()) {
            throw ApiException(answer.status, (*value)["error"].get<QString>());
        }
        throw ApiException(answer.status, statusMessage(answer.status));
    }
    // An empty body on success is a valid "nothing" answer. A non-empty body must parse to a
    // non-null value, so a body of just null also ends in kNotOurServer.
    if (answer.body.isEmpty())
        co_return std::nullopt;
    if (!value)
        throw ApiException(answer.status, kNotOurServer);
    co_return value;
}

// Registers this device with a pairing code. The three answer fields are all required before
// anything is kept.
QCoro::Task<PairResult> AgentApi::pair(QString code, QString name) {
    const Json body = {
        {"code", code}, {"name", name}, {"platform", "linux"}, {"agentVersion", kAgentVersion}};
    const std::optional<Json> answer =
        co_await send("POST", QStringLiteral("/api/agent/pair"), body);
    if (!answer || !answer->is_object()) {
        throw MalformedAnswer(QStringLiteral("The server's pairing answer is not an object"));
    }
    PairResult result{requireText(*answer, "deviceId"), requireText(*answer, "token"),
                      requireText(*answer, "workspaceName")};
    // From here on, every request on this client is authorized with the new token.
    token_ = result.token;
    co_return result;
}

// Returns the server's count of pending commands. A missing or null field counts as zero.
QCoro::Task<std::int64_t> AgentApi::heartbeat(std::int64_t freeBytes, std::int64_t totalBytes,
                                              Json roots) {
    const Json body = {{"freeBytes", freeBytes},
                       {"totalBytes", totalBytes},
                       {"agentVersion", kAgentVersion},
                       {"roots", std::move(roots)}};
    const std::optional<Json> answer =
        co_await send("POST", QStringLiteral("/api/agent/heartbeat"), body);
    if (!answer || !answer->is_object()) {
        throw MalformedAnswer(QStringLiteral("The server's heartbeat answer is not an object"));
    }
    const auto pending = answer->find("pendingCommands");
    if (pending == answer->end() || pending->is_null())
        co_return 0;
    if (!pending->is_number()) {
        throw MalformedAnswer(QStringLiteral("The server's \"pendingCommands\" is not a number"));
    }
    // A fractional count is truncated toward zero, so 2.9 gives 2.
    co_return pending->is_number_float() ? static_cast<std::int64_t>(pending->get<double>())
                                         : pending->get<std::int64_t>();
}

// The poll time-out is used instead of the request time-out for the answer's head.
QCoro::Task<std::vector<AgentCommand>> AgentApi::pollCommands() {
    const std::optional<Json> answer = co_await send(
        "GET", QStringLiteral("/api/agent/commands?wait=25"), std::nullopt, timeouts_.poll);
    // A single bad item rejects the whole list, so a partial batch is never returned.
    const auto malformed = [] {
        return MalformedAnswer(QStringLiteral("The server's command list is malformed"));
    };
    if (!answer || !answer->is_object())
        throw malformed();
    const auto list = answer->find("commands");
    if (list == answer->end() || !list->is_array())
        throw malformed();

    std::vector<AgentCommand> commands;
    for (const Json& item : *list) {
        if (!item.is_object())
            throw malformed();
        const auto id = item.find("id");
        const auto type = item.find("type");
        const auto payload = item.find("payload");
        // Each command needs a string id, a string type and an object payload.
        if (id == item.end() || !id->is_string() || type == item.end() || !type->is_string() ||
            payload == item.end() || !payload->is_object()) {
            throw malformed();
        }
        commands.push_back({id->get<QString>(), type->get<QString>(), *payload});
    }
    co_return commands;
}

QCoro::Task<> AgentApi::reportResult(QString commandId, bool ok, std::optional<Json> result,
                                     bool defer, std::optional<QString> error) {
    // Optional fields appear only when set, so a plain report is just {"ok":true} or {"ok":false}.
    Json body = {{"ok", ok}};
    if (result)
        body["result"] = std::move(*result);
    if (defer)
        body["defer"] = true;
    // The error text is cut to its first 2000 UTF-16 code units.
    if (error)
        body["error"] = error->size() > 2000 ? error->left(2000) : *error;
    // The id is percent-encoded, so characters such as '/' or '?' stay inside one path segment.
    co_await send("POST",
                  QStringLiteral("/api/agent/commands/%1/result")
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(commandId))),
                  body);
}

// Encodes the entries and hands over to indexEncoded, so both entry points send the same body.
QCoro::Task<> AgentApi::index(Json entries, QStringList removedPaths, std::optional<QString> scanId,
                              QStringList completedDirs) {
    QByteArray encoded = encode(entries);
    co_await indexEncoded(std::move(encoded), std::move(removedPaths), std::move(scanId),
                          std::move(completedDirs));
}

QCoro::Task<> AgentApi::indexEncoded(QByteArray entries, QStringList removedPaths,
                                     std::optional<QString> scanId, QStringList completedDirs) {
    // The object is spliced as text around the pre-encoded entries, and empty optional parts are
    // left out. For example, entries [] with scanId "s1" gives {"entries":[],"scanId":"s1"}.
    QByteArray body = "{\"entries\":" + entries;
    if (!removedPaths.isEmpty())
        body += ",\"removedPaths\":" + encode(removedPaths);
    if (scanId)
        body += ",\"scanId\":" + encode(*scanId);
    if (!completedDirs.isEmpty())
        body += ",\"completedDirs\":" + encode(completedDirs);
    body += '}';
    co_await sendEncoded("POST", QStringLiteral("/api/agent/index"), std::move(body));
}

// Compact output with no indentation and no ASCII escaping, so non-ASCII text stays UTF-8. Invalid
// UTF-8 inside strings is replaced instead of throwing.
QByteArray encode(const Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace halcyra
