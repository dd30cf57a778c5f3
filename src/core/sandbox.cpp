#include "core/sandbox.h"

#include "core/paths.h"

#include <QDir>
#include <QSet>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace halcyra {

namespace {

bool existsWithoutFollowing(const QString& path) {
    struct stat info;
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

std::optional<QString> realPath(const QString& path) {
    char resolved[PATH_MAX];
    if (::realpath(nativePath(path).constData(), resolved) == nullptr) return std::nullopt;
    return QFile::decodeName(resolved);
}

bool isWithin(const QString& path, const QString& root) {
    if (path == root) return true;
    if (root == u"/") return path.startsWith(u'/');
    return path.startsWith(root) && path.at(root.size()) == u'/';
}

}  // namespace

Sandbox::Sandbox(const QStringList& roots) {
    for (const QString& root : roots) roots_.append(canonical(root));
}

QString Sandbox::canonical(const QString& path) {
    const QString absolute = isFullPath(path) ? path : QDir::currentPath() + u'/' + path;
    const QString lexical = normalizeLexically(absolute);

    // A path that does not exist yet is canonical through its nearest existing ancestor.
    QString existing = lexical;
    QStringList remembered;
    while (!existsWithoutFollowing(existing)) {
        const QString parent = parentPath(existing);
        if (parent == existing) break;
        remembered.prepend(lastComponent(existing));
        existing = parent;
    }
    const std::optional<QString> real = realPath(existing);
    if (!real) return lexical;
    return normalizeLexically(*real + u'/' + remembered.join(u'/'));
}

QString Sandbox::resolve(const QString& path) const {
    if (path.trimmed().isEmpty()) throw SandboxViolation(QStringLiteral("Empty path"));
    if (!isFullPath(path)) throw SandboxViolation(QStringLiteral("Not a full path: %1").arg(path));

    const QString resolved = canonical(path);
    const std::optional<QString> root = rootOf(resolved);
    if (!root) {
        throw SandboxViolation(
            QStringLiteral("Path is outside the folders shared with Mirelune: %1").arg(path));
    }
    if (*root == u"/" && isUnixSystemPath(resolved)) {
        throw SandboxViolation(
            QStringLiteral("System folders are never touched by Mirelune: %1").arg(path));
    }
    if (resolved == *root) return resolved;

    const QString relative = resolved.mid(*root == u"/" ? 1 : root->size() + 1);
    for (const QString& component : relative.split(u'/')) {
        if (component.startsWith(QStringView(kProtectedPrefix))) {
            throw SandboxViolation(QStringLiteral("Protected path: %1").arg(path));
        }
    }
    return resolved;
}

QString Sandbox::resolveChild(const QString& path) const {
    const QString resolved = resolve(path);
    if (isRoot(resolved)) {
        throw SandboxViolation(QStringLiteral("Cannot modify a shared root: %1").arg(path));
    }
    return resolved;
}

bool Sandbox::isRoot(const QString& path) const { return roots_.contains(path); }

std::optional<QString> Sandbox::rootOf(const QString& path) const {
    for (const QString& root : roots_) {
        if (isWithin(path, root)) return root;
    }
    return std::nullopt;
}

bool isUnixSystemPath(const QString& path) {
    static const QSet<QString> systemFolders = {
        "proc", "sys",  "dev",    "run", "boot", "etc",  "usr", "bin",   "sbin",       "lib",
        "lib32", "lib64", "libx32", "var", "tmp", "snap", "srv", "opt", "media", "mnt",
        "lost+found", "root"};
    if (!path.startsWith(u'/')) return false;
    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
    return !components.isEmpty() && systemFolders.contains(components.first().toLower());
}

}  // namespace halcyra
