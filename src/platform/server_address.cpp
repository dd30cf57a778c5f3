/*
 * Returns the built-in server address, whatever address the configuration holds.
 */
#include "platform/server_address.h"

namespace halcyra {

QString defaultServerUrl() {
    return QStringLiteral(HALCYRA_SERVER_URL);
}

QString serverFor(const QString& /*configuredUrl*/) {
    return defaultServerUrl();
}

}  // namespace halcyra
