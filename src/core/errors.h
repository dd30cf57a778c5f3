#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace halcyra {

// Base of the agent's own failure kinds. what() holds the text form (UTF-8) that the server and
// the user see, so every kind is reported the same way.
class AgentError : public std::runtime_error {
public:
    explicit AgentError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// A consistency check that failed: "Bad state: {message}".
class BadState : public AgentError {
public:
    explicit BadState(const QString& message)
        : AgentError(QStringLiteral("Bad state: ") + message) {}
};

// Asks the server to send the command again later.
class DeferCommand : public AgentError {
public:
    using AgentError::AgentError;
};

// A command that can't be carried out, with an optional machine-readable code for the server.
class CommandFailure : public AgentError {
public:
    explicit CommandFailure(const QString& message, std::optional<QString> code = std::nullopt)
        : AgentError(message), code_(std::move(code)) {}
    const std::optional<QString>& code() const { return code_; }

private:
    std::optional<QString> code_;
};

// The text form of any failure: the agent's own message, or the platform's description.
QString textOf(const std::exception& error);
QString textOf(const std::exception_ptr& error);

}  // namespace halcyra
