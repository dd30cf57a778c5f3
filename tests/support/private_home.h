#pragma once

#include <QDir>
#include <QString>

namespace halcyra::testing {

// Points this process at a private home with the XDG defaults under it and no session bus or
// display in reach, so the agent's files (and its token, with no secret service) land there.
inline void usePrivateHome(const QString& home) {
    qputenv("HOME", home.toUtf8());
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    qputenv("XDG_RUNTIME_DIR", (home + QStringLiteral("/run")).toUtf8());
    QDir().mkpath(home + QStringLiteral("/run"));
}

}  // namespace halcyra::testing
