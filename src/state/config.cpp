#include "state/config.h"

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/files.h"
#include "base/json.h"
#include "base/lastdecoded.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

bool nameStart(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_'; }
bool nameChar(char ch) { return nameStart(ch) || (ch >= '0' && ch <= '9'); }

// A line that starts with a shell variable name directly followed by "=": the length of the
// name, or 0 for any other line. The rest of the line, whatever it holds, is the value.
size_t assignedName(const std::string& line) {
  if (line.empty() || !nameStart(line[0])) return 0;
  size_t i = 1;
  while (i < line.size() && nameChar(line[i])) i++;
  return i < line.size() && line[i] == '=' ? i : 0;
}

// Lines longer than this end the reading of awg_config.
constexpr size_t kMaxConfigLine = 64 * 1024;

struct ConfigKey {
  const char* Key;
  std::string Config::*Field;
};

// The keys of a 1.0 server in file order, then those only a 2.0 server writes, then
// SERVER_NETWORK6, which is written after SERVER_NETWORK and only when set, and
// ISOLATE_CLIENTS, written after SERVER_MTU only when set.
const ConfigKey kConfigKeys[] = {
    {"SERVER_NETWORK", &Config::Network},
    {"SERVER_INTERFACE", &Config::Interface},
    {"SERVER_PUBLIC_PORT", &Config::Port},
    {"SERVER_PUBLIC_IP", &Config::PublicIP},
    {"SERVER_PRIVATE_KEY", &Config::ServerPriv},
    {"SERVER_PUBLIC_KEY", &Config::ServerPub},
    {"DNS_SERVER", &Config::DNS},
    {"SERVER_MTU", &Config::MTU},
    {"AWG_JC", &Config::Jc},
    {"AWG_JMIN", &Config::Jmin},
    {"AWG_JMAX", &Config::Jmax},
    {"AWG_S1", &Config::S1},
    {"AWG_S2", &Config::S2},
    {"AWG_H1", &Config::H1},
    {"AWG_H2", &Config::H2},
    {"AWG_H3", &Config::H3},
    {"AWG_H4", &Config::H4},
    {"AWG_VERSION", &Config::Version},
    {"AWG_S3", &Config::S3},
    {"AWG_S4", &Config::S4},
    {"AWG_SIGNATURE", &Config::Signature},
    {"AWG_I1", &Config::I1},
    {"AWG_I2", &Config::I2},
    {"AWG_I3", &Config::I3},
    {"AWG_I4", &Config::I4},
    {"AWG_I5", &Config::I5},
    {"SERVER_NETWORK6", &Config::Network6},
    {"ISOLATE_CLIENTS", &Config::Isolate},
};

std::string assignLine(const char* key, const std::string& value) {
  return std::string(key) + "=\"" + value + "\"\n";
}

// The lines of n obfuscation keys from the first, counted in kConfigKeys after SERVER_MTU.
std::string assignLines(const Config& c, size_t first, size_t n) {
  std::string s;
  for (size_t i = 8 + first; i < 8 + first + n; i++)
    s += assignLine(kConfigKeys[i].Key, c.*kConfigKeys[i].Field);
  return s;
}

// The obfuscation block of a 1.0 server, as every earlier version wrote it.
std::string obfuscationV1Text(const Config& c) {
  std::string s;
  s += "# These MUST be identical on server and every client to interoperate.\n";
  s += "# Jc   : junk packet count               (1-128, recommended 4-12)\n";
  s += "# Jmin : min junk packet size            (< Jmax, < 1280)\n";
  s += "# Jmax : max junk packet size            (> Jmin, <= 1280)\n";
  s += "# S1   : init packet junk size           (<= 1132)\n";
  s += "# S2   : response packet junk size       (<= 1188, and S1 + 56 != S2)\n";
  s += "# H1-H4: magic header values             (5..2147483647, all distinct)\n";
  return s + assignLines(c, 0, 9);
}

// The obfuscation block of a 2.0 server: its version, the 1.0 keys, then the 2.0 ones; an
// I line only for a signature packet that is set.
std::string obfuscationV2Text(const Config& c) {
  std::string s;
  s += "# AWG_VERSION  : AmneziaWG protocol 2 (no such line: protocol 1)\n";
  s += "# S1-S4 and H1-H4 MUST be identical on server and every client to interoperate.\n";
  s += "# Jc, Jmin, Jmax: junk packets before each handshake (empty: none)\n";
  s += "# S1-S4 : padding of init, response, cookie and transport packets\n";
  s += "# H1-H4 : message header ranges X-Y, disjoint, clear of 1-4\n";
  s += "# AWG_SIGNATURE: preset of the signature packets I1-I5 the clients send\n";
  s += assignLine("AWG_VERSION", c.Version);
  // In the apps' order: junk, the four paddings, the headers.
  s += assignLines(c, 0, 5) + assignLines(c, 10, 2) + assignLines(c, 5, 4) + assignLines(c, 12, 1);
  // AWG_I1..AWG_I5, each only when set.
  const size_t firstSignature = 8 + 13;
  for (size_t i = firstSignature; i < firstSignature + 5; i++)
    if (!(c.*kConfigKeys[i].Field).empty()) s += assignLine(kConfigKeys[i].Key, c.*kConfigKeys[i].Field);
  return s;
}

std::string utcTime(long long now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Reads one optional member of the state object; false when it has the wrong type.
bool stateString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Decodes awg_state.json text; false when it is not a valid state record.
bool parseState(const std::string& text, State& out) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  State s;
  if (j.is_null()) {
    out = s;
    return true;
  }
  if (!j.is_object()) return false;
  auto it = j.find("deps_installed");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    s.DepsInstalled = it->get<bool>();
  }
  if (!stateString(j, "installed_at", s.InstalledAt) || !stateString(j, "os_id", s.OSID) ||
      !stateString(j, "os_version", s.OSVersion)) {
    return false;
  }
  out = s;
  return true;
}

}  // namespace

std::string unquoteShell(const std::string& raw) {
  std::string v = trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

Config parseConfig(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxConfigLine) break;

    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t name = assignedName(line);
    if (name == 0) continue;
    values[line.substr(0, name)] = unquoteShell(line.substr(name + 1));
  }

  Config c;
  for (const ConfigKey& k : kConfigKeys) {
    auto it = values.find(k.Key);
    if (it != values.end()) c.*k.Field = it->second;
  }
  // A 1.0 server has no 2.0 members: stray ones mean nothing, and are not written back.
  if (c.Version == "1" || c.Version.empty()) {
    for (std::string* v2 : {&c.Version, &c.S3, &c.S4, &c.I1, &c.I2, &c.I3, &c.I4, &c.I5, &c.Signature})
      v2->clear();
  }
  return c;
}

namespace {

// The web server loads the configuration on every request.
LastDecoded<Config> lastDecoded;

}  // namespace

Config loadConfig() {
  auto loaded = lastDecoded.load(configFile, [](const std::string& text) {
    return std::make_shared<const Config>(parseConfig(text));
  });
  if (!loaded.Value) die("Config not found: run 'init-server' first");
  return *loaded.Value;
}

std::string configText(const Config& c, long long now) {
  std::string s;
  s += "# AmneziaWG Corvane Configuration\n";
  s += "# Generated: " + utcTime(now) + " UTC\n";
  s += "\n";
  s += "# Server network (CIDR) — server takes .1, clients get .2+\n";
  s += assignLine("SERVER_NETWORK", c.Network);
  s += "\n";
  // Absent, the file stays as servers without IPv6 in the tunnel have always had it.
  if (!c.Network6.empty()) {
    s += "# IPv6 client network (CIDR) \u2014 server takes ::1, each client the host index of its IPv4 address\n";
    s += assignLine("SERVER_NETWORK6", c.Network6);
    s += "\n";
  }
  s += "# AmneziaWG interface name\n";
  s += assignLine("SERVER_INTERFACE", c.Interface);
  s += "\n";
  s += "# Server listen port\n";
  s += assignLine("SERVER_PUBLIC_PORT", c.Port);
  s += "\n";
  s += "# Server public IP or hostname (used in client configs)\n";
  s += assignLine("SERVER_PUBLIC_IP", c.PublicIP);
  s += "\n";
  s += "# Server keys (generated by init-server)\n";
  s += assignLine("SERVER_PRIVATE_KEY", c.ServerPriv);
  s += assignLine("SERVER_PUBLIC_KEY", c.ServerPub);
  s += "\n";
  s += "# Client DNS\n";
  s += assignLine("DNS_SERVER", c.DNS);
  s += "\n";
  s += "# MTU\n";
  s += assignLine("SERVER_MTU", c.MTU);
  s += "\n";
  if (!c.Isolate.empty()) {
    s += "# Keep clients apart (1): no traffic from one client to another through the server\n";
    s += assignLine("ISOLATE_CLIENTS", c.Isolate);
    s += "\n";
  }
  s += "# ─── AmneziaWG obfuscation parameters ───────────────────────────────\n";
  if (c.Version.empty() || c.Version == "1") return s + obfuscationV1Text(c);
  return s + obfuscationV2Text(c);
}

void writeConfig(const Config& c) {
  // The file format has no escape for a line break, so such a value could not be read back.
  for (const ConfigKey& k : kConfigKeys) {
    if (hasLineBreak(c.*k.Field)) {
      die("Failed to write config: value of %s contains a line break", k.Key);
    }
  }
  std::string text = configText(c, static_cast<long long>(std::time(nullptr)));
  std::string err = writeFileAtomic(configFile, text, 0600, "config-", true);
  if (!err.empty()) die("Failed to write config: %s", err.c_str());
  info("Config written: %s", configFile.c_str());
}

State loadState() {
  std::string text;
  if (!readFile(stateFile, text).empty()) return State{};
  State s;
  if (!parseState(text, s)) {
    warn("State file %s is invalid — treating as empty", stateFile.c_str());
    return State{};
  }
  return s;
}

std::string stateJSON(const State& s) {
  ojson j = ojson::object();
  j["deps_installed"] = s.DepsInstalled;
  if (!s.InstalledAt.empty()) j["installed_at"] = s.InstalledAt;
  if (!s.OSID.empty()) j["os_id"] = s.OSID;
  if (!s.OSVersion.empty()) j["os_version"] = s.OSVersion;
  return jsonText(j, 2) + "\n";
}

void saveState(const State& s) {
  std::string err = writeFileAtomic(stateFile, stateJSON(s), 0600, "state-", true);
  if (!err.empty()) die("Failed to write state file: %s", err.c_str());
}

bool serverInitialized() { return fileExists(configFile); }
