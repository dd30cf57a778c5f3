/*
 * Turns any failure into reportable text: what() read as UTF-8, or a fixed fallback for
 * non-standard exceptions.
 */
#include "core/errors.h"

namespace halcyra {

QString textOf(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

QString textOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return textOf(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace halcyra
