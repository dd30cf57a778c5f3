/*
 * Checks the generated desktop autostart entry and the DesktopAutostart helper: the exact text of
 * the entry, how the Exec line quotes the executable path, and that written entries pass
 * desktop-file-validate. It also checks that the entry's location follows XDG_CONFIG_HOME and
 * HOME, that enable overwrites an existing file, and that disable removes it and can be repeated.
 * Tests that change XDG_CONFIG_HOME unset it themselves rather than rely on test order. A last
 * test checks that serverFor ignores any configured address.
 */
#include "platform/desktop_autostart.h"
#include "platform/server_address.h"

#include "core/errors.h"
#include "support/async.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace halcyra;
using namespace halcyra::testing;

namespace {

// Returns the first line of the generated entry that starts with "Exec=", or an empty string when
// there is none, so the quoting cases compare only that line.
QString execLine(const QString& executable) {
    for (const QString& line : autostartDesktopEntry(executable).split('\n')) {
        if (line.startsWith("Exec="))
            return line;
    }
    return {};
}

// Compared byte for byte, so reordering the keys or dropping the final newline fails here.
TEST(AutostartEntry, HasTheFixedLinesInOrder) {
    EXPECT_EQ(autostartDesktopEntry("/usr/bin/halcyra"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Mirelune\n"
              "Comment=Keeps your files reachable from Mirelune\n"
              "Exec=\"/usr/bin/halcyra\" --background\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, QuotesTheExecutablePath) {
    // The argument quoting escapes \ " ` $ with a backslash; the value itself is a string, in
    // which every backslash is escaped once more, and "%" starts a field code.
    struct Case {
        QString path;
        QString exec;
    };
    const Case cases[] = {
        {"/opt/My Apps/halcyra", R"(Exec="/opt/My Apps/halcyra" --background)"},
        {"/opt/a$b/x\"y", R"(Exec="/opt/a\\$b/x\\"y" --background)"},
        {"/opt/`t`/h", R"(Exec="/opt/\\`t\\`/h" --background)"},
        {"/opt/a\\b/h", R"(Exec="/opt/a\\\\b/h" --background)"},
        {"/opt/100%/h", R"(Exec="/opt/100%%/h" --background)"},
        {"/opt/é/h", "Exec=\"/opt/é/h\" --background"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(execLine(c.path), c.exec) << c.path.toStdString();
    // A newline would start a new key line in the entry, so generation throws AgentError instead.
    EXPECT_THROW(autostartDesktopEntry("/opt/a\nName=x/h"), AgentError);
}

// Needs desktop-file-validate on PATH. The second path packs every character that needs escaping
// into one path.
TEST(AutostartEntry, WrittenEntriesPassTheDesktopFileValidator) {
    QTemporaryDir home;
    // With XDG_CONFIG_HOME unset, the entry lands under the temporary home's .config directory.
    qunsetenv("XDG_CONFIG_HOME");
    for (const QString& executable :
         {QString("/usr/bin/halcyra"), QString("/opt/My Apps/a$b\"c`d\\e%f/halcyra")}) {
        DesktopAutostart autostart(home.path(), executable);
        await(autostart.enable());
        QProcess validator;
        validator.start("desktop-file-validate", {autostart.entry()});
        ASSERT_TRUE(validator.waitForFinished(30000));
        EXPECT_EQ(validator.exitCode(), 0)
            << executable.toStdString() << ": " << validator.readAll().toStdString();
    }
}

// An empty XDG_CONFIG_HOME falls back to home/.config just like an unset one. With HOME unset, the
// default constructor's home is empty, so the path starts at "/.config".
TEST(AutostartEntry, EntryLocationFollowsXdgConfigHome) {
    qputenv("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(DesktopAutostart("/home/u", "/bin/h").entry(), "/x/conf/autostart/halcyra.desktop");
    qputenv("XDG_CONFIG_HOME", "");
    EXPECT_EQ(DesktopAutostart("/home/u", "/bin/h").entry(),
              "/home/u/.config/autostart/halcyra.desktop");
    qunsetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qunsetenv("HOME");
    EXPECT_EQ(DesktopAutostart().entry(), "/.config/autostart/halcyra.desktop");
    qputenv("HOME", savedHome);
}

// A file holding "old" is placed where entry() points, to show that enable replaces it with the
// whole generated entry.
TEST(AutostartEntry, EnableReplacesAndDisableRemoves) {
    QTemporaryDir home;
    qunsetenv("XDG_CONFIG_HOME");
    DesktopAutostart autostart(home.path(), "/new/halcyra");
    QDir().mkpath(home.filePath(".config/autostart"));
    QFile old(autostart.entry());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();

    await(autostart.enable());
    QFile written(autostart.entry());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), autostartDesktopEntry("/new/halcyra"));

    await(autostart.disable());
    EXPECT_FALSE(QFile::exists(autostart.entry()));
    await(autostart.disable());  // nothing there: no failure
}

// Compared against the canonical path, so symlinks to the test binary resolve to the same file.
TEST(AutostartEntry, UsesTheRunningExecutable) {
    EXPECT_EQ(DesktopAutostart().executable(),
              QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
}

// An empty address, another host and a loopback address all map to the same built-in address,
// which must not be empty.
TEST(ServerAddress, AlwaysTheBuiltInAddress) {
    for (const QString& configured :
         {QString(), QString("https://elsewhere.example"), QString("http://127.0.0.1:1")}) {
        EXPECT_EQ(serverFor(configured), defaultServerUrl());
    }
    EXPECT_FALSE(defaultServerUrl().isEmpty());
}

}  // namespace
