#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

// Lets QString go into and out of JSON values directly (found by argument-dependent lookup).
inline void to_json(nlohmann::ordered_json& json, const QString& text) {
    json = text.toStdString();
}
inline void from_json(const nlohmann::ordered_json& json, QString& text) {
    text = QString::fromStdString(json.get<std::string>());
}

namespace halcyra {

// Every JSON body on the wire and every result object keeps its keys in insertion order.
using Json = nlohmann::ordered_json;

}  // namespace halcyra
