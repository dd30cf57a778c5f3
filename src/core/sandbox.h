#pragma once

#include "core/errors.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace halcyra {

// A path from the server that the agent may not use; the message says why.
class SandboxViolation : public AgentError {
public:
    using AgentError::AgentError;
};

// Names starting with this are the agent's own working files inside the roots.
inline constexpr char16_t kProtectedPrefix[] = u".halcyra";

// The one gate between paths from the server and the file system: the shared roots in canonical
// form, and the checks that confine every path to them. Immutable once made.
class Sandbox {
public:
    explicit Sandbox(const QStringList& roots);

    const QStringList& roots() const { return roots_; }

    // The canonical path of a path a command may use (roots included), or SandboxViolation.
    QString resolve(const QString& path) const;
    // Like resolve, but a root itself is refused: for items that are created, changed or removed.
    QString resolveChild(const QString& path) const;
    // Whether the (canonical) path is textually one of the roots.
    bool isRoot(const QString& path) const;
    // The first root that equals or contains the (canonical) path.
    std::optional<QString> rootOf(const QString& path) const;

    static bool isFullPath(const QString& path) { return path.startsWith(u'/'); }

private:
    static QString canonical(const QString& path);
    // As above; `unresolved` tells whether links could not be resolved and the lexical form
    // was returned.
    static QString canonical(const QString& path, bool* unresolved);
    // Throws unless the resolved path lies in a root, outside system and protected folders.
    void confine(const QString& resolved, const QString& path) const;

    QStringList roots_;
};

// Whether the path's top-level folder is one of the operating system's own (/usr, /etc, ...).
bool isUnixSystemPath(const QString& path);

}  // namespace halcyra
