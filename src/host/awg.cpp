#include "host/awg.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"
#include "host/hostnet.h"
#include "host/isolation.h"
#include "host/ruleset6.h"
#include "host/shaping.h"
#include "state/addresspool.h"
#include "state/network6.h"
#include "state/settings.h"

namespace {

std::string systemdUnit(const std::string& iface) { return "awg-quick@" + iface; }
std::string openrcService(const std::string& iface) { return "awg-quick." + iface; }

}  // namespace

void requireSingleLine(const std::string& field, const std::string& value) {
  // The value itself is not shown: it may be a key.
  if (hasLineBreak(value)) die("Invalid %s: the value must be a single line", field.c_str());
}

void requireIfaceName(const std::string& field, const std::string& name) {
  // "all", "interfaces" and options would be read by awg as its own words, not as a name.
  bool ok = !name.empty() && name != "." && name != ".." && name != "all" &&
            name != "interfaces" && name[0] != '-';
  for (unsigned char ch : name) {
    if (ch == '/' || ch == '"' || ch == ' ' || ch < 0x20 || ch == 0x7f) ok = false;
  }
  if (!ok) {
    die("Invalid %s %s: an interface name must not be empty, \".\", \"..\", \"all\" or "
        "\"interfaces\", nor start with \"-\", nor hold \"/\", a double quote, white space or "
        "control characters",
        field.c_str(), quote(name).c_str());
  }
}

void requireConfigValues(const Config& c) {
  requireIfaceName("SERVER_INTERFACE", c.Interface);
  const std::pair<const char*, const std::string*> values[] = {
      {"SERVER_NETWORK", &c.Network}, {"SERVER_PUBLIC_PORT", &c.Port},
      {"SERVER_PRIVATE_KEY", &c.ServerPriv}, {"SERVER_MTU", &c.MTU},
      {"AWG_JC", &c.Jc}, {"AWG_JMIN", &c.Jmin}, {"AWG_JMAX", &c.Jmax},
      {"AWG_S1", &c.S1}, {"AWG_S2", &c.S2}, {"AWG_H1", &c.H1},
      {"AWG_H2", &c.H2}, {"AWG_H3", &c.H3}, {"AWG_H4", &c.H4},
      {"SERVER_NETWORK6", &c.Network6},
  };
  for (const auto& [field, value] : values) requireSingleLine(field, *value);
}

namespace {

// ", fd..::1/64" after the IPv4 address when the tunnel carries IPv6, else nothing.
std::string serverAddress6Suffix(const Config& c) {
  if (c.Network6.empty()) return "";
  requireSingleLine("SERVER_NETWORK6", c.Network6);
  return ", " + serverAddress6(c.Network6) + "/" + prefixLength6(c.Network6);
}

// "Table = off" for a network larger than a /24: every peer's address lies in the network of
// the Address line, whose route the kernel adds, yet awg-quick asks ip once for each peer
// whether a route covers it, which made a start with 10,000 peers take 26 s instead of 4. A
// /24 or smaller (at most 253 peers) keeps the file it always had.
std::string routeTableLine(int prefix) { return prefix < 24 ? "Table = off\n" : ""; }

}  // namespace

std::string junkLine(const std::string& key, const std::string& value) {
  int64_t n;
  if (parseInt64(value, n) && n == 0) return "";
  return key + " = " + value + "\n";
}

std::string awgConfHeader(const Config& c, const std::string& priv, const std::string& srvIP,
                          const std::string& port, const std::string& mtu) {
  const std::pair<const char*, const std::string*> values[] = {
      {"private key", &priv}, {"server address", &srvIP}, {"listen port", &port},
      {"MTU", &mtu},          {"AWG_JC", &c.Jc},          {"AWG_JMIN", &c.Jmin},
      {"AWG_JMAX", &c.Jmax},  {"AWG_S1", &c.S1},          {"AWG_S2", &c.S2},
      {"AWG_H1", &c.H1},      {"AWG_H2", &c.H2},          {"AWG_H3", &c.H3},
      {"AWG_H4", &c.H4},
  };
  for (const auto& [field, value] : values) requireSingleLine(field, *value);
  int prefix = addressPoolPrefix(c.Network);
  // Both hooks tolerate a missing table: a firewall reload (nft flush ruleset) takes it away,
  // and a PostDown that failed on it would fail the stop and leave a restart with the VPN down.
  return "[Interface]\n"
         "PrivateKey = " + priv + "\n"
         "Address = " + srvIP + "/" + itoa64(prefix) + serverAddress6Suffix(c) + "\n"
         "ListenPort = " + port + "\n"
         "MTU = " + writtenMTU(c, mtu) + "\n"
         "SaveConfig = false\n" + routeTableLine(prefix) +
         "\n"
         + interfaceObfuscationLines(c) +
         "\n"
         "PostUp = nft delete table inet awg_%i 2>/dev/null || true\n"
         "PostUp = nft -f " + awgConfDir + "/%i-rules.nft\n"
         "PostDown = nft delete table inet awg_%i 2>/dev/null || true\n";
}

std::string interfaceObfuscationLines(const Config& c) {
  // The server sends no signature packets: only clients open a handshake.
  if (configVersion(c) == 2) return obfuscationLines(configObfuscation(c), false);
  return junkLine("Jc", c.Jc) + junkLine("Jmin", c.Jmin) + junkLine("Jmax", c.Jmax) +
         "S1 = " + c.S1 + "\n"
         "S2 = " + c.S2 + "\n"
         "H1 = " + c.H1 + "\n"
         "H2 = " + c.H2 + "\n"
         "H3 = " + c.H3 + "\n"
         "H4 = " + c.H4 + "\n";
}

std::string peerBlock(const std::string& name, const std::string& pub, const std::string& psk,
                      const std::string& ip, const std::string& ip6) {
  requireSingleLine("client name", name);
  requireSingleLine("public key", pub);
  requireSingleLine("preshared key", psk);
  requireSingleLine("client address", ip);
  requireSingleLine("client IPv6 address", ip6);
  return "\n[Peer]\n# " + name + "\nPublicKey = " + pub + "\nPresharedKey = " + psk +
         "\nAllowedIPs = " + ip + "/32" + (ip6.empty() ? "" : ", " + ip6 + "/128") + "\n";
}

std::string networkBase(const std::string& network) {
  return network.substr(0, network.find('/'));
}

std::string serverIP(const std::string& network) {
  std::vector<std::string> parts = split(networkBase(network), '.');
  if (parts.size() != 4) die("Invalid network: %s", network.c_str());
  std::string first = parts[0] + "." + parts[1] + "." + parts[2] + ".1";
  // A network smaller than a /24 and not at its start lies beside .1 of its /24.
  IPv4Network n;
  if (parseIPv4Network(network, n) && hostIndex(first, network) < 0)
    return ipv4Text(addressPool(network).Address + 1);
  return first;
}

std::string awgConfPath(const std::string& iface) {
  requireIfaceName("interface name", iface);
  return joinPath(awgConfDir, iface + ".conf");
}

std::string nftRulesPath(const std::string& iface) {
  requireIfaceName("interface name", iface);
  return joinPath(awgConfDir, iface + "-rules.nft");
}

std::string nftRulesText(const std::string& iface, const std::string& extIface, int64_t mss,
                         const std::string& isolation) {
  requireIfaceName("interface name", iface);
  requireSingleLine("external interface", extIface);
  const std::string wg = "\"" + iface + "\"";
  const std::string ext = "\"" + extIface + "\"";
  const std::string m = itoa64(mss);
  return "table inet awg_" + iface + " {\n"
         "    # Allow forwarded traffic through the WG tunnel in both directions\n"
         "    chain forward {\n"
         "        type filter hook forward priority 0; policy accept;\n" +
         isolation +
         "        iif " + wg + " accept\n"
         "        oif " + wg + " accept\n"
         "    }\n"
         "\n"
         "    # Masquerade only WG\u2192external flows (more targeted than a blanket POSTROUTING rule)\n"
         "    chain postrouting {\n"
         "        type nat hook postrouting priority 100;\n"
         "        iif " + wg + " oif " + ext + " masquerade\n"
         "    }\n"
         "\n"
         "    # MSS clamping keeps TCP segments within the WG tunnel MTU;\n"
         "    # TTL normalisation hides the extra forwarding hop from remote hosts.\n"
         "    chain mangle {\n"
         "        type filter hook forward priority -150;\n"
         "        iif " + wg + " tcp flags syn / syn,rst tcp option maxseg size set " + m + "\n"
         "        oif " + wg + " tcp flags syn / syn,rst tcp option maxseg size set " + m + "\n"
         "        iif " + wg + " oif " + ext + " ip ttl set 64\n"
         "    }\n"
         "}\n";
}

namespace {

std::string rulesTextFor(const std::string& iface, const std::string& extIface, int64_t mtu,
                         const std::string& network6, const std::string& isolation) {
  if (network6.empty()) return nftRulesText(iface, extIface, mtu - 40, isolation);
  std::string ext6 = defaultRouteIface6();
  requireSingleLine("external IPv6 interface", ext6);
  nftRulesText(iface, extIface, mtu - 40);  // the same checks of the names
  return dualStackRulesText(iface, extIface, ext6, mtu, isolation);
}

}  // namespace

std::string writeNftRules(const std::string& iface, const std::string& extIface, const std::string& mtu,
                   const std::string& network6, const std::string& isolation) {
  std::string path = nftRulesPath(iface);
  // The MTU as checkMTU takes it, so the MSS (40 bytes less) is always a usable one.
  std::string text = rulesTextFor(iface, extIface, checkMTU(mtu), network6, isolation);
  std::string old;
  if (!readFile(path, old).empty()) old.clear();
  std::string err = writeFileAtomic(path, text, 0600, "." + iface + "-rules.nft-", true);
  if (!err.empty()) die("Failed to write nft ruleset: %s", err.c_str());
  info("NFT ruleset written: %s", path.c_str());
  return old;
}

void reloadRules(const std::string& iface) {
  // Declaring the table first makes the delete valid when a firewall reload took it away.
  const std::string table = "inet awg_" + iface;
  RunError err = outputWithInput("table " + table + "\ndelete table " + table + "\ninclude \"" +
                                     nftRulesPath(iface) + "\"\n",
                                 "nft", {"-f", "/dev/stdin"})
                     .Err;
  if (err)
    warn("Could not load the new ruleset into %s (nft: %s) — it applies on the next start",
         iface.c_str(), err.Text.c_str());
  else
    info("Ruleset reloaded live on %s", iface.c_str());
}

void writeRules(const Config& c, const std::vector<Client>& clients) {
  std::string extIface = defaultRouteIface();
  requireSingleLine("external interface", extIface);
  const std::string isolation = isolationLines(c, clients);
  std::string old = writeNftRules(c.Interface, extIface, writtenMTU(c, storedMTU(c)), c.Network6,
                                  isolation);
  bool isolationChanged = holdsIsolation(old) ? old.find(isolation) == std::string::npos ||
                                                    isolation.empty()
                                              : !isolation.empty();
  if (isolationChanged && awgIfaceUp(c.Interface)) reloadRules(c.Interface);
}

std::string confText(const Config& c, const std::string& srvIP, const std::string& mtu,
                     const std::vector<Client>& clients) {
  std::string text = awgConfHeader(c, c.ServerPriv, srvIP, c.Port, mtu);
  text.reserve(text.size() + clients.size() * 160);  // a peer block takes some 150 bytes
  // Without a limited client the file is as it has always been.
  if (!clientRates(c, clients).empty()) text += shapingHookLines(c.Interface);
  for (const Client& cl : clients) {
    if (cl.IsEnabled != "ACTIVE") continue;
    text += peerBlock(cl.Name, cl.PublicKey, cl.PSKKey, cl.IP, clientAddress6(c.Network6, cl.IP));
  }
  return text;
}

std::string rebuiltConfText(const Config& c, const std::vector<Client>& clients) {
  requireConfigValues(c);
  return confText(c, serverIP(c.Network), storedMTU(c), clients);
}

std::string storeIfaceFile(const std::string& path, const std::string& text) {
  return writeFileAtomic(path, text, 0600, "." + baseName(path) + "-", true);
}

void confRebuild(const Config& c, const std::vector<Client>& clients) {
  std::string text = rebuiltConfText(c, clients);
  std::string path = awgConfPath(c.Interface);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    warn("%s not found — skipping conf rebuild", path.c_str());
    return;
  }
  std::string err = storeIfaceFile(path, text);
  if (!err.empty()) die("Failed to write %s: %s", path.c_str(), err.c_str());
  writeRules(c, clients);
  applyShaping(c, clients);
}

void serviceEnable(const OSInfo& os, const std::string& iface) {
  if (os.Init == "openrc") {
    if (run("rc-update", {"add", openrcService(iface), "default"})) {
      warn("Could not register awg-quick.%s — may need manual setup", iface.c_str());
    }
    return;
  }
  runOrDie("systemctl", {"enable", systemdUnit(iface)});
}

void serviceDisable(const OSInfo& os, const std::string& iface) {
  RunError err = os.Init == "openrc" ? run("rc-update", {"del", openrcService(iface), "default"})
                                     : run("systemctl", {"disable", systemdUnit(iface)});
  if (err) warn("Could not disable the service of %s (%s)", iface.c_str(), err.Text.c_str());
}

void serviceStart(const OSInfo& os, const std::string& iface) {
  if (os.Init == "openrc") {
    runOrDie("awg-quick", {"up", iface});
    return;
  }
  runOrDie("systemctl", {"start", systemdUnit(iface)});
}

void serviceStop(const OSInfo& os, const std::string& iface) {
  if (os.Init == "openrc") {
    runOrDie("awg-quick", {"down", iface});
    return;
  }
  runOrDie("systemctl", {"stop", systemdUnit(iface)});
}

void serviceRestart(const OSInfo& os, const std::string& iface) {
  serviceStop(os, iface);
  serviceStart(os, iface);
}

void serviceStatus(const OSInfo& os, const std::string& iface) {
  if (os.Init == "openrc") {
    (void)run("rc-service", {openrcService(iface), "status"});
    return;
  }
  (void)run("systemctl", {"status", systemdUnit(iface), "--no-pager"});
}


void awgPeerAdd(const std::string& iface, const std::string& pub, const std::string& psk,
                const std::string& ip, const std::string& ip6) {
  // The set itself is the check: on an interface that is up, the usual case, it is the one
  // awg run (awg show reads every peer, which costs as much as the set). awg set changes
  // nothing on an interface that does not exist, so only a failed set asks awg show whether
  // the interface is down, and awg's complaint is shown only when it is not. The key reaches
  // awg through a pipe: no file ever holds it, so no signal or kill can leave one behind.
  RunOutput out = captureWithInput(psk, "awg", {"set", iface, "peer", pub, "preshared-key",
                                                "/dev/stdin", "allowed-ips", ip + "/32" + (ip6.empty() ? "" : "," + ip6 + "/128")});
  if (!out.Err) {
    (void)writeAll(STDERR_FILENO, out.ErrText, "stderr");
    info("Peer added live to %s (%s)", iface.c_str(), ip.c_str());
    return;
  }
  IfaceState st = awgIfaceState(iface);
  if (st.Is == IfaceState::kUnknown)
    die("Cannot tell whether %s is up (awg show %s: %s) — peer not added live", iface.c_str(),
        iface.c_str(), st.Err.c_str());
  if (st.Is == IfaceState::kDown) {
    warn("Interface %s is down — peer will be active on next start", iface.c_str());
    return;
  }
  (void)writeAll(STDERR_FILENO, out.ErrText, "stderr");  // awg's own words, as if it had our stderr
  die("awg set (peer add) failed: %s", out.Err.Text.c_str());
}

void awgPeerRemove(const std::string& iface, const std::string& pub) {
  IfaceState st = awgIfaceState(iface);
  if (st.Is == IfaceState::kUnknown)
    die("Cannot tell whether %s is up (awg show %s: %s) — nothing changed", iface.c_str(),
        iface.c_str(), st.Err.c_str());
  if (st.Is == IfaceState::kDown) return;
  RunError err = run("awg", {"set", iface, "peer", pub, "remove"});
  if (err) die("awg set (peer remove) failed: %s", err.Text.c_str());
  info("Peer removed live from %s", iface.c_str());
}
