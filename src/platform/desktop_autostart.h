#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace halcyra {

// The sign-in entry that starts the agent again: "halcyra.desktop" in the user's autostart
// folder, naming the executable of the latest run.
class DesktopAutostart {
public:
    // HOME ("/" when unset) and the running executable, links resolved.
    DesktopAutostart();
    DesktopAutostart(QString home, QString executable);

    QCoro::Task<> enable();
    QCoro::Task<> disable();

    // "$XDG_CONFIG_HOME/autostart/halcyra.desktop", home/.config when the variable is unset or
    // empty.
    QString entry() const;
    const QString& executable() const { return executable_; }

private:
    QString home_;
    QString executable_;
};

// The entry's text for an executable path. Fails with AgentError for a path that a desktop
// entry can't carry (control characters such as a line feed).
QString autostartDesktopEntry(const QString& executable);

}  // namespace halcyra
