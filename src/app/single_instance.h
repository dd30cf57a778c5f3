#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>

namespace halcyra {

// One agent per user: two agents with the same device token would carry out every command
// twice. The first launch holds a lock in the user's runtime folder (the kernel drops it when
// the process dies, however it dies) and listens on a local socket beside it; a later launch
// finds the lock taken and asks the first, through the socket, to show its window.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // folder: where the lock and the socket live; the user's runtime folder when empty.
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the user's one agent.
    bool claim();
    // Asks the running agent to show its window; true when the request was delivered.
    bool notifyRunning(std::chrono::milliseconds limit = std::chrono::seconds(5));

    QString socketPath() const;
    QString lockPath() const;

Q_SIGNALS:
    void showRequested();

private:
    void onConnection();

    QString folder_;
    int lockFd_ = -1;
    QLocalServer server_;
};

}  // namespace halcyra
