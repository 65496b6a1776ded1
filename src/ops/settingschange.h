// A change of a client's own settings as create and client-set take it from their options:
// parsed with the checks of clientsettings.h, applied to a registry record, and described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/registry.h"

// Each member left unset stays as it is; a set one holds the value as it is stored, its
// default meaning "back to the default".
struct SettingsChange {
  std::optional<std::string> AllowedIPs;  // "" for the default (everything)
  std::optional<std::string> DNS;         // "" for the server's
  std::optional<int64_t> Keepalive;       // -1 for the default, 0 for none
  std::optional<int64_t> RateDown, RateUp;  // 0 for no limit
  std::optional<bool> Reachable;
  bool empty() const { return !AllowedIPs && !DNS && !Keepalive && !RateDown && !RateUp && !Reachable; }
};

// Whether a is one of the options parseSettingsOption takes.
bool isSettingsOption(const std::string& a);
// Reads the option args[i] and its value args[i + 1] into ch, advancing i past the value:
//   --allowed-ips LIST|PRESET|default  --dns LIST|default  --keepalive N|off|default
//   --rate DOWN[/UP]|off               --reachable on|off
// for server c (the presets name its networks). Dies quoting a missing or bad value.
void parseSettingsOption(const Config& c, const std::vector<std::string>& args, size_t& i,
                         SettingsChange& ch);
// Every argument from args[from] on as a settings option; dies on any other.
SettingsChange parseSettingsArgs(const Config& c, const std::vector<std::string>& args,
                                 size_t from);
void applySettingsChange(Client& cl, const SettingsChange& ch);

// The settings of cl as `client-set <id>` prints them: one "  name  value" line each, the
// default ones marked as such.
std::string settingsText(const Config& c, const Client& cl);
// One line per setting that differs between before and after ("keepalive 25 → 60").
std::vector<std::string> settingsDiff(const Config& c, const Client& before, const Client& after);