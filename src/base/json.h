// JSON text as the tool's files and replies write it: UTF-8 kept as is, invalid bytes
// replaced, and "<", ">", "&" escaped as \u003c, \u003e, \u0026.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using ojson = nlohmann::ordered_json;

// indent < 0 gives the compact form; otherwise that many spaces per level.
std::string jsonText(const nlohmann::json& j, int indent);
std::string jsonText(const ojson& j, int indent);

// Appends s as a JSON string exactly as jsonText writes it, without building a JSON value:
// for replies that list every client.
void appendJSONString(std::string& out, const std::string& s);
// Whether s is written between quotes as it is (printable ASCII without '"', '\\', '<', '>',
// '&'), so that reading it back gives s again.
bool plainJSONText(std::string_view s);
