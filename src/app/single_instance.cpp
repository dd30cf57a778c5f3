/*
 * Keeps one agent per user with an exclusive flock on a lock file, held open for the object's
 * lifetime, plus a local socket beside it. claim() must run first: it takes the lock, then
 * listens. A later launch uses notifyRunning() to send a "show" line, and each such line received
 * emits showRequested().
 */
#include "app/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace halcyra {

namespace {

constexpr char kShowRequest[] = "show\n";

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
    if (folder_.isEmpty()) {
        folder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    }
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
    server_.close();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

QString SingleInstance::socketPath() const {
    return folder_ + QStringLiteral("/halcyra.socket");
}
QString SingleInstance::lockPath() const {
    return folder_ + QStringLiteral("/halcyra.lock");
}

bool SingleInstance::claim() {
    QDir().mkpath(folder_);
    const QByteArray lock = QFile::encodeName(lockPath());
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning("Could not open the instance lock %s; running without it", lock.constData());
        // Failing to open the lock lets the agent run unguarded rather than not at all.
        return true;
    }
    // Non-blocking, so a second launch learns at once that another process holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    // A socket file left by a process that crashed belongs to nobody now: the lock says so.
    QLocalServer::removeServer(socketPath());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(socketPath())) {
        qWarning("Could not listen on %s: %s", qPrintable(socketPath()),
                 qPrintable(server_.errorString()));
    }
    return true;
}

bool SingleInstance::notifyRunning(std::chrono::milliseconds limit) {
    // The running agent may have taken the lock a moment ago and not be listening yet.
    const QDeadlineTimer deadline(limit);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        // At least 1 ms, so an attempt made just before the deadline still gets a wait.
        if (socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write(kShowRequest);
            const bool written = socket.waitForBytesWritten(int(deadline.remainingTime()));
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState)
                socket.waitForDisconnected(500);
            return written;
        }
        // Retries every 50 ms until the deadline, covering the moment between the lock and the
        // listen.
        QThread::msleep(50);
    }
    return false;
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Each connection frees itself once the sender disconnects.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                // At most 64 bytes per line; trimming drops the newline, so "show\n" matches.
                if (socket->readLine(64).trimmed() == "show")
                    Q_EMIT showRequested();
            }
            // Anything else from the socket is not ours to act on.
            if (socket->bytesAvailable() > 64)
                socket->abort();
        });
    }
}

}  // namespace halcyra
