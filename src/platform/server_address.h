#pragma once

#include <QString>

namespace halcyra {

// The service's address built into this program; nothing at run time changes it.
QString defaultServerUrl();

// The address the agent connects to for a configured one: always the built-in address. The
// configured address is kept for display only, so a tampered preferences file can't send the
// device token elsewhere.
QString serverFor(const QString& configuredUrl);

}  // namespace halcyra
