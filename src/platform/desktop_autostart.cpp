/*
 * Writes and deletes the desktop entry that starts the agent at sign-in. autostartDesktopEntry
 * builds the entry's text, and execValue quotes the executable path for the Exec key and appends
 * --background. entry() finds where the file goes, under XDG_CONFIG_HOME or home/.config. enable()
 * and disable() do their file work on the Qt thread pool through onPool. onPool turns any thrown
 * exception into an exception_ptr, and the coroutine rethrows it after co_await.
 */
#include "platform/desktop_autostart.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <functional>

namespace halcyra {

namespace {

QString joined(const QString& left, const QString& right) {
    // Adds no second slash when left already ends in one. For example, a home of "/" (HOME unset)
    // gives "/.config", not "//.config".
    return left.endsWith(u'/') ? left + right : left + u'/' + right;
}

// Exec is a string value: its backslashes are escaped once more on top of the argument
// quoting, and "%" would start a field code.
QString execValue(const QString& executable) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : executable) {
        // A control character such as a line feed would end the Exec line and begin a new key, so
        // the whole path is refused instead.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            throw AgentError(
                QStringLiteral("The program's path can't go into an autostart entry: %1")
                    .arg(executable));
        }
        // First pass: argument quoting inside double quotes. These four characters get a
        // backslash, so `/opt/a$b` becomes `"/opt/a\$b"`.
        if (c == u'\\' || c == u'"' || c == u'`' || c == u'$')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    QString value;
    // Second pass: string-value escaping. Each backslash is doubled so that the reader's
    // unescaping gives back the first pass, and each % is doubled so it is not read as a field
    // code. For example, `"/opt/a\$b"` becomes `"/opt/a\\$b"`, and `/x%y` becomes `"/x%%y"`.
    for (const QChar c : quoted) {
        if (c == u'\\') {
            value += QStringLiteral("\\\\");
        } else if (c == u'%') {
            value += QStringLiteral("%%");
        } else {
            value += c;
        }
    }
    return value + QStringLiteral(" --background");
}

// File work runs on the thread pool; a plain function, so the work is no coroutine parameter.
QFuture<std::exception_ptr> onPool(std::function<void()> work) {
    // Every exception is caught on the pool thread and carried in the future's value, so none
    // escapes the worker.
    return QtConcurrent::run([work = std::move(work)]() -> std::exception_ptr {
        try {
            work();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
}

void rethrowIfSet(const std::exception_ptr& error) {
    if (error)
        std::rethrow_exception(error);
}

}  // namespace

QString autostartDesktopEntry(const QString& executable) {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Mirelune\n"
               "Comment=Keeps your files reachable from Mirelune\n"
               "Exec=") +
           execValue(executable) +
           QStringLiteral(
               "\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n");
}

DesktopAutostart::DesktopAutostart()
    : DesktopAutostart(
          qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QStringLiteral("/"),
          QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()) {}

DesktopAutostart::DesktopAutostart(QString home, QString executable)
    : home_(std::move(home)), executable_(std::move(executable)) {}

QString DesktopAutostart::entry() const {
    // qEnvironmentVariable gives an empty string when the variable is unset, so unset and empty
    // both fall back to home/.config.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = joined(home_, QStringLiteral(".config"));
    return joined(joined(config, QStringLiteral("autostart")), QStringLiteral("halcyra.desktop"));
}

QCoro::Task<> DesktopAutostart::enable() {
    // The path and the text are computed here, before the pool runs. autostartDesktopEntry's
    // AgentError is thrown straight away, and the lambda captures only copies, not this.
    const QString path = entry();
    const QByteArray text = autostartDesktopEntry(executable_).toUtf8();
    auto work = onPool([path, text] {
        const QString folder = QFileInfo(path).path();
        // mkpath also succeeds when the folder already exists, and it creates any missing parents.
        if (!QDir().mkpath(folder)) {
            throw AgentError(QStringLiteral("Could not create the folder %1").arg(folder));
        }
        // QSaveFile writes to a temporary file and replaces the entry only on commit(). A failed
        // open, a short write or a failed commit leaves any earlier entry in place.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
            throw AgentError(
                QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
        }
    });
    const std::exception_ptr error = co_await work;
    rethrowIfSet(error);
}

QCoro::Task<> DesktopAutostart::disable() {
    const QString path = entry();
    auto work = onPool([path] {
        QFile file(path);
        // QFile::exists follows links, so a dangling link would look absent; checking isSymLink
        // lets it still be removed. With no file at all, nothing is done and no error is thrown.
        if (QFileInfo(path).isSymLink() || file.exists()) {
            if (!file.remove()) {
                throw AgentError(
                    QStringLiteral("Could not delete %1: %2").arg(path, file.errorString()));
            }
        }
    });
    const std::exception_ptr error = co_await work;
    rethrowIfSet(error);
}

}  // namespace halcyra
