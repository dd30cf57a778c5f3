#pragma once

#include "core/errors.h"
#include "core/sandbox.h"
#include "core/trash.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace halcyra {

// A trash folder that must not be used because someone else could control it.
class UnsafeTrash : public AgentError {
public:
    using AgentError::AgentError;
};

// The trash as the desktop's file manager keeps it (freedesktop.org layout): the home trash for
// items on the home trash's file system, a ".Trash-{uid}" folder at the top of any other.
class FreedesktopTrash : public Trash {
public:
    using MountSource = std::function<QStringList()>;

    FreedesktopTrash(std::shared_ptr<const Sandbox> sandbox, QString homeTrash,
                     MountSource mounts = &FreedesktopTrash::readMounts);

    const QString& homeTrash() const { return homeTrash_; }

    QCoro::Task<std::optional<QString>> moveToTrash(QString path) override;
    QCoro::Task<QString> restore(QString path, std::optional<QString> trashedAs) override;

    // XDG_DATA_HOME/Trash, or HOME/.local/share/Trash.
    static QString defaultHomeTrash();
    // The system's mount points, in the order the kernel lists them ("/" alone when unreadable).
    static QStringList readMounts();
    // The mount points of a mounts table ("/proc/self/mounts" format).
    static QStringList parseMounts(const QByteArray& table);

    // The longest mount point that holds the path.
    QString mountOf(const QString& path) const;
    // The trash folder that serves the path (always exactly one).
    QStringList trashesFor(const QString& path) const;
    // The item of the newest deletion of `path` in these trash folders.
    QCoro::Task<std::optional<QString>> newestFrom(QStringList trashes, QString path) const;

private:
    std::shared_ptr<const Sandbox> sandbox_;
    QString homeTrash_;
    MountSource mounts_;
};

std::shared_ptr<Trash> platformTrash(std::shared_ptr<const Sandbox> sandbox);

// The user id of this process.
qint64 currentUid();

// A trash name in the trash folder's files/ folder ("report.pdf", "report.2.pdf", ...) that is
// taken neither there nor by a record in the sibling info/ folder.
QCoro::Task<QString> freeTrashName(QString folder, QString name);

// The exact bytes of a .trashinfo record.
QByteArray trashInfoRecord(const QString& formerPath, const QDateTime& deletedAt);

// The former path as written after "Path=": URI percent-encoding of its UTF-8 bytes.
QByteArray encodeTrashPath(const QString& path);

}  // namespace halcyra
