#pragma once

#include <QString>

namespace halcyra {

// The lexical form of an absolute POSIX path: repeated separators collapse, "." goes, ".." removes
// the component before it (and is dropped at the top), and no trailing separator stays.
QString normalizeLexically(const QString& absolutePath);

// The path with its last component removed ("/" for a top-level entry and for "/" itself).
QString parentPath(const QString& path);

// The last component of a path ("" for "/").
QString lastComponent(const QString& path);

// The path in the file system's own encoding, for system calls.
QByteArray nativePath(const QString& path);

}  // namespace halcyra
