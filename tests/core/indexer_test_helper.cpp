// Runs one indexPath call and prints the number of records made; the indexer tests start it as an
// unprivileged user, so that folders with refused permissions are refused for real.
//
// Usage: indexer_test_helper SERVER_URL ROOT PATH

#include "core/agent_api.h"
#include "core/indexer.h"
#include "core/sandbox.h"

#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>

using namespace halcyra;

namespace {

QCoro::Task<> run(QString serverUrl, QString root, QString path) {
    int status = 1;
    try {
        Indexer indexer(AgentApi::create(serverUrl, QStringLiteral("token")),
                        std::make_shared<const Sandbox>(QStringList{root}));
        const std::int64_t count = co_await indexer.indexPath(path);
        std::printf("%lld\n", static_cast<long long>(count));
        status = 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    QCoreApplication::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: indexer_test_helper SERVER_URL ROOT PATH\n");
        return 2;
    }
    QTimer::singleShot(0, [&] { run(args[1], args[2], args[3]); });
    return app.exec();
}
