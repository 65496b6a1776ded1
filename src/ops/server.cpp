#include "ops/server.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"
#include "host/awg.h"
#include "host/hostnet.h"
#include "host/isolation.h"
#include "host/shaping.h"
#include "host/osdetect.h"
#include "ops/client.h"
#include "ops/operation.h"
#include "ops/protocol.h"
#include "state/addresspool.h"
#include "state/network6.h"
#include "state/registry.h"
#include "state/settings.h"

namespace {

const char kDefIface[] = "awg0";
const char kDefNetwork[] = "10.0.0.0/24";
const char kDefPort[] = "51820";
const char kDefDNS[] = "1.1.1.1";
const char kDefMTU[] = "1420";
const char kNoIPv6[] = "none";
const char kPublicIPMissing[] = "public IP not detected: enter the address clients will connect to";

// A plain report line on standard output. Flushed at once so it keeps its place among the
// prefixed messages and the output of the programs we run.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// m - k for a bound derived from the MTU; an administrator may type any int64, so the
// subtraction saturates instead of overflowing.
int64_t below(int64_t m, int64_t k) {
  int64_t r;
  if (__builtin_sub_overflow(m, k, &r)) return INT64_MIN;
  return r;
}

// The nine drawn values as their decimal texts in c.
void storeObfuscation(Config& c, const Obfuscation& o) {
  c.Jc = itoa64(o.Jc);
  c.Jmin = itoa64(o.Jmin);
  c.Jmax = itoa64(o.Jmax);
  c.S1 = itoa64(o.S1);
  c.S2 = itoa64(o.S2);
  c.H1 = itoa64(o.H1);
  c.H2 = itoa64(o.H2);
  c.H3 = itoa64(o.H3);
  c.H4 = itoa64(o.H4);
}

// The registry's clients, none when there is no registry yet.
std::vector<Client> registeredClients() {
  if (!fileExists(registryFile)) return {};
  return loadRegistry();
}

// Private key, then the public key fed the private key.
void generateServerKeys(Config& c) {
  RunOutput priv = output("awg", {"genkey"});
  if (priv.Err) die("awg genkey failed: %s", priv.Err.Text.c_str());
  RunOutput pub = outputWithInput(priv.Text, "awg", {"pubkey"});
  if (pub.Err) die("awg pubkey failed: %s", pub.Err.Text.c_str());
  c.ServerPriv = priv.Text;
  c.ServerPub = pub.Text;
}

// Everything from the configuration file to the client storage, in this order. The
// operation lock is held. verbose adds the progress messages of the command line.
std::string writeServer(const Config& c, const OSInfo& os, bool verbose) {
  std::string srvIP = serverIP(c.Network);
  std::string extIface = defaultRouteIface();
  // Clients registered before (a re-initialisation) stay: their peers go into the new
  // interface file, and their files are written again for the new key and parameters.
  std::vector<Client> clients = registeredClients();
  // A unit that is already active would ignore a start and keep the old key and headers.
  bool wasUp = awgIfaceUp(c.Interface);

  writeConfig(c);

  std::string path = awgConfPath(c.Interface);
  if (verbose) info("Writing %s...", path.c_str());
  std::string err = mkdirAll(awgConfDir, 0755);
  if (!err.empty()) die("Failed to create %s: %s", awgConfDir.c_str(), err.c_str());
  err = storeIfaceFile(path, confText(c, srvIP, c.MTU, clients));
  if (!err.empty()) die("Failed to write %s: %s", path.c_str(), err.c_str());

  writeNftRules(c.Interface, extIface, writtenMTU(c, c.MTU), c.Network6,
                isolationLines(c, clients));
  applyShaping(c, clients);

  if (verbose) info("Enabling IP forwarding...");
  enableIPForwarding(!c.Network6.empty());

  serviceEnable(os, c.Interface);
  if (wasUp) {
    serviceRestart(os, c.Interface);
  } else {
    serviceStart(os, c.Interface);
  }
  warnForwardDrop(c.Interface);
  if (!c.Network6.empty() && defaultRouteIface6().empty())
    warn("No IPv6 default route: clients get IPv6 inside the tunnel, and their IPv6 bound "
         "beyond this host is refused at once, so they fall back to IPv4");

  initStorage();
  if (!clients.empty()) {
    int n = rewriteClientFiles(c);
    info("Client configurations rewritten: %d (each client must import its new configuration "
         "and QR code)", n);
  }
  return srvIP;
}

const char* orText(const std::string& s, const char* def) { return s.empty() ? def : s.c_str(); }

// End of input in the middle of the dialogue: the administrator left, so nothing is
// written and the run counts as failed.
[[noreturn]] void abortDialogue() {
  info("Aborted");
  std::exit(1);
}

// The "%s [y/N] " question; only a single "y" or "Y" means yes.
bool askYesNo(const std::string& prompt) {
  std::optional<std::string> a = promptLine(prompt + " [y/N] ");
  if (!a) abortDialogue();
  std::string t = trim(*a);
  return t == "y" || t == "Y";
}

// One answer, the default when it is empty; without a default the prompt shows none. White
// space around it goes, as it does around a value of the web forms.
std::string ask(const std::string& prompt, const std::string& def) {
  std::optional<std::string> a = promptLine(def.empty() ? prompt + ": " : prompt + " [" + def + "]: ");
  if (!a) abortDialogue();
  std::string answer = trim(*a);
  return answer.empty() ? def : answer;
}

// The public address clients will connect to: known (the address of the configuration
// being replaced) or else the detected one as the default, or, when detection failed, an
// answer that cannot be left empty.
std::string askPublicIP(const std::string& known) {
  std::string detected = known.empty() ? detectPublicAddress() : known;
  if (detected.empty())
    warn("Public IP detection failed \u2014 enter the address or host name clients will "
         "connect to");
  std::string v = ask("Server public IP or hostname", detected);
  if (v.empty()) die("%s", kPublicIPMissing);
  checkPublicIP(v);
  return v;
}

// The defaults of the six first questions: those of a first initialisation, or on a
// re-initialisation what the server runs with now, after the notice of what it replaces.
// clients receives the registered ones.
Config dialogueDefaults(bool reinit, std::vector<Client>& clients) {
  Config def;
  def.Interface = kDefIface;
  def.Network = kDefNetwork;
  def.Port = kDefPort;
  def.DNS = kDefDNS;
  def.MTU = kDefMTU;
  def.Network6 = generateULA(randUint32);
  def.Isolate = "1";  // new servers keep their clients apart
  if (!reinit) return def;
  Config old = loadConfig();
  clients = registeredClients();
  warn("This server is already initialised with %zu client%s. Re-initialising replaces the "
       "server keys and obfuscation parameters; every client must import its new "
       "configuration.",
       clients.size(), clients.size() == 1 ? "" : "s");
  def.Interface = valueOr(old.Interface, kDefIface);
  def.Network = valueOr(old.Network, kDefNetwork);
  def.Port = valueOr(old.Port, kDefPort);
  // A placeholder an earlier version stored when detection failed is no address.
  def.PublicIP = old.PublicIP == "YOUR_SERVER_IP" ? "" : old.PublicIP;
  def.DNS = valueOr(old.DNS, kDefDNS);
  def.MTU = valueOr(old.MTU, kDefMTU);
  // A re-initialisation keeps the tunnel's families as they are; server-set --ipv6 changes them.
  def.Network6 = valueOr(old.Network6, kNoIPv6);
  def.Isolate = old.Isolate;
  return def;
}

// A server renamed by its re-initialisation: the old interface would hold the port, now
// and at the next boot.
void retireRenamedInterface(const Config& old, const Config& c, const OSInfo& os) {
  if (old.Interface == c.Interface) return;
  if (awgIfaceUp(old.Interface)) serviceStop(os, old.Interface);
  serviceDisable(os, old.Interface);
  info("Stopped %s: the server now runs on %s", old.Interface.c_str(), c.Interface.c_str());
}

// The fifteen answers, each checked as soon as it is given, so a bad one ends the run
// before the next question and before anything is written. The first six offer the values
// of def; clients are the registered ones, whose addresses must stay in the network.
Config askSettings(const Config& def, const std::vector<Client>& clients) {
  Config c;
  say("");
  c.Interface = ask("AmneziaWG interface name", def.Interface);
  checkInterface(c.Interface);
  c.Network = ask("VPN network CIDR", def.Network);
  // The network a server already runs with is kept whatever its prefix.
  if (c.Network == def.Network)
    checkStoredNetwork(c.Network);
  else
    checkNetwork(c.Network);
  std::string srvIP = serverIP(c.Network);
  bool keepsClients = std::all_of(clients.begin(), clients.end(), [&](const Client& cl) {
    return hostIndex(cl.IP, c.Network) > 0 && cl.IP != srvIP;
  });
  if (!clients.empty() && (srvIP != serverIP(def.Network) || !keepsClients))
    die("Invalid Network %s: the %zu registered clients keep their addresses in %s",
        quote(c.Network).c_str(), clients.size(), def.Network.c_str());
  c.Port = ask("Listen port", def.Port);
  checkPort(c.Port);
  c.PublicIP = askPublicIP(def.PublicIP);
  c.DNS = ask("DNS server for clients", def.DNS);
  checkDNS(c.DNS);
  c.MTU = ask("MTU", def.MTU);
  int64_t m = checkMTU(c.MTU);
  c.Network6 = chosenNetwork6(ask("IPv6 client network (CIDR, or none)", def.Network6), randUint32);

  RandSource src = randUint32;
  Obfuscation o;
  drawJunk(m, o, src);
  say("");
  say("AmneziaWG obfuscation parameters (shared by server and all clients):");
  const std::pair<const char*, std::string Config::*> prompts[9] = {
      {"Jc (junk packet count)", &Config::Jc}, {"Jmin (min junk size)", &Config::Jmin},
      {"Jmax (max junk size)", &Config::Jmax}, {"S1 (init junk size)", &Config::S1},
      {"S2 (response junk size)", &Config::S2}, {"H1 (magic header 1)", &Config::H1},
      {"H2 (magic header 2)", &Config::H2},     {"H3 (magic header 3)", &Config::H3},
      {"H4 (magic header 4)", &Config::H4},
  };
  for (int i = 0; i < 9; i++) {
    if (i == 5) drawMagic(o, src);
    const int64_t drawn[9] = {o.Jc, o.Jmin, o.Jmax, o.S1, o.S2, o.H1, o.H2, o.H3, o.H4};
    c.*prompts[i].second = ask(prompts[i].first, itoa64(drawn[i]));
    checkObfuscationField(kObfuscationFields[i], c);
  }
  return c;
}

// The protocol question, after the others: its default is 2 where the host runs 2.0. For 2
// the signature preset follows, and the 2.0 paddings and header ranges are drawn; the junk and
// S1, S2 answers stay, now checked by 2.0's rules.
void askProtocol(Config& c) {
  bool has2 = hostSpeaks2("");
  if (!has2) info("The installed awg speaks AmneziaWG 1.0: to offer protocol 2, %s", kInstall2);
  int version = parseProtocolVersion(
      ask("AmneziaWG protocol version (2: current apps; 1: apps older than AmneziaVPN 4.8.12.9)",
          has2 ? "2" : "1"));
  if (version == 1) return;
  requireProtocolOnHost(version, "");
  std::string choice = ask("Signature packets (quic, dns, stun, none or custom:<tags>)",
                           defaultSignatureName(c));
  Config answered = c;
  drawProtocol(c, 2, choice);
  info("AmneziaWG 2.0: S3, S4 and the header ranges H1-H4 are generated (the H answers above "
       "are 1.0 headers); Jc, Jmin, Jmax, S1 and S2 keep their answers");
  for (const char* key : {"Jc", "Jmin", "Jmax", "S1", "S2"}) {
    std::string& field = configField(c, key);
    field = configField(answered, key);
    if (field == "0") field.clear();  // 2.0 has no zero junk line: no line is none
    checkObfuscationField(key, c);
  }
  fitPaddingsToTyped(c);
  checkObfuscation(c);
}

}  // namespace

int64_t randRange(int64_t min, int64_t max, const RandSource& src) {
  if (max < min) {
    warn("Randomisation range [%lld,%lld] invalid (MTU too small?) \u2014 using %lld",
         static_cast<long long>(min), static_cast<long long>(max), static_cast<long long>(min));
    return min;
  }
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
  uint64_t r = src();
  // A span of 0 is the whole int64 range wrapped around: every r is already in it.
  uint64_t off = span == 0 ? r : r % span;
  return static_cast<int64_t>(static_cast<uint64_t>(min) + off);
}

int64_t randMagic(const RandSource& src) {
  return 5 + static_cast<int64_t>(static_cast<uint64_t>(src()) % 2147483642u);
}

void drawJunk(int64_t m, Obfuscation& o, const RandSource& src) {
  o.Jc = randRange(4, 12, src);
  o.Jmin = randRange(8, std::min<int64_t>(below(m, 2), 32), src);
  o.Jmax = randRange(std::max<int64_t>(o.Jmin + 32, 80), std::min<int64_t>(m, 200), src);
  o.S1 = randRange(15, std::min<int64_t>(below(m, 148), 150), src);
  // S2 = S1 + 56 would make the init and response packets the same size.
  int64_t s2Max = std::min<int64_t>(below(m, 92), 150);
  do {
    o.S2 = randRange(15, s2Max, src);
  } while (o.S2 == o.S1 + 56);
}

void drawMagic(Obfuscation& o, const RandSource& src) {
  o.H1 = randMagic(src);
  do {
    o.H2 = randMagic(src);
  } while (o.H2 == o.H1);
  do {
    o.H3 = randMagic(src);
  } while (o.H3 == o.H1 || o.H3 == o.H2);
  do {
    o.H4 = randMagic(src);
  } while (o.H4 == o.H1 || o.H4 == o.H2 || o.H4 == o.H3);
}

void checkInitForm(const std::string& iface, const std::string& network, const std::string& port,
                   const std::string& publicIP, const std::string& dns, const std::string& mtu) {
  if (!iface.empty()) checkInterface(iface);
  if (!network.empty()) checkNetwork(network);
  if (!port.empty()) checkPort(port);
  if (!publicIP.empty()) checkPublicIP(publicIP);
  if (!dns.empty()) checkDNS(dns);
  if (!mtu.empty()) checkMTU(mtu);
}

void initServer() {
  OSInfo os = detectOS();
  State st = loadState();
  if (!st.DepsInstalled)
    die("Dependencies not installed \u2014 run 'install-deps' first, then re-run 'init-server'");
  info("Dependency check passed (installed %s on %s %s)", orText(st.InstalledAt, "unknown time"),
       orText(st.OSID, "?"), orText(st.OSVersion, "?"));
  requireBinary("awg");

  say("");
  say("=== AmneziaWG Server Initialization ===");
  say("");
  say("Dependencies already installed. This will:");
  say("  1. Generate server key pair");
  say("  2. Generate AmneziaWG obfuscation parameters");
  say("  3. Write " + awgConfDir + "/<interface>.conf");
  say("  4. Enable IP forwarding (persistent)");
  say("  5. Start and enable the AmneziaWG service");
  say("");
  bool reinit = fileExists(configFile);
  std::vector<Client> clients;
  Config def = dialogueDefaults(reinit, clients);
  if (!askYesNo("Proceed?")) {
    info("Aborted");
    std::exit(0);
  }
  Config c = askSettings(def, clients);
  askProtocol(c);
  // Last, after the protocol: a new server keeps its clients apart unless the answer is no.
  c.Isolate = checkIsolate(
      ask("Keep clients apart, so none can reach another (yes/no)", isolated(def) ? "yes" : "no"));

  // Locked only now: the prompts above may wait for as long as the administrator likes.
  std::string srvIP;
  runOperation(kLocked, [&](const Prepared&) {
    if (reinit) retireRenamedInterface(loadConfig(), c, os);
    say("");
    info("Generating server keys...");
    generateServerKeys(c);
    srvIP = writeServer(c, os, true);
  });

  say("");
  info("=== Server initialization complete ===");
  info("Interface : %s", c.Interface.c_str());
  info("Server IP : %s", srvIP.c_str());
  info("Network   : %s", c.Network.c_str());
  if (!c.Network6.empty()) info("Network6  : %s", c.Network6.c_str());
  info("Port      : %s", c.Port.c_str());
  info("Public IP : %s", c.PublicIP.c_str());
  info("Public Key: %s", c.ServerPub.c_str());
  info("Obfusc.   : Jc=%s Jmin=%s Jmax=%s S1=%s S2=%s", c.Jc.c_str(), c.Jmin.c_str(),
       c.Jmax.c_str(), c.S1.c_str(), c.S2.c_str());
  if (configVersion(c) == 2) {
    info("Protocol  : AmneziaWG 2.0 (S3=%s S4=%s H1=%s H2=%s H3=%s H4=%s, signature %s)",
         c.S3.c_str(), c.S4.c_str(), c.H1.c_str(), c.H2.c_str(), c.H3.c_str(), c.H4.c_str(),
         c.Signature.c_str());
    info("Client files import into %s", kApps2);
  }
  say("");
  info("Next steps: use 'create <name>' to add VPN clients");
}

Config initServerWeb(const std::string& iface, const std::string& network,
                     const std::string& port, const std::string& publicIP,
                     const std::string& dns, const std::string& mtu,
                     const std::string& awgVersion, const std::string& signature,
                     const std::string& network6, const std::string& isolate) {
  OSInfo os = detectOS();
  if (!loadState().DepsInstalled) die("Dependencies not installed \u2014 run install-deps first");
  requireBinary("awg");

  Config c;
  c.Interface = trim(iface);
  c.Network = trim(network);
  c.Port = trim(port);
  c.PublicIP = trim(publicIP);
  c.DNS = trim(dns);
  c.MTU = trim(mtu);
  checkInitForm(c.Interface, c.Network, c.Port, c.PublicIP, c.DNS, c.MTU);
  int version = trim(awgVersion).empty() ? 0 : parseProtocolVersion(awgVersion);
  if (version == 1 && !trim(signature).empty())
    die("Invalid signature %s: signature packets need AmneziaWG protocol 2",
        quote(trim(signature)).c_str());

  c.Interface = valueOr(c.Interface, kDefIface);
  c.Network = valueOr(c.Network, kDefNetwork);
  c.Port = valueOr(c.Port, kDefPort);
  c.DNS = valueOr(c.DNS, kDefDNS);
  c.MTU = valueOr(c.MTU, kDefMTU);
  c.Network6 = chosenNetwork6(valueOr(trim(network6), "auto"), randUint32);
  c.Isolate = checkIsolate(valueOr(trim(isolate), "on"));
  if (c.PublicIP.empty()) c.PublicIP = detectPublicAddress();
  if (c.PublicIP.empty()) die("%s", kPublicIPMissing);
  if (version == 0) version = hostSpeaks2("") ? 2 : 1;
  requireProtocolOnHost(version, "");

  RandSource src = randUint32;
  Obfuscation o;
  drawJunk(checkMTU(c.MTU), o, src);
  drawMagic(o, src);
  storeObfuscation(c, o);
  if (version == 2) drawProtocol(c, 2, trim(signature));

  generateServerKeys(c);
  writeServer(c, os, false);
  info("Server initialised via web: interface=%s pubkey=%s", c.Interface.c_str(),
       c.ServerPub.c_str());
  return c;
}
