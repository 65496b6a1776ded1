#include "json.h"

namespace {

// The dumped text holds "<", ">" and "&" only inside strings, so a plain replacement
// escapes exactly those characters.
std::string htmlSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename J>
std::string dumpText(const J& j, int indent) {
  return htmlSafe(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string jsonText(const nlohmann::json& j, int indent) { return dumpText(j, indent); }
std::string jsonText(const ojson& j, int indent) { return dumpText(j, indent); }
