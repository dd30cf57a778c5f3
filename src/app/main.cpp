/*
 * Starts the agent: a later launch finds the instance lock taken, asks the running agent to show
 * its window and exits, while the first launch builds the controller, forwards show requests to
 * it, loads the configuration and runs the event loop.
 */
#include "app/agent_controller.h"
#include "app/single_instance.h"

#include <QGuiApplication>

#include <cstdio>

namespace {

QCoro::Task<> startUp(halcyra::AgentController& controller) {
    try {
        co_await controller.init();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "halcyra: %s\n", error.what());
    }
    if (!controller.configError().isEmpty()) {
        std::fprintf(stderr, "halcyra: %s\n", qPrintable(controller.configError()));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halcyra"));
    // The agent keeps working in the background once its window is closed.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    halcyra::SingleInstance instance;
    if (!instance.claim()) {
        instance.notifyRunning();
        return 0;
    }

    halcyra::AgentController controller;
    QObject::connect(&instance, &halcyra::SingleInstance::showRequested, &controller,
                     &halcyra::AgentController::showWindowRequested);
    // The task is not awaited: it runs up to its first suspension, and the event loop resumes it.
    startUp(controller);
    return app.exec();
}
