#include "base/json.h"

#include <array>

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

bool plainJSONText(std::string_view s) {
  // One table look-up a byte: the registry and the totals write thousands of keys at a time.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c <= 0x7e; c++)
      t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  for (unsigned char c : s)
    if (!kPlain[c]) return false;
  return true;
}

void appendJSONString(std::string& out, const std::string& s) {
  if (!plainJSONText(s)) {
    out += jsonText(nlohmann::json(s), -1);  // escapes and UTF-8 checks: the common writer
    return;
  }
  out += '"';
  out += s;
  out += '"';
}
