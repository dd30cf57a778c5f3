#pragma once

#include "core/errors.h"
#include "core/sandbox.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace halcyra {

// The item asked for is no longer in the trash; reported to the server with its own code.
class NotInTrash : public CommandFailure {
public:
    explicit NotInTrash(const QString& path)
        : CommandFailure(
              QStringLiteral("It's no longer in the trash (it may have been emptied): ") + path,
              QStringLiteral("not_in_trash")),
          path_(path) {}
    const QString& path() const { return path_; }

private:
    QString path_;
};

// Where "delete" puts items and "restore" takes them back from.
class Trash {
public:
    virtual ~Trash() = default;
    // Moves the item (a canonical path inside a root) into the trash; where it went, when this
    // trash can tell.
    virtual QCoro::Task<std::optional<QString>> moveToTrash(QString path) = 0;
    // Brings an item back to `path` (as sent by the server), or beside it under a free name, and
    // returns where it now is. `trashedAs` is what moveToTrash reported, when known.
    virtual QCoro::Task<QString> restore(QString path, std::optional<QString> trashedAs) = 0;
};

// The trash of this platform's desktop.
std::shared_ptr<Trash> platformTrash(std::shared_ptr<const Sandbox> sandbox);

}  // namespace halcyra
