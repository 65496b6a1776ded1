// The server configuration file awg_config and the setup state file awg_state.json.
#pragma once

#include <string>

// The server configuration; every value, numbers included, is text.
struct Config {
  std::string Network, Interface, Port, PublicIP, ServerPriv, ServerPub, DNS, MTU;
  std::string Jc, Jmin, Jmax, S1, S2, H1, H2, H3, H4;
  // AmneziaWG 2.0 only: Version "2" (empty: 1.0), the cookie and transport paddings, the
  // signature packets the clients send and the name of the preset they came from.
  std::string Version, S3, S4, I1, I2, I3, I4, I5, Signature;
  // The IPv6 client network ("fd4c:2b1a:93e0::/64"); empty: the tunnel carries IPv4 only.
  std::string Network6;
  // "1": clients are kept apart, no traffic from the tunnel back into it; empty: they are not.
  std::string Isolate;
  // MTU, or def when MTU is empty.
  std::string mtuOr(const std::string& def) const { return MTU.empty() ? def : MTU; }
  bool operator==(const Config&) const = default;
};

// The setup state written by install-deps.
struct State {
  bool DepsInstalled = false;
  std::string InstalledAt, OSID, OSVersion;
  bool operator==(const State&) const = default;
};

// Dies with "Config not found: run 'init-server' first" when configFile cannot be opened.
Config loadConfig();
// Parses the text of an awg_config file (shared by loadConfig and tests).
Config parseConfig(const std::string& text);
// The exact text of awg_config, 42 lines for a 1.0 server; time is Unix seconds, shown in UTC.
std::string configText(const Config& c, long long now);
// Replaces configFile (0600 when new); dies with "Failed to write config: %v".
void writeConfig(const Config& c);
// Trim, then strip one matching pair of outer double or single quotes.
std::string unquoteShell(const std::string& raw);

// The state record; never fails (invalid JSON warns and gives the empty record).
State loadState();
// The exact JSON text of awg_state.json, with its final line feed.
std::string stateJSON(const State& s);
// Replaces stateFile; dies with "Failed to write state file: %v".
void saveState(const State& s);

// True when the server configuration file exists.
bool serverInitialized();
