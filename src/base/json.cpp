#include "base/json.h"

namespace {

// The dumped text holds "<", ">" and "&" only inside strings, so a plain replacement
// escapes exactly those characters.
std::string htmlSafe(std::string s) {
  size_t at = s.find_first_of("<>&");
  if (at == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 64);
  size_t run = 0;  // start of the bytes not yet copied
  for (; at != std::string::npos; at = s.find_first_of("<>&", at + 1)) {
    out.append(s, run, at - run);
    out += s[at] == '<' ? "\\u003c" : s[at] == '>' ? "\\u003e" : "\\u0026";
    run = at + 1;
  }
  out.append(s, run, std::string::npos);
  return out;
}

template <typename J>
std::string dumpText(const J& j, int indent) {
  return htmlSafe(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string jsonText(const nlohmann::json& j, int indent) { return dumpText(j, indent); }
std::string jsonText(const ojson& j, int indent) { return dumpText(j, indent); }

void appendJSONString(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += jsonText(nlohmann::json(s), -1);  // escapes and UTF-8 checks: the common writer
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}
