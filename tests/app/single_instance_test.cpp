#include "app/single_instance.h"

#include "support/async.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <thread>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

TEST(SingleInstance, SecondClaimFailsAndItsRequestReachesTheFirst) {
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    ASSERT_TRUE(first.claim());
    int shown = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&] { ++shown; });

    SingleInstance second(dir.path());
    EXPECT_FALSE(second.claim());
    // The first answers from the event loop, so the blocking request runs on its own thread.
    bool delivered = false;
    std::thread asker([&] { delivered = second.notifyRunning(5s); });
    EXPECT_TRUE(waitUntil([&] { return shown == 1; }));
    asker.join();
    EXPECT_TRUE(delivered);
}

TEST(SingleInstance, LeftoversOfACrashedAgentDoNotBlockTheNextOne) {
    QTemporaryDir dir;
    {
        SingleInstance gone(dir.path());
        ASSERT_TRUE(gone.claim());
    }
    // A crash leaves the socket and lock files behind; nobody holds the lock any more.
    QFile socket(dir.filePath("halcyra.socket"));
    if (!socket.exists()) {
        ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
        socket.close();
    }
    SingleInstance next(dir.path());
    EXPECT_TRUE(next.claim());
    SingleInstance third(dir.path());
    EXPECT_FALSE(third.claim());
}

}  // namespace
