#include "ops/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <set>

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
#include "ops/client.h"
#include "ops/operation.h"
#include "ops/protocol.h"
#include "state/config.h"
#include "state/history.h"
#include "state/network6.h"
#include "state/registry.h"
#include "state/settings.h"
#include "state/sharelinks.h"
#include "state/stats.h"

namespace {

void writeOrDie(const std::string& path, const std::string& data, const std::string& tmpPrefix) {
  std::string err = writeFileAtomic(path, data, 0600, tmpPrefix);
  if (!err.empty()) die("Failed to restore %s: %s", path.c_str(), err.c_str());
}

// The archived totals, compared from now on with the counters of the interface as it runs:
// those the archive last saw are another interface's, and a peer of the same key on a running
// interface of the same name would have its traffic counted twice.
void restoreStats(const VerifiedBackup& b) {
  StatsStore s;
  if (const std::string* stats = b.member(kStatsMember)) parseStats(*stats, s);  // verified
  if (!replaceStats(s, peerStats(b.Cfg.Interface)))
    die("Failed to restore %s", statsFile.c_str());
}

// The replaced server's interface would hold the port, and come back at the next boot with
// its own key and peers: it is stopped and its service disabled, and its file is kept only as
// a copy under a name that awg-quick does not read.
void retireInterface(const OSInfo& os, const std::string& iface, const std::string& next) {
  if (awgIfaceUp(iface)) serviceStop(os, iface);
  serviceDisable(os, iface);
  std::string path = awgConfPath(iface);
  time_t now = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string kept = path + ".replaced-" + stamp;
  if (::rename(path.c_str(), kept.c_str()) == 0)
    info("Stopped %s: the server now runs on %s; its interface file is kept as %s", iface.c_str(),
         next.c_str(), kept.c_str());
  else if (errno == ENOENT)
    info("Stopped %s: the server now runs on %s", iface.c_str(), next.c_str());
  else
    warn("Stopped %s, but could not set its interface file aside: %s", iface.c_str(),
         sysError("rename", path, errno).c_str());
}

// With --force: says what goes, retires the old interface when it has another name, and
// removes the files of old clients that the backup does not have.
void replaceServer(const VerifiedBackup& b, const OSInfo& os) {
  std::string text;
  Config old;
  if (readFile(configFile, text).empty()) old = parseConfig(text);
  std::vector<Client> oldClients;
  if (!readFile(registryFile, text).empty() || !parseRegistry(text, oldClients)) oldClients.clear();
  info("--force: replacing the server of interface %s with %zu clients by the backup's "
       "(interface %s, %zu clients)",
       old.Interface.c_str(), oldClients.size(), b.Cfg.Interface.c_str(), b.Clients.size());
  if (!old.Interface.empty() && old.Interface != b.Cfg.Interface)
    retireInterface(os, old.Interface, b.Cfg.Interface);
  std::set<std::string> kept;
  for (const Client& cl : b.Clients) kept.insert(cl.Name);
  for (const Client& cl : oldClients) {
    if (kept.count(cl.Name)) continue;
    ::unlink(joinPath(clientDir, cl.Name + ".conf").c_str());
    ::unlink(joinPath(clientDir, cl.Name + ".png").c_str());
  }
}

// The history is kept for the restored clients only; one the checks refuse is left out, as
// the history never stops an operation.
void restoreArchivedHistory(const std::string& snapshot, const VerifiedBackup& b) {
  std::set<std::string> keys;
  for (const Client& cl : b.Clients) keys.insert(cl.PublicKey);
  std::string err = restoreHistory(snapshot, keys, static_cast<int64_t>(std::time(nullptr)));
  if (!err.empty()) warn("%s is not restored: %s", kHistoryMember, err.c_str());
}

// Registry, statistics and history; the host keeps its own setup state.
void writeToolFiles(const VerifiedBackup& b) {
  for (const std::string& dir : {dataDir, clientDir}) {
    std::string err = mkdirAll(dir, 0755);
    if (!err.empty()) die("Failed to create %s: %s", dir.c_str(), err.c_str());
  }
  writeOrDie(registryFile, *b.member(kRegistryMember), "registry-");
  // Links of a replaced server would point at its clients; a backup without links has none.
  if (const std::string* shares = b.member(kSharesMember)) writeOrDie(shareLinksFile(), *shares, "shares-");
  else ::unlink(shareLinksFile().c_str());
  restoreStats(b);
  if (const std::string* history = b.member(kHistoryMember)) restoreArchivedHistory(*history, b);
}

void warnIfDiffers(const VerifiedBackup& b, const std::string& member, const std::string& rebuilt) {
  const std::string* archived = b.member(member);
  if (archived && *archived != rebuilt)
    warn("The archived %s differs from the one rebuilt from the registry: the rebuilt one is "
         "written",
         member.c_str());
}

// Made anew from the registry and configuration, as the interface file is: an archived client
// file may carry a PostUp line that the client's tools run as root, or another key or endpoint.
void writeClientFiles(const VerifiedBackup& b) {
  for (const Client& cl : b.Clients)
    warnIfDiffers(b, clientMember(cl.Name + ".conf"), clientConfigText(b.Cfg, cl));
  rewriteClientFiles(b.Cfg);
}

// The interface file is rebuilt from the configuration and registry rather than taken from
// the archive: its PostUp and PostDown lines are commands that root runs.
void writeInterface(const VerifiedBackup& b) {
  const Config& c = b.Cfg;
  std::string err = mkdirAll(awgConfDir, 0755);
  if (!err.empty()) die("Failed to create %s: %s", awgConfDir.c_str(), err.c_str());
  std::string mtu = storedMTU(c);
  std::string text = confText(c, serverIP(c.Network), mtu, b.Clients);
  warnIfDiffers(b, interfaceMember(c.Interface), text);
  std::string path = awgConfPath(c.Interface);
  writeOrDie(path, text, "." + c.Interface + ".conf-");
  writeNftRules(c.Interface, defaultRouteIface(), writtenMTU(c, mtu), c.Network6,
                isolationLines(c, b.Clients));
  applyShaping(c, b.Clients);
}

// awg-quick brings up the peers of the interface file; any ACTIVE client still missing
// from the running interface is added live.
void putPeersLive(const VerifiedBackup& b) {
  const std::string& iface = b.Cfg.Interface;
  std::map<std::string, PeerStat> live = peerStats(iface);
  for (const Client& cl : b.Clients) {
    if (cl.IsEnabled != "ACTIVE" || live.count(cl.PublicKey)) continue;
    awgPeerAdd(iface, cl.PublicKey, cl.PSKKey, cl.IP, clientAddress6(b.Cfg.Network6, cl.IP));
  }
}

}  // namespace

std::string readBackupFile(const std::string& path) {
  int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("Failed to read backup: %s", sysError("open", path, errno).c_str());
  ScopeGuard closeFd([fd] {
    if (fd != 0) ::close(fd);
  });
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("Failed to read backup: %s", sysError("read", path, errno).c_str());
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxBackupSize) die("Backup refused: %s is larger than 64 MiB", path.c_str());
  }
}

RestoreResult restoreServer(const VerifiedBackup& b, const OSInfo& os, bool force) {
  if (!loadState().DepsInstalled)
    die("Dependencies not installed \u2014 run 'install-deps' first, then re-run 'restore'");
  // A 2.0 server that the host cannot run would leave every client without a tunnel.
  requireProtocolOnHost(configVersion(b.Cfg), "");
  if (fileExists(configFile)) {
    if (!force)
      die("This server is already initialised (%s exists): 'restore --force' replaces its "
          "configuration, clients and interface file",
          configFile.c_str());
    replaceServer(b, os);
  }
  const Config& c = b.Cfg;
  writeToolFiles(b);
  writeClientFiles(b);
  writeInterface(b);
  // Last of the tool's files: until it exists the host does not count as initialised, so an
  // interrupted restore can simply be run again.
  writeOrDie(configFile, *b.member(kConfigMember), "config-");

  enableIPForwarding(!c.Network6.empty());
  serviceEnable(os, c.Interface);
  if (awgIfaceUp(c.Interface))
    serviceRestart(os, c.Interface);
  else
    serviceStart(os, c.Interface);
  putPeersLive(b);
  // Started anew, the interface counts from zero: read now, while its counters are still below
  // those of the interface it replaced, their reset cannot go unnoticed.
  sampleStats(peerStats(c.Interface));

  RestoreResult r;
  r.Clients = static_cast<int>(b.Clients.size());
  for (const Client& cl : b.Clients)
    if (cl.IsEnabled == "ACTIVE") r.Active++;
  r.Endpoint = c.PublicIP + ":" + c.Port;
  return r;
}

void restoreCommand(const std::vector<std::string>& args) {
  std::string path;
  bool force = false;
  for (const std::string& a : args) {
    if (a == "--force") {
      force = true;
    } else if (hasPrefix(a, "--")) {
      die("Unknown restore option: %s", a.c_str());
    } else if (path.empty()) {
      path = a;
    } else {
      die("Unexpected argument: %s", a.c_str());
    }
  }
  if (path.empty()) die("Backup file required: restore FILE [--force]");
  // Read and checked before the operation lock is taken: the archive may come through a pipe
  // from a backup that needs the lock itself.
  VerifiedBackup b = verifyBackup(readBackupFile(path));
  info("Backup %s verified: interface %s, %zu clients", path.c_str(), b.Cfg.Interface.c_str(),
       b.Clients.size());
  RestoreResult r;
  runOperation(kRestoreSteps, [&](const Prepared& p) { r = restoreServer(b, p.OS, force); });
  info("Restore complete: %d clients restored (%d active), interface %s running",
       r.Clients, r.Active, b.Cfg.Interface.c_str());
  info("Endpoint in use: %s", r.Endpoint.c_str());
  info("If this server's public address differs, run 'server-set --endpoint <address>' and "
       "hand out the rewritten client configurations");
}
