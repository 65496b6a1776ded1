#include "ops/serverset.h"

#include "base/console.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"
#include "host/awg.h"
#include "ops/client.h"
#include "ops/protocol.h"
#include "ops/server.h"
#include "host/hostnet.h"
#include "state/config.h"
#include "state/network6.h"
#include "state/registry.h"
#include "state/settings.h"

namespace {

void setIfGiven(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

// The protocol and signature changes of s applied to c, the checks first; true when c now
// speaks the other protocol. The same protocol again keeps its parameters, and is refused
// when it is all that s asks: rewriting every client for it would change nothing.
bool changeProtocol(Config& c, const ServerSettings& s) {
  int now = configVersion(c);
  int version = s.Awg.empty() ? now : parseProtocolVersion(s.Awg);
  if (!s.Awg.empty() && version == now && s.Endpoint.empty() && s.Port.empty() && s.DNS.empty() &&
      s.MTU.empty() && s.Signature.empty() && s.Isolate.empty())
    die("Nothing to change: the server already speaks AmneziaWG %d.0", now);
  if (version == 1 && !s.Signature.empty())
    die("Invalid signature %s: signature packets need AmneziaWG protocol 2 (give --awg 2)",
        quote(s.Signature).c_str());
  if (version != now) {
    requireProtocolOnHost(version, c.Interface);
    drawProtocol(c, version, s.Signature);
    return true;
  }
  if (!s.Signature.empty()) applySignature(c, s.Signature);
  // S4 must still leave a usable interface MTU at the MTU chosen now.
  if (version == 2) checkObfuscation(c);
  return false;
}

// Whether s changes nothing that the client files hold: they are then left as they are.
bool onlyIsolation(const ServerSettings& s) {
  return s.Endpoint.empty() && s.Port.empty() && s.DNS.empty() && s.MTU.empty() &&
         s.IPv6.empty() && s.Awg.empty() && s.Signature.empty();
}

}  // namespace

ServerSettings parseServerSetArgs(const std::vector<std::string>& args) {
  ServerSettings s;
  const std::pair<const char*, std::string*> options[] = {
      {"--endpoint", &s.Endpoint}, {"--port", &s.Port},      {"--dns", &s.DNS},
      {"--mtu", &s.MTU},           {"--ipv6", &s.IPv6},      {"--awg", &s.Awg},
      {"--signature", &s.Signature}, {"--isolate", &s.Isolate}};
  for (size_t i = 0; i < args.size(); i++) {
    std::string name = args[i], value;
    size_t eq = name.find('=');
    bool inline_ = hasPrefix(name, "--") && eq != std::string::npos;
    if (inline_) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::string* out = nullptr;
    for (const auto& [opt, field] : options)
      if (name == opt) out = field;
    if (!out) die("Unknown server-set option: %s", args[i].c_str());
    if (!inline_) {
      if (i + 1 >= args.size()) die("%s requires a value", name.c_str());
      value = args[++i];
    }
    if (trim(value).empty()) die("%s requires a value", name.c_str());
    *out = value;
  }
  return s;
}

SettingsResult applyServerSettings(const Config& old, ServerSettings s, const OSInfo& os) {
  s.Endpoint = trim(s.Endpoint);
  s.Port = trim(s.Port);
  s.DNS = trim(s.DNS);
  s.MTU = trim(s.MTU);
  s.IPv6 = trim(s.IPv6);
  s.Awg = trim(s.Awg);
  s.Signature = trim(s.Signature);
  if (s.Endpoint.empty() && s.Port.empty() && s.DNS.empty() && s.MTU.empty() && s.IPv6.empty() &&
      s.Awg.empty() && s.Signature.empty() && s.Isolate.empty())
    die("Nothing to change: give --endpoint, --port, --dns, --mtu, --ipv6, --awg, --signature or "
        "--isolate");
  checkInitForm("", "", s.Port, s.Endpoint, s.DNS, s.MTU);

  Config c = old;
  setIfGiven(c.PublicIP, s.Endpoint);
  setIfGiven(c.Port, s.Port);
  setIfGiven(c.DNS, s.DNS);
  setIfGiven(c.MTU, s.MTU);
  if (!s.IPv6.empty()) c.Network6 = chosenNetwork6(s.IPv6, randUint32);
  if (!s.Isolate.empty()) c.Isolate = checkIsolate(s.Isolate);
  bool moved = changeProtocol(c, s);
  std::vector<Client> clients = loadRegistry();
  rebuiltConfText(c, clients);  // every check of the interface file before the first write

  SettingsResult r;
  writeConfig(c);
  if (!onlyIsolation(s)) r.Rewritten = rewriteClientFiles(c);
  confRebuild(c, clients);
  r.ProtocolChanged = moved;
  if (!c.Network6.empty() && old.Network6.empty()) enableIPForwarding(true);
  // New paddings or headers: the running interface would keep the old ones until it restarts.
  bool restartNeeded = c.Port != old.Port || c.mtuOr("1420") != old.mtuOr("1420") || moved ||
                       c.Network6 != old.Network6 ||
                       interfaceObfuscationLines(c) != interfaceObfuscationLines(old);
  if (restartNeeded && awgIfaceUp(c.Interface)) {
    serviceRestart(os, c.Interface);
    r.Restarted = true;
  } else if (restartNeeded) {
    r.AtNextStart = true;
  }
  return r;
}

void serverSetCommand(const Config& old, const OSInfo& os, const std::vector<std::string>& args) {
  ServerSettings s = parseServerSetArgs(args);
  SettingsResult r = applyServerSettings(old, s, os);
  Config c = loadConfig();
  info("Server settings: endpoint %s:%s, DNS %s, MTU %s", c.PublicIP.c_str(), c.Port.c_str(),
       c.DNS.c_str(), c.mtuOr("1420").c_str());
  if (!s.IPv6.empty() || !c.Network6.empty())
    info("IPv6 in the tunnel: %s", c.Network6.empty() ? "off" : c.Network6.c_str());
  if (!s.Isolate.empty())
    info("Clients kept apart: %s", c.Isolate.empty() ? "off" : "on");
  if (r.Restarted) info("AmneziaWG restarted: %s", c.Interface.c_str());
  if (r.AtNextStart)
    info("The new settings take effect when %s next starts", c.Interface.c_str());
  if (r.ProtocolChanged && configVersion(c) == 2)
    info("The server now speaks AmneziaWG 2.0: its client files import into %s", kApps2);
  else if (r.ProtocolChanged)
    info("The server now speaks AmneziaWG 1.0: its client files import into every AmneziaWG "
         "and AmneziaVPN app");
  if (onlyIsolation(s)) return;
  info("%d client configurations rewritten: every client must import its new configuration "
       "(file or QR code)",
       r.Rewritten);
}
