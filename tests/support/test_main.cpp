#include <QGuiApplication>

#include <gtest/gtest.h>

// Every test binary runs its tests inside one application object, as the agent does; without
// a display the offscreen platform serves.
int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
