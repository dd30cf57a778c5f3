/*
 * Pure string helpers for slash-separated absolute paths. Only nativePath touches the platform,
 * and only for the encoding step. The sandbox and the runner use these helpers to split and
 * compare paths without going to the disk.
 */
#include "core/paths.h"

#include <QFile>
#include <QStringList>

namespace halcyra {

QString normalizeLexically(const QString& absolutePath) {
    QStringList components;
    for (const QString& part : absolutePath.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u".")
            continue;
        // A ".." at the top has nothing to remove, so "/../a" gives "/a".
        if (part == u"..") {
            if (!components.isEmpty())
                components.removeLast();
            continue;
        }
        components.append(part);
    }
    return u'/' + components.join(u'/');
}

QString parentPath(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    // Both a missing slash (-1) and a slash at index 0 give "/".
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString lastComponent(const QString& path) {
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

}  // namespace halcyra
