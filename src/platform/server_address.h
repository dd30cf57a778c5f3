#pragma once

#include <QString>

namespace halcyra {

// The service's address built into this program; nothing at run time changes it.
QString defaultServerUrl();

}  // namespace halcyra
