#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include <optional>
#include <ostream>

// Lets gtest print the texts and paths that these tests compare.
inline std::ostream& operator<<(std::ostream& out, const QString& text) {
    return out << text.toStdString();
}
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const std::optional<QString>& text, std::ostream* out) {
    if (text) {
        PrintTo(*text, out);
    } else {
        *out << "nothing";
    }
}

namespace halcyra::testing {

// Builds a test tree in one line. Each entry is relative to `dir`:
//   "a/"            a folder
//   "a/b.txt"       a file whose contents are its own name
//   "a/b.txt = hi"  a file with the given contents
//   "link -> ../x"  a symbolic link with that target
//   "pipe |"        a named pipe
// Missing folders above an entry are created.
inline void makeTree(const QString& dir, const QStringList& entries) {
    for (const QString& spec : entries) {
        const auto fail = [&](const char* what) {
            throw std::runtime_error(
                QStringLiteral("makeTree: %1 %2").arg(what, spec).toStdString());
        };
        if (spec.endsWith(u'/')) {
            if (!QDir().mkpath(dir + u'/' + spec))
                fail("cannot create folder");
            continue;
        }
        if (const qsizetype arrow = spec.indexOf(QStringLiteral(" -> ")); arrow > 0) {
            const QString path = dir + u'/' + spec.left(arrow);
            QDir().mkpath(QFileInfo(path).path());
            if (::symlink(QFile::encodeName(spec.mid(arrow + 4)).constData(),
                          QFile::encodeName(path).constData()) != 0) {
                fail("cannot create link");
            }
            continue;
        }
        if (spec.endsWith(QStringLiteral(" |"))) {
            const QString path = dir + u'/' + spec.chopped(2);
            QDir().mkpath(QFileInfo(path).path());
            if (::mkfifo(QFile::encodeName(path).constData(), 0644) != 0)
                fail("cannot create pipe");
            continue;
        }
        const qsizetype equals = spec.indexOf(QStringLiteral(" = "));
        const QString name = equals > 0 ? spec.left(equals) : spec;
        const QString path = dir + u'/' + name;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            fail("cannot create file");
        file.write((equals > 0 ? spec.mid(equals + 3) : name).toUtf8());
    }
}

// The tree below `dir` in makeTree's notation, sorted: what a test compares before and after.
inline QStringList describeTree(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(dir.size() + 1);
        const QFileInfo info(path);
        if (info.isSymLink()) {
            char target[4096];
            const ssize_t n =
                ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            out.append(relative + QStringLiteral(" -> ") +
                       QFile::decodeName(QByteArray(target, n < 0 ? 0 : static_cast<int>(n))));
        } else if (info.isDir()) {
            out.append(relative + u'/');
        } else if (info.isFile()) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            const QByteArray contents = file.readAll();
            out.append(relative + QStringLiteral(" = ") +
                       (contents.size() > 64 ? QStringLiteral("<%1 bytes, sum %2>")
                                                   .arg(contents.size())
                                                   .arg(qChecksum(contents))
                                             : QString::fromUtf8(contents)));
        } else {
            out.append(relative + QStringLiteral(" |"));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool entryExists(const QString& path) {
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Whether the two paths lie on different file systems.
inline bool onDifferentFileSystems(const QString& a, const QString& b) {
    struct stat first;
    struct stat second;
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev != second.st_dev;
}

struct ProcessResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program to its end and gives its exit status and output.
inline ProcessResult runProgram(
    const QString& program, const QStringList& arguments, const QByteArray& input = {},
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {};
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// setpriv arguments that run a program as the unprivileged user "nobody" (uid and gid 65534).
inline QStringList asNobody(const QString& program, const QStringList& arguments) {
    return QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                       QStringLiteral("--clear-groups"), program} +
           arguments;
}

}  // namespace halcyra::testing
