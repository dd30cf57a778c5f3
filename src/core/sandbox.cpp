/*
 * Confines paths from the server to the shared roots. Roots are made canonical once, at
 * construction. resolve() canonicalizes a path through its nearest existing ancestor with
 * realpath, then confine() checks it against the roots, the system folders and the protected
 * prefix. When a dangling link stops realpath, followAll() walks the path one link at a time so
 * that the link's target is checked as well. rootOf and isWithin compare strings only, so both
 * sides must already be canonical.
 */
#include "core/sandbox.h"

#include "core/paths.h"

#include <QDir>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

namespace halcyra {

namespace {

bool existsWithoutFollowing(const QString& path) {
    struct stat info;
    // lstat does not follow links, so a dangling link counts as existing and stops the ancestor
    // walk at the link itself.
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

std::optional<QString> realPath(const QString& path) {
    char* resolved = ::realpath(nativePath(path).constData(), nullptr);
    if (resolved == nullptr)
        return std::nullopt;
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

QString joined(const QString& folder, const QString& name) {
    return folder == u"/" ? u'/' + name : folder + u'/' + name;
}

// Where the kernel would end up for this path, dangling links followed to the target they
// name, and the part that does not exist yet kept as written; nothing when the links loop.
std::optional<QString> followAll(const QString& lexical) {
    // Past this many links the walk is taken as a loop, and nothing is returned.
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    QStringList pending = lexical.split(u'/', Qt::SkipEmptyParts);
    QString resolved = QStringLiteral("/");
    bool missing = false;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == u".")
            continue;
        if (part == u"..") {
            // ".." acts on the prefix after earlier links were followed. Clearing missing makes
            // the next component get checked on disk again.
            resolved = parentPath(resolved);
            missing = false;
            continue;
        }
        const QString next = joined(resolved, part);
        struct stat info;
        // Once a component is missing, no deeper one is looked up; the rest is appended as
        // written.
        if (!missing && ::lstat(nativePath(next).constData(), &info) != 0)
            missing = true;
        if (!missing && S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks)
                return std::nullopt;
            QByteArray target(PATH_MAX, '\0');
            const ssize_t length =
                ::readlink(nativePath(next).constData(), target.data(), target.size());
            // A target that fills the whole buffer may be cut off, so it is treated like a read
            // error.
            if (length < 0 || length >= target.size())
                return std::nullopt;
            target.truncate(length);
            const QString text = QFile::decodeName(target);
            // The target's components go before the pending ones, so /a/l with target b and
            // pending c continues as /a/b/c. An absolute target restarts from "/".
            pending = text.split(u'/', Qt::SkipEmptyParts) + pending;
            if (text.startsWith(u'/'))
                resolved = QStringLiteral("/");
            continue;
        }
        resolved = next;
    }
    return resolved;
}

bool isWithin(const QString& path, const QString& root) {
    if (path == root)
        return true;
    if (root == u"/")
        return path.startsWith(u'/');
    // The separator check keeps /data2 from counting as inside /data.
    return path.startsWith(root) && path.at(root.size()) == u'/';
}

}  // namespace

Sandbox::Sandbox(const QStringList& roots) {
    for (const QString& root : roots)
        roots_.append(canonical(root));
}

QString Sandbox::canonical(const QString& path) {
    return canonical(path, nullptr);
}

QString Sandbox::canonical(const QString& path, bool* unresolved) {
    if (unresolved != nullptr)
        *unresolved = false;
    // Relative paths are taken against the process's working directory.
    const QString absolute = isFullPath(path) ? path : QDir::currentPath() + u'/' + path;
    const QString lexical = normalizeLexically(absolute);

    // A path that does not exist yet is canonical through its nearest existing ancestor.
    QString existing = lexical;
    QStringList remembered;
    // For /r/x/y where only /r exists, the walk stops at /r, remembers x and y, and gives
    // realpath(/r)/x/y.
    while (!existsWithoutFollowing(existing)) {
        const QString parent = parentPath(existing);
        // "/" is its own parent, so the walk ends there even when nothing exists.
        if (parent == existing)
            break;
        remembered.prepend(lastComponent(existing));
        existing = parent;
    }
    const std::optional<QString> real = realPath(existing);
    if (!real) {
        if (unresolved != nullptr)
            *unresolved = true;
        return lexical;
    }
    // Normalizing again drops the trailing separator left when nothing was remembered, and the
    // doubled one after a "/" result.
    return normalizeLexically(*real + u'/' + remembered.join(u'/'));
}

QString Sandbox::resolve(const QString& path) const {
    if (path.trimmed().isEmpty())
        throw SandboxViolation(QStringLiteral("Empty path"));
    if (!isFullPath(path))
        throw SandboxViolation(QStringLiteral("Not a full path: %1").arg(path));

    bool unresolved = false;
    const QString resolved = canonical(path, &unresolved);
    // The canonical form is checked first; a dangling link then adds a check of its target.
    confine(resolved, path);
    // A dangling link kept the path from resolving. Whatever the link names must pass the same
    // checks, or creating a file at the returned path would write outside the roots.
    if (unresolved) {
        if (const std::optional<QString> target = followAll(resolved))
            confine(*target, path);
    }
    return resolved;
}

void Sandbox::confine(const QString& resolved, const QString& path) const {
    const std::optional<QString> root = rootOf(resolved);
    if (!root) {
        throw SandboxViolation(
            QStringLiteral("Path is outside the folders shared with Mirelune: %1").arg(path));
    }
    // A "/" root would admit every path, so top-level system folders are refused under it; other
    // roots skip this check.
    if (*root == u"/" && isUnixSystemPath(resolved)) {
        throw SandboxViolation(
            QStringLiteral("System folders are never touched by Mirelune: %1").arg(path));
    }
    if (resolved == *root)
        return;

    // The part below the root, without the separator that follows it.
    const QString relative = resolved.mid(*root == u"/" ? 1 : root->size() + 1);
    // Every component is checked, so a protected name anywhere below the root is refused, not only
    // at the top.
    for (const QString& component : relative.split(u'/')) {
        if (component.startsWith(QStringView(kProtectedPrefix))) {
            throw SandboxViolation(QStringLiteral("Protected path: %1").arg(path));
        }
    }
}

QString Sandbox::resolveChild(const QString& path) const {
    const QString resolved = resolve(path);
    // A text comparison is enough here because resolve returns the canonical form and the roots
    // are stored canonical.
    if (isRoot(resolved)) {
        throw SandboxViolation(QStringLiteral("Cannot modify a shared root: %1").arg(path));
    }
    return resolved;
}

bool Sandbox::isRoot(const QString& path) const {
    return roots_.contains(path);
}

std::optional<QString> Sandbox::rootOf(const QString& path) const {
    // Roots are tried in list order; with nested roots, the first listed one that contains the
    // path wins.
    for (const QString& root : roots_) {
        if (isWithin(path, root))
            return root;
    }
    return std::nullopt;
}

bool isUnixSystemPath(const QString& path) {
    static const QSet<QString> systemFolders = {
        "proc", "sys", "dev",   "run",   "boot",       "etc", "usr", "bin",
        "sbin", "lib", "lib32", "lib64", "libx32",     "var", "tmp", "snap",
        "srv",  "opt", "media", "mnt",   "lost+found", "root"};
    if (!path.startsWith(u'/'))
        return false;
    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
    // Compared in lower case, so /USR counts too; only the first component is looked at.
    return !components.isEmpty() && systemFolders.contains(components.first().toLower());
}

}  // namespace halcyra
