// Runs one file operation in its own process, so that tests can run it as another user:
//   fs_probe folder-exists PATH | move FROM TO | copy FROM TO
// Prints "true"/"false" or "ok", or "error: {text}" with exit status 1.
#include "core/disk.h"
#include "core/file_ops.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <cstdio>

namespace {

QCoro::Task<QString> run(QStringList args) {
    try {
        if (args.value(0) == u"move") {
            co_await halcyra::moveEntity(args.value(1), args.value(2));
        } else if (args.value(0) == u"copy") {
            co_await halcyra::copyEntity(args.value(1), args.value(2));
        } else {
            co_return QStringLiteral("error: unknown operation");
        }
        co_return QStringLiteral("ok");
    } catch (const std::exception& error) {
        co_return QStringLiteral("error: ") + QString::fromUtf8(error.what());
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString answer;
    if (args.value(0) == u"folder-exists") {
        answer =
            halcyra::folderExists(args.value(1)) ? QStringLiteral("true") : QStringLiteral("false");
    } else {
        answer = QCoro::waitFor(run(args));
    }
    std::fputs(answer.toUtf8().constData(), stdout);
    return answer.startsWith(u"error") ? 1 : 0;
}
