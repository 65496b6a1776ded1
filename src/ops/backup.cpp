#include "ops/backup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "base/console.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"
#include "host/awg.h"
#include "ops/client.h"
#include "ops/operation.h"
#include "ops/server.h"
#include "state/addresspool.h"
#include "state/clientsettings.h"
#include "state/history.h"
#include "state/network6.h"
#include "state/settings.h"
#include "state/sharelinks.h"
#include "state/stats.h"

const char kManifestMember[] = "manifest.json";
const char kConfigMember[] = "awg_config";
const char kStateMember[] = "awg_state.json";
const char kRegistryMember[] = "data/awg_clients.json";
const char kStatsMember[] = "data/awg_stats.json";
const char kHistoryMember[] = "data/awg_history.db";
const char kSharesMember[] = "data/awg_shares.json";

namespace {

const char kFormatName[] = "awg-corvane-backup";
const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

std::string utcStamp(long long now, const char* fmt) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Adds the file at path as member name; a missing file is left out when optional.
void addFile(std::vector<ArchiveMember>& out, const std::string& name, const std::string& path,
             bool optional) {
  ArchiveMember m{name, ""};
  std::string err = readFile(path, m.Data);
  if (!err.empty()) {
    if (optional && !fileExists(path)) return;
    die("Failed to read %s for the backup: %s", path.c_str(), err.c_str());
  }
  out.push_back(std::move(m));
}

}  // namespace

std::string backupManifest(const Config& c, size_t clients, long long now,
                           const std::vector<ArchiveMember>& members) {
  ojson files = ojson::array();
  for (const ArchiveMember& m : members)
    files.push_back({{"name", m.Name}, {"size", m.Data.size()}, {"sha256", sha256Hex(m.Data)}});
  ojson m = {{"format", kFormatName},
             {"format_version", kBackupFormatVersion},
             {"tool_version", AWG_CORVANE_VERSION},
             {"created_at", now},
             {"created", utcStamp(now, "%Y-%m-%dT%H:%M:%SZ")},
             {"interface", c.Interface},
             {"client_count", clients},
             {"members", files}};
  return jsonText(m, 2) + "\n";
}

namespace {

[[noreturn]] void refuse(const std::string& why) { die("Backup refused: %s", why.c_str()); }

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The members the manifest lists, by name: size and SHA-256.
std::map<std::string, std::pair<uint64_t, std::string>> manifestMembers(const nlohmann::json& m) {
  auto format = m.find("format");
  if (format == m.end() || *format != kFormatName) refuse("manifest.json is not a backup manifest");
  auto version = m.find("format_version");
  if (version == m.end() || !version->is_number_integer())
    refuse("manifest.json has no format_version");
  if (*version != kBackupFormatVersion)
    refuse("format version " + version->dump() + " is not known to this tool (it reads " +
           itoa(kBackupFormatVersion) + ")");
  auto members = m.find("members");
  if (members == m.end() || !members->is_array()) refuse("manifest.json lists no members");
  std::map<std::string, std::pair<uint64_t, std::string>> out;
  for (const nlohmann::json& f : *members) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("size") ||
        !f["size"].is_number_unsigned() || !f.contains("sha256") || !f["sha256"].is_string())
      refuse("manifest.json has a malformed member entry");
    out[f["name"].get<std::string>()] = {f["size"].get<uint64_t>(),
                                         f["sha256"].get<std::string>()};
  }
  return out;
}

// Every archived member listed, with the right size and checksum, and nothing listed missing.
void checkChecksums(const std::map<std::string, std::pair<uint64_t, std::string>>& listed,
                    const std::vector<ArchiveMember>& members) {
  for (const ArchiveMember& m : members) {
    auto it = listed.find(m.Name);
    if (it == listed.end()) refuse("member " + quote(m.Name) + " is not in the manifest");
    if (it->second.first != m.Data.size() || it->second.second != sha256Hex(m.Data))
      refuse("checksum of " + quote(m.Name) + " does not match the manifest");
  }
  if (listed.size() != members.size()) refuse("a member the manifest lists is missing");
}

// The preset a 2.0 server's signature packets came from, as init-server and server-set store it.
void checkSignatureName(const Config& c) {
  for (const char* name : {"none", "quic", "dns", "stun", "custom"})
    if (c.Signature == name) return;
  refuse("awg_config: AWG_SIGNATURE is none of none, quic, dns, stun and custom");
}

void checkConfig(const Config& c) {
  if (c.Interface.empty() || c.Network.empty() || c.Port.empty())
    refuse("awg_config lacks SERVER_INTERFACE, SERVER_NETWORK or SERVER_PUBLIC_PORT");
  // A placeholder from a failed address lookup is kept: server-set --endpoint replaces it.
  std::string publicIP = c.PublicIP == "YOUR_SERVER_IP" ? "" : c.PublicIP;
  // A server set up before the prefix range was narrowed still restores with its network; any
  // number an earlier version stored as the MTU is kept: the interface runs on the nearest usable
  // one, as it did on the server the backup comes from.
  checkStoredNetwork(c.Network);
  checkInitForm(c.Interface, "", c.Port, publicIP, c.DNS, isDigits(c.MTU) ? "" : c.MTU);
  if (!c.Network6.empty()) checkNetwork6(c.Network6);
  requireConfigValues(c);
  if (!isKeyText(c.ServerPriv) || !isKeyText(c.ServerPub))
    refuse("awg_config holds a malformed server key");
  if (c.Version.empty() || c.Version == "1") {
    const std::pair<const char*, const std::string*> numbers[] = {
        {"AWG_JC", &c.Jc}, {"AWG_JMIN", &c.Jmin}, {"AWG_JMAX", &c.Jmax},
        {"AWG_S1", &c.S1}, {"AWG_S2", &c.S2},     {"AWG_H1", &c.H1},
        {"AWG_H2", &c.H2}, {"AWG_H3", &c.H3},     {"AWG_H4", &c.H4},
    };
    for (const auto& [key, value] : numbers)
      if (!isDigits(*value)) refuse(std::string("awg_config: ") + key + " is not a number");
  } else if (c.Version != "2") {
    refuse("awg_config: AWG_VERSION is neither 1 nor 2");
  } else {
    checkSignatureName(c);
  }
  // The values the interface's implementation accepts, as init-server checks them.
  checkObfuscation(c);
  if (!c.MTU.empty() && !isDigits(c.MTU)) refuse("awg_config: SERVER_MTU is not a number");
}

// Why ip is not an address create could have given a client of the server at srvIP in
// network: a host address of its address pool in canonical dotted form (so no byte after it
// reaches the interface file), neither the network, the broadcast nor the server's own
// address; "" when it is one.
std::string addressFault(const std::string& ip, const std::string& network, const std::string& srvIP) {
  in_addr a{};
  char canonical[INET_ADDRSTRLEN] = "";
  uint32_t host;
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1 ||
      !inet_ntop(AF_INET, &a, canonical, sizeof canonical) || ip != canonical || !parseIPv4(ip, host))
    return "is malformed";
  IPv4Network pool = addressPool(network);
  uint32_t hostBits = pool.Prefix >= 32 ? 0 : (uint32_t{0xffffffff} >> pool.Prefix);
  if ((host & ~hostBits) != pool.Address) return "is outside the network " + srvIP + "/" + itoa64(pool.Prefix);
  if (ip == srvIP) return "is the server's own address";
  if (hostIndex(ip, network) < 0) return "is not a host address";
  return "";
}

// The limits as the limit command sets them, and the mark enforcement leaves.
bool limitsWellFormed(const Client& cl) {
  bool period = cl.QuotaBytes == 0 ? cl.QuotaPeriod.empty()
                                   : cl.QuotaPeriod == "total" || cl.QuotaPeriod == "month";
  return cl.ExpiresAt >= 0 && cl.QuotaBytes >= 0 && period &&
         (cl.DisabledBy.empty() || cl.DisabledBy == "expiry" || cl.DisabledBy == "quota") &&
         (cl.ThrottledBy.empty() || (cl.ThrottledBy == "quota" && cl.ThenRate > 0)) &&
         (cl.ThenRate == 0 || cl.QuotaBytes > 0);
}

// Why the settings of cl are not as client-set stores them (parsed and in their normal
// form), or "".
std::string settingsFault(const Client& cl) {
  std::string normal, err;
  if (!cl.AllowedIPs.empty() && !(parseNetworkList(cl.AllowedIPs, normal, err) && normal == cl.AllowedIPs))
    return "allowed IPs " + quote(cl.AllowedIPs) + " not in the form client-set writes";
  if (!cl.DNS.empty() && !(parseClientDNS(cl.DNS, normal, err) && normal == cl.DNS))
    return "DNS " + quote(cl.DNS) + " not in the form client-set writes";
  if (cl.Keepalive != -1 && !storedKeepaliveValid(cl.Keepalive)) return "keepalive out of range";
  for (int64_t rate : {cl.RateDown, cl.RateUp, cl.ThenRate})
    if (!storedRateValid(rate)) return "rate " + itoa64(rate) + " out of range";
  return "";
}

// Each client as create, comment and limit would have recorded it for the server c: the
// interface file, the client files and the firewall are built from these records as root.
void checkClients(const Config& c, const std::vector<Client>& list) {
  std::set<int64_t> ids;
  std::set<std::string> names, addresses, keys;
  std::string srvIP = serverIP(c.Network);
  for (const Client& cl : list) {
    std::string who = "registry client " + itoa64(cl.ID);
    if (cl.ID < 1 || !ids.insert(cl.ID).second) refuse(who + ": ID missing or repeated");
    if (cl.Name.empty() || sanitize(cl.Name) != cl.Name || !names.insert(cl.Name).second)
      refuse(who + ": name " + quote(cl.Name) + " malformed or repeated");
    who += " (" + cl.Name + ")";
    std::string fault = addressFault(cl.IP, c.Network, srvIP);
    if (fault.empty() && !addresses.insert(cl.IP).second) fault = "is given to another client too";
    if (!fault.empty()) refuse(who + ": address " + quote(cl.IP) + " " + fault);
    if (!isKeyText(cl.PublicKey) || !isKeyText(cl.PrivateKey) || !isKeyText(cl.PSKKey))
      refuse(who + ": malformed key");
    if (!keys.insert(cl.PublicKey).second) refuse(who + ": public key of another client too");
    if (cl.IsEnabled != "ACTIVE" && cl.IsEnabled != "DISABLED")
      refuse(who + ": status " + quote(cl.IsEnabled) + " is neither ACTIVE nor DISABLED");
    // The comment route stores its text trimmed.
    if (trim(cl.Comment) != cl.Comment)
      refuse(who + ": comment " + quote(cl.Comment) + " has white space around it");
    if (cl.CreatedAt < 0 || !limitsWellFormed(cl)) refuse(who + ": malformed time or limit");
    std::string settings = settingsFault(cl);
    if (!settings.empty()) refuse(who + ": " + settings);
  }
}

void checkMemberNames(const VerifiedBackup& b) {
  // Looked up once per member: a scan of the registry for each would cost the square of it.
  std::set<std::string> clientFiles;
  for (const Client& cl : b.Clients) {
    clientFiles.insert(clientMember(cl.Name + ".conf"));
    clientFiles.insert(clientMember(cl.Name + ".png"));
  }
  for (const ArchiveMember& m : b.Members) {
    bool known = m.Name == kConfigMember || m.Name == kStateMember ||
                 m.Name == kRegistryMember || m.Name == kStatsMember ||
                 m.Name == kHistoryMember || m.Name == kSharesMember ||
                 m.Name == interfaceMember(b.Cfg.Interface) ||
                 clientFiles.count(m.Name) != 0;
    if (!known) refuse("member " + quote(m.Name) + " is not part of a backup");
    if (hasPrefix(m.Name, "awg_clients/") && m.Name.size() > 4 &&
        m.Name.compare(m.Name.size() - 4, 4, ".png") == 0 && !hasPrefix(m.Data, kPngSignature))
      refuse("member " + quote(m.Name) + " is not a PNG image");
    if (m.Name == kHistoryMember && !hasPrefix(m.Data, std::string("SQLite format 3\0", 16)))
      refuse("member " + quote(m.Name) + " is not an SQLite database");
  }
}

// The links are restored as they are, so each must be well formed and name a client of the
// backup by its ID and key.
void checkShares(const VerifiedBackup& b) {
  const std::string* text = b.member(kSharesMember);
  if (!text) return;
  ShareLinks s;
  std::string err;
  if (!parseShareLinks(*text, s, err)) refuse(std::string(kSharesMember) + ": " + err);
  for (const ShareLink& l : s.Links) {
    bool known = false;
    for (const Client& cl : b.Clients) known = known || (cl.ID == l.ClientID && cl.PublicKey == l.ClientKey);
    if (!known)
      refuse(std::string(kSharesMember) + ": link " + quote(l.ID) + " names no client of the backup");
  }
}

bool jsonObjectOrNull(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return !j.is_discarded() && (j.is_object() || j.is_null());
}

}  // namespace

std::string clientMember(const std::string& file) { return "awg_clients/" + file; }
std::string interfaceMember(const std::string& iface) { return "interface/" + iface + ".conf"; }

std::string sha256Hex(const std::string& data) { return digestHex(sha256(data)); }

std::string defaultBackupName(long long now) {
  return "awg-corvane-backup-" + utcStamp(now, "%Y%m%d-%H%M%S") + ".tar.gz";
}

bool isKeyText(const std::string& s) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() != 44 || s[43] != '=') return false;
  for (size_t i = 0; i < 43; i++)
    if (alphabet.find(s[i]) == std::string::npos) return false;
  // 32 bytes fill only the top four bits of the last character's six.
  return (alphabet.find(s[42]) & 3) == 0;
}

std::string makeBackup(const Config& c, long long now) {
  std::vector<Client> clients = loadRegistry();
  std::vector<ArchiveMember> members;
  addFile(members, kConfigMember, configFile, false);
  addFile(members, kStateMember, stateFile, true);
  addFile(members, kRegistryMember, registryFile, false);
  addFile(members, kStatsMember, statsFile, true);
  addFile(members, kSharesMember, shareLinksFile(), true);
  std::string history = historySnapshot();
  if (!history.empty()) members.push_back({kHistoryMember, std::move(history)});
  for (const Client& cl : clients) {
    for (const char* ext : {".conf", ".png"}) {
      std::string file = cl.Name + ext;
      std::string path = joinPath(clientDir, file);
      if (!fileExists(path)) warn("%s is missing: the backup goes on without it", path.c_str());
      addFile(members, clientMember(file), path, true);
    }
  }
  addFile(members, interfaceMember(c.Interface), awgConfPath(c.Interface), true);

  std::vector<ArchiveMember> all;
  all.push_back({kManifestMember, backupManifest(c, clients.size(), now, members)});
  for (ArchiveMember& m : members) all.push_back(std::move(m));
  std::string bytes;
  std::string err = writeArchive(all, now, bytes);
  if (!err.empty()) die("Failed to build the backup archive: %s", err.c_str());
  return bytes;
}

const std::string* VerifiedBackup::member(const std::string& name) const {
  for (const ArchiveMember& m : Members)
    if (m.Name == name) return &m.Data;
  return nullptr;
}

VerifiedBackup verifyBackup(const std::string& bytes) {
  if (bytes.size() > kMaxBackupSize) refuse("the archive is larger than 64 MiB");
  std::vector<ArchiveMember> members;
  // Room for the two files of every client of the largest network a server is set up with,
  // beside the server's own few members.
  ArchiveLimits limits;
  limits.MaxMembers = 2 * ((size_t{1} << (32 - kMinNetworkPrefix)) - 3) + 16;
  std::string err = readArchive(bytes, limits, members);
  if (!err.empty()) refuse(err);

  VerifiedBackup b;
  const std::string* manifestText = nullptr;
  std::set<std::string> seen;
  for (ArchiveMember& m : members) {
    if (!seen.insert(m.Name).second) refuse("member " + quote(m.Name) + " appears twice");
    if (m.Name == kManifestMember) {
      manifestText = &m.Data;
    } else {
      b.Members.push_back(std::move(m));
    }
  }
  if (!manifestText) refuse("the archive has no manifest.json");
  nlohmann::json m = nlohmann::json::parse(*manifestText, nullptr, false);
  if (m.is_discarded() || !m.is_object()) refuse("manifest.json is not valid JSON");
  checkChecksums(manifestMembers(m), b.Members);
  if (m.contains("created_at") && m["created_at"].is_number_integer())
    b.CreatedAt = m["created_at"].get<long long>();

  const std::string* config = b.member(kConfigMember);
  const std::string* registry = b.member(kRegistryMember);
  if (!config || !registry) refuse("the archive lacks awg_config or data/awg_clients.json");
  b.Cfg = parseConfig(*config);
  checkConfig(b.Cfg);
  if (!parseRegistry(*registry, b.Clients)) {
    std::string fault;
    std::vector<Client> unread;
    parseRegistryJSON(*registry, unread, &fault);
    refuse("data/awg_clients.json is not a valid client registry" +
           (fault.empty() ? "" : ": " + fault));
  }
  checkClients(b.Cfg, b.Clients);
  checkMemberNames(b);

  StatsStore stats;
  const std::string* statsText = b.member(kStatsMember);
  if (statsText && !parseStats(*statsText, stats))
    refuse("data/awg_stats.json is not a valid statistics file");
  checkShares(b);
  const std::string* state = b.member(kStateMember);
  if (state && !jsonObjectOrNull(*state)) refuse("awg_state.json is not valid JSON");

  if (m.value("interface", std::string()) != b.Cfg.Interface ||
      m.value("client_count", uint64_t(0)) != b.Clients.size())
    refuse("the manifest's interface or client count does not match the archived files");
  return b;
}

void backupCommand(const std::vector<std::string>& args) {
  if (args.size() > 1) die("Unexpected argument: %s", args[1].c_str());
  long long now = static_cast<long long>(std::time(nullptr));
  std::string path = args.empty() || args[0].empty() ? defaultBackupName(now) : args[0];
  if (path == "-" && isatty(1)) die("Refusing to write the backup archive to a terminal");

  // The archive is made under the operation lock; writing it out, maybe to a slow pipe,
  // is not.
  std::string bytes;
  runOperation(kBackupSteps, [&](const Prepared& p) { bytes = makeBackup(p.Cfg, now); });
  if (path == "-") {
    std::fflush(stdout);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("Failed to write the backup to standard output: %s", std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    warn("The backup holds every private key of the server and its clients: keep it safe");
    return;
  }
  std::string err = writeFileAtomic(path, bytes, 0600, ".awg-corvane-backup-");
  if (!err.empty()) die("Failed to write the backup: %s", err.c_str());
  info("Backup written: %s (%zu bytes)", path.c_str(), bytes.size());
  warn("%s holds every private key of the server and its clients: keep it where only root can "
       "read it",
       path.c_str());
}
