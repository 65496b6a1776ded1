#include "web/webops.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "host/awg.h"
#include "host/hostnet.h"
#include "host/isolation.h"
#include "host/shaping.h"
#include "ops/operation.h"
#include "state/registry.h"
#include "state/settings.h"

namespace {

// Plain report text on standard output, written at once so that it stays in order with the
// output of the children that follow it.
void say(const std::string& text) { writeOutput(text); }

void row(const char* label, const std::string& value) {
  say(format("  %-12s %s\n", label, value.c_str()));
}

// A key line of the interface file, in any letter case: the tools read key names
// without regard to case, so a hand-edited "privatekey" is a key as well.
bool isKeyLine(const std::string& line) {
  std::string t = trim(line);
  for (const char* key : {"PrivateKey", "PresharedKey"}) {
    std::string k = key;
    if (t.size() < k.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++)
      same = std::tolower(static_cast<unsigned char>(t[i])) ==
             std::tolower(static_cast<unsigned char>(k[i]));
    if (same) return true;
  }
  return false;
}

// Rebuilds the interface file from the registry's ACTIVE clients and rewrites the
// ruleset; the operation lock is held. Returns the interface file's path.
std::string rebuildFromRegistry(const Config& c, bool messages) {
  std::string path = awgConfPath(c.Interface);
  if (!fileExists(path)) die("%s not found — run init-server first", path.c_str());
  requireConfigValues(c);
  std::string srvIP = serverIP(c.Network);
  std::string extIface = defaultRouteIface();
  std::string mtu = storedMTU(c);
  if (messages) info("Regenerating %s with all ACTIVE peers...", path.c_str());
  std::vector<Client> clients = loadRegistry();
  std::string text = confText(c, srvIP, mtu, clients);
  std::string err = storeIfaceFile(path, text);
  if (!err.empty()) die("Failed to write %s: %s", path.c_str(), err.c_str());
  writeNftRules(c.Interface, extIface, writtenMTU(c, mtu), c.Network6, isolationLines(c, clients));
  applyShaping(c, clients);
  if (messages) info("Config written: %s", path.c_str());
  return path;
}

// A 2.0 server's protocol and the parameters its clients must share; the signature packets
// by their preset, their templates being in every client file.
void protocolRows(const Config& c) {
  row("Protocol:", "AmneziaWG 2.0");
  row("Junk:", format("Jc=%s Jmin=%s Jmax=%s", c.Jc.c_str(), c.Jmin.c_str(), c.Jmax.c_str()));
  row("Padding:", format("S1=%s S2=%s S3=%s S4=%s", c.S1.c_str(), c.S2.c_str(), c.S3.c_str(),
                         c.S4.c_str()));
  row("Headers:", format("H1=%s H2=%s H3=%s H4=%s", c.H1.c_str(), c.H2.c_str(), c.H3.c_str(),
                         c.H4.c_str()));
  row("Signature:", c.Signature);
}

}  // namespace

void serverStatus(const Config& c, const OSInfo& os) {
  say("\n=== AmneziaWG Server Configuration ===\n");
  row("Interface:", c.Interface);
  row("Network:", c.Network);
  if (!c.Network6.empty()) row("Network6:", c.Network6);
  row("Port:", c.Port);
  row("Public IP:", c.PublicIP);
  row("Public Key:", c.ServerPub);
  if (configVersion(c) == 2) protocolRows(c);
  say("\n=== Interface Status ===\n");
  if (awgIfaceUp(c.Interface)) {
    run("awg", {"show", c.Interface});
  } else {
    say(format("  Interface %s is DOWN\n", c.Interface.c_str()));
  }
  say("\n=== Service Status ===\n");
  serviceStatus(os, c.Interface);
  warnForwardDrop(c.Interface);
}

void printFilteredConfig(const std::string& path) {
  std::string text;
  if (!readFile(path, text).empty()) return;
  for (const std::string& line : split(text, '\n')) {
    if (line.find("PRIVATE") != std::string::npos || line.find("PASSW") != std::string::npos ||
        line.find("KEY") != std::string::npos)
      continue;
    if (!line.empty() && line[0] == '#') continue;
    if (trim(line).empty()) continue;
    say(line + "\n");
  }
}

std::string hidePrivateKey(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    size_t eq = line.find('=');
    if (i > 0) out += "\n";
    if (eq != std::string::npos && isKeyLine(line))
      out += line.substr(0, eq + 1) + " <hidden>";
    else
      out += line;
  }
  return out;
}

void showConfig() {
  Config c = loadConfig();
  std::string path = awgConfPath(c.Interface);
  say(format("\n=== Corvane Config (%s) ===\n", configFile.c_str()));
  printFilteredConfig(configFile);
  say("\n");
  std::string text;
  if (!readFile(path, text).empty()) {
    warn("%s not found", path.c_str());
    return;
  }
  say(format("=== AmneziaWG Config (%s) ===\n", path.c_str()));
  say(hidePrivateKey(text));
}

void syncConfig() {
  // Two operations with the question between them: it may wait for as long as the
  // administrator likes, and must not hold the lock meanwhile.
  OSInfo os;
  runOperation(kServiceSteps, [&](const Prepared& p) {
    rebuildFromRegistry(p.Cfg, true);
    os = p.OS;
  });
  if (!confirm("Restart AmneziaWG to apply changes?")) return;
  runOperation(kLocked | kLoadConfig,
               [&](const Prepared& p) { serviceRestart(os, p.Cfg.Interface); });
  info("AmneziaWG restarted");
}

void syncConfigWeb(const Config& c, const OSInfo& os, bool restart) {
  rebuildFromRegistry(c, false);
  if (restart) serviceRestart(os, c.Interface);
}
