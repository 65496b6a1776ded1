#include "ops/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/files.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"
#include "host/awg.h"
#include "host/shaping.h"
#include "ops/enforce.h"
#include "ops/settingschange.h"
#include "state/addresspool.h"
#include "state/clientsettings.h"
#include "state/limit.h"
#include "state/network6.h"
#include "state/settings.h"
#include "state/sharelinks.h"
#include "state/stats.h"

namespace {

bool allowedNameByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         b == '.' || b == '_' || b == '-';
}

// Display width of a table cell: one per UTF-8 character, one per invalid byte.
size_t cellWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size(); w++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return w;
}

// A value with a line break would add lines of its own (a PostUp, say) to a file that the
// client's tools read as configuration.
void requireClientValues(const Config& c, const std::string& name, const std::string& ip,
                         const ClientKeys& k, const Client& settings = Client{}) {
  const std::pair<const char*, const std::string*> values[] = {
      {"AllowedIPs", &settings.AllowedIPs}, {"DNS", &settings.DNS},
      {"Name", &name},       {"Address", &ip},       {"PrivateKey", &k.Priv},
      {"DNS", &c.DNS},       {"MTU", &c.MTU},        {"Jc", &c.Jc},
      {"Jmin", &c.Jmin},     {"Jmax", &c.Jmax},      {"S1", &c.S1},
      {"S2", &c.S2},         {"H1", &c.H1},          {"H2", &c.H2},
      {"H3", &c.H3},         {"H4", &c.H4},          {"ServerPub", &c.ServerPub},
      {"PresharedKey", &k.Psk}, {"PublicIP", &c.PublicIP}, {"Port", &c.Port},
  };
  for (const auto& [field, value] : values) requireSingleLine(field, *value);
}

// The client being changed, or die naming the ID.
Client& findOrDie(std::vector<Client>& list, int64_t id) {
  Client* cl = findClient(list, id);
  if (cl == nullptr) die("Client with ID %lld not found", static_cast<long long>(id));
  return *cl;
}

// Writes a client's image from its configuration file through the atomic writer: qrencode
// draws into a 0600 temporary file that then takes the image's place, so a crash or a failure
// leaves the old image or the new one whole. The error text, and qrFailure set when it was
// qrencode that failed.
std::string writeClientImage(const std::string& name, const std::string& confPath,
                             std::string& qrFailure) {
  std::string pngPath = joinPath(clientDir, name + ".png");
  return writeFileAtomicWith(pngPath, 0600, "." + name + ".png-", true, [&](const std::string& tmp) {
    RunError qr = run("qrencode", {"-s", "8", "-o", tmp, "-r", confPath});
    if (qr) qrFailure = qr.Text;
    return qr ? "qrencode failed: " + qr.Text : std::string();
  });
}

// The file changes of one client operation. Each step that succeeds leaves a way back, and a
// step that fails takes every earlier one back before dying, so that a failed operation leaves
// the registry and the interface file as they were (die() on the command line exits without
// unwinding, so the way back cannot be a destructor).
class FileChanges {
 public:
  // Rewrites the interface file of iface as edit turns its current text into; without an
  // interface file only warns "<path> not found — skipping <what>" and returns false.
  bool ifaceFile(const std::string& iface, const char* what, const char* failure,
                 const std::function<std::string(const std::string&)>& edit) {
    std::string path = awgConfPath(iface);
    std::string old;
    int errnum = 0;
    std::string err = readFileNoFollow(path, old, &errnum);
    if (errnum == ENOENT) {
      warn("%s not found — skipping %s", path.c_str(), what);
      return false;
    }
    if (err.empty()) err = storeIfaceFile(path, edit(old));
    if (!err.empty()) fail(format(failure, path.c_str()) + err);
    undo_.push_back([path, old] {
      std::string e = storeIfaceFile(path, old);
      if (!e.empty()) warn("Could not restore %s: %s", path.c_str(), e.c_str());
    });
    return true;
  }

  // before is the registry as loaded, shared: the way back holds it without a copy.
  void registry(const std::shared_ptr<const std::vector<Client>>& before,
                const std::vector<Client>& after) {
    std::string err = storeRegistry(after);
    if (!err.empty()) fail("Failed to update registry: " + err);
    undo_.push_back([before] {
      std::string e = storeRegistry(*before);
      if (!e.empty()) warn("Could not restore the registry: %s", e.c_str());
    });
  }

  void onUndo(std::function<void()> f) { undo_.push_back(std::move(f)); }

  [[noreturn]] void fail(const std::string& msg) {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    die("%s", msg.c_str());
  }

 private:
  std::vector<std::function<void()>> undo_;
};

// The interface file replaced by text (rebuiltConfText), the step of enable, disable and
// delete; false when there is no interface file.
bool rebuildIfaceFile(FileChanges& changes, const std::string& iface, const std::string& text) {
  return changes.ifaceFile(iface, "conf rebuild", "Failed to write %s: ",
                           [&](const std::string&) { return text; });
}

}  // namespace

std::string endpointText(const std::string& host, const std::string& port) {
  // An IPv6 address holds colons itself: without brackets its last group reads as the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string sanitize(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out += allowedNameByte(b) ? static_cast<char>(b) : '_';
      i++;
      continue;
    }
    size_t n = utf8SequenceLength(name, i);
    out += '_';
    i += n == 0 ? 1 : n;
  }
  return out;
}

ClientKeys generateClientKeys() {
  // The preshared key needs nothing of the key pair, so genpsk runs beside genkey and pubkey;
  // a failure is still reported as if they had run one after the other.
  RunOutput psk;
  auto genpsk = [&psk] { psk = output("awg", {"genpsk"}); };
  std::thread pskRun;
  try {
    pskRun = std::thread(genpsk);
  } catch (const std::system_error&) {
    genpsk();  // no thread to be had: one after the other
  }
  RunOutput priv = output("awg", {"genkey"});
  RunOutput pub;
  if (!priv.Err) pub = outputWithInput(priv.Text, "awg", {"pubkey"});
  if (pskRun.joinable()) pskRun.join();
  if (priv.Err) die("awg genkey failed: %s", priv.Err.Text.c_str());
  if (pub.Err) die("awg pubkey failed: %s", pub.Err.Text.c_str());
  if (psk.Err) die("awg genpsk failed: %s", psk.Err.Text.c_str());
  return ClientKeys{trim(priv.Text), trim(pub.Text), trim(psk.Text)};
}

namespace {

// From the MTU line to the end of the obfuscation lines. A 2.0 client also sends the signature
// packets, and runs with the interface's MTU lowered by S4 as the server does.
std::string clientObfuscationText(const Config& c) {
  if (configVersion(c) == 2)
    return "MTU = " + writtenMTU(c, storedMTU(c)) + "\n\n" +
           obfuscationLines(configObfuscation(c), true) + "\n";
  std::string t = "MTU = " + c.MTU + "\n";
  t += "\n";
  t += junkLine("Jc", c.Jc) + junkLine("Jmin", c.Jmin) + junkLine("Jmax", c.Jmax);
  t += "S1 = " + c.S1 + "\n";
  t += "S2 = " + c.S2 + "\n";
  t += "H1 = " + c.H1 + "\n";
  t += "H2 = " + c.H2 + "\n";
  t += "H3 = " + c.H3 + "\n";
  t += "H4 = " + c.H4 + "\n";
  t += "\n";
  return t;
}

}  // namespace

std::string clientConfigText(const Config& c, const Client& cl) {
  std::string t;
  t += "# Client: " + cl.Name + "\n";
  t += "# ID: " + itoa64(cl.ID) + "\n";
  t += "\n";
  t += "[Interface]\n";
  t += "PrivateKey = " + cl.PrivateKey + "\n";
  std::string ip6 = clientAddress6(c.Network6, cl.IP);
  t += "Address = " + cl.IP + "/32" + (ip6.empty() ? "" : ", " + ip6 + "/128") + "\n";
  t += "DNS = " + valueOr(cl.DNS, c.DNS) + "\n";
  t += clientObfuscationText(c);
  t += "[Peer]\n";
  t += "PublicKey = " + c.ServerPub + "\n";
  t += "PresharedKey = " + cl.PSKKey + "\n";
  t += "AllowedIPs = " + valueOr(cl.AllowedIPs, kDefaultAllowedIPs) + "\n";
  t += "Endpoint = " + endpointText(c.PublicIP, c.Port) + "\n";
  // 0 is none: the line is left out rather than written as 0, which some clients misread.
  int64_t keepalive = cl.Keepalive < 0 ? kDefaultKeepalive : cl.Keepalive;
  if (keepalive > 0) t += "PersistentKeepalive = " + itoa64(keepalive) + "\n";
  return t;
}

Client clientWithKeys(int64_t id, const std::string& name, const std::string& ip,
                      const ClientKeys& k) {
  Client cl;
  cl.ID = id;
  cl.Name = name;
  cl.IP = ip;
  cl.PrivateKey = k.Priv;
  cl.PublicKey = k.Pub;
  cl.PSKKey = k.Psk;
  return cl;
}

std::string clientConfigText(const Config& c, int64_t id, const std::string& name,
                             const std::string& ip, const ClientKeys& k) {
  return clientConfigText(c, clientWithKeys(id, name, ip, k));
}

void createClientConfig(const Config& c, const Client& cl) {
  ClientKeys k{cl.PrivateKey, cl.PublicKey, cl.PSKKey};
  requireClientValues(c, cl.Name, cl.IP, k, cl);
  std::string confPath = joinPath(clientDir, cl.Name + ".conf");
  // The image's write flushes the directory for both names.
  std::string err = writeFileAtomic(confPath, clientConfigText(c, cl), 0600,
                                    "." + cl.Name + ".conf-", true, DirSync::ByNextWrite);
  if (!err.empty()) die("Failed to write client config: %s", err.c_str());
  std::string qrFailure;
  err = writeClientImage(cl.Name, confPath, qrFailure);
  if (!err.empty()) {
    ::unlink(confPath.c_str());  // a failed create leaves no file behind
    if (!qrFailure.empty()) die("qrencode failed: %s", qrFailure.c_str());
    die("Failed to write client config: %s", err.c_str());
  }
  info("Client config created: %s.conf", cl.Name.c_str());
}

void createClientConfig(const Config& c, int64_t id, const std::string& name,
                        const std::string& ip, const ClientKeys& k) {
  createClientConfig(c, clientWithKeys(id, name, ip, k));
}

std::string rewriteClient(const Config& cfg, const Client& cl) {
  std::string confPath = joinPath(clientDir, cl.Name + ".conf");
  // The image's write flushes the directory for both names.
  std::string err = writeFileAtomic(confPath, clientConfigText(cfg, cl),
                                    0600, "." + cl.Name + ".conf-", true, DirSync::ByNextWrite);
  if (!err.empty()) return "Failed to write client config: " + err;
  std::string qrFailure;
  err = writeClientImage(cl.Name, confPath, qrFailure);
  if (!qrFailure.empty()) return "qrencode failed: " + qrFailure;
  if (!err.empty()) return "Failed to write client config: " + err;
  return "";
}

void requireClientFileValues(const Config& cfg, const Client& cl) {
  requireClientValues(cfg, cl.Name, cl.IP, ClientKeys{cl.PrivateKey, cl.PublicKey, cl.PSKKey}, cl);
}

int rewriteClientFiles(const Config& cfg) {
  std::vector<Client> list = loadRegistry();
  for (const Client& cl : list) requireClientFileValues(cfg, cl);
  // qrencode is most of the cost: one per core at a time. The first failure in registry order
  // is the one reported, and once one has failed no further client is begun.
  std::vector<std::string> failures(list.size());
  runInParallel(list.size(), defaultWorkers(), [&](size_t i) {
    failures[i] = rewriteClient(cfg, list[i]);
    return failures[i].empty();
  });
  for (const std::string& f : failures)
    if (!f.empty()) die("%s", f.c_str());
  return static_cast<int>(list.size());
}

void createClient(const Config& c, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) die("Client name required");
  SettingsChange settings;
  for (size_t i = 1; i < args.size(); i++) {
    if (!isSettingsOption(args[i])) die("Unexpected argument: %s", args[i].c_str());
    parseSettingsOption(c, args, i, settings);
  }
  std::string name = sanitize(args[0]);

  std::shared_ptr<const std::vector<Client>> loaded = loadRegistryShared();
  const std::vector<Client>& list = *loaded;
  for (const Client& cl : list) {
    if (cl.Name == name) die("Client %s already exists", name.c_str());
  }
  int64_t id = getNextID(list);
  std::vector<std::string> taken;
  taken.reserve(list.size());
  for (const Client& cl : list) taken.push_back(cl.IP);
  std::string ip = nextClientAddress(taken, getLastIP(list), c.Network, serverIP(c.Network));
  ClientKeys keys = generateClientKeys();
  std::string ip6 = clientAddress6(c.Network6, ip);
  std::string block = peerBlock(name, keys.Pub, keys.Psk, ip, ip6);
  Client rec = clientWithKeys(id, name, ip, keys);
  rec.IsEnabled = "ACTIVE";
  applySettingsChange(rec, settings);
  createClientConfig(c, rec);

  FileChanges changes;
  changes.onUndo([&] {
    ::unlink(joinPath(clientDir, name + ".conf").c_str());
    ::unlink(joinPath(clientDir, name + ".png").c_str());
  });
  bool appended = changes.ifaceFile(c.Interface, "conf update", "Failed to append peer to %s: ",
                                    [&](const std::string& old) { return old + block; });
  rec.CreatedAt = nowUnix();
  std::vector<Client> after;
  after.reserve(list.size() + 1);
  after = list;
  after.push_back(rec);
  changes.registry(loaded, after);
  info("Client registered: id=%lld name=%s ip=%s", static_cast<long long>(id), name.c_str(),
       ip.c_str());
  if (appended) info("Peer appended to %s", awgConfPath(c.Interface).c_str());
  // Not sooner: a client that was never registered must leave no totals behind.
  countFromZero(keys.Pub);
  awgPeerAdd(c.Interface, keys.Pub, keys.Psk, ip, ip6);
  for (const std::string& line : settingsDiff(c, Client{}, rec))
    info("Client %lld (%s): %s", static_cast<long long>(id), name.c_str(), line.c_str());
  // The appended block has no shaping hooks: a limited or reachable client rebuilds the file.
  if (rec.RateDown != 0 || rec.RateUp != 0 || rec.Reachable) confRebuild(c, after);
}

std::string clientTableText(const std::vector<ClientRow>& rows, const std::string& network6) {
  // The IP6 column only on a server whose tunnel carries IPv6.
  const size_t cols = network6.empty() ? 3 : 4;
  const std::string_view head[5] = {"ID", "NAME", "IP", "IP6", "STATUS"};
  char id[24];
  auto idText = [&](int64_t v) {
    return std::string_view(id, static_cast<size_t>(std::to_chars(id, id + sizeof id, v).ptr - id));
  };
  std::vector<std::string> ip6(rows.size());
  if (cols == 4)
    for (size_t i = 0; i < rows.size(); i++)
      ip6[i] = clientAddress6(network6, std::string(rows[i].IP));
  size_t widths[4] = {head[0].size(), head[1].size(), head[2].size(), head[3].size()};
  for (size_t i = 0; i < rows.size(); i++) {
    widths[0] = std::max(widths[0], idText(rows[i].ID).size());
    widths[1] = std::max(widths[1], cellWidth(rows[i].Name));
    widths[2] = std::max(widths[2], cellWidth(rows[i].IP));
    widths[3] = std::max(widths[3], ip6[i].size());
  }
  std::string t;
  t.reserve((rows.size() + 1) * (widths[0] + widths[1] + widths[2] + widths[3] + 18));
  auto line = [&](std::string_view a, std::string_view b, std::string_view c,
                  std::string_view d, std::string_view status) {
    const std::string_view cells[4] = {a, b, c, d};
    for (size_t col = 0; col < cols; col++) {
      t += cells[col];
      t.append(widths[col] + 2 - cellWidth(cells[col]), ' ');
    }
    t += status;
    t += '\n';
  };
  line(head[0], head[1], head[2], head[3], head[4]);
  for (size_t i = 0; i < rows.size(); i++)
    line(idText(rows[i].ID), rows[i].Name, rows[i].IP, ip6[i], rows[i].IsEnabled);
  return t;
}

void listClients() {
  std::string network6 = serverInitialized() ? loadConfig().Network6 : "";
  writeOutput(registryListing([&](const std::vector<ClientRow>& rows) {
    return rows.empty() ? std::string("No clients registered\n") : clientTableText(rows, network6);
  }));
}

void disableClient(const Config& c, const std::vector<std::string>& args) {
  int64_t id = parseID(args);
  std::shared_ptr<const std::vector<Client>> list = loadRegistryShared();
  std::vector<Client> after = *list;
  Client& cl = findOrDie(after, id);
  if (cl.IsEnabled != "ACTIVE") {
    die("Client %lld (%s) is already DISABLED", static_cast<long long>(id), cl.Name.c_str());
  }
  cl.IsEnabled = "DISABLED";
  cl.DisabledBy.clear();  // a disable by hand is never undone by enforcement
  std::string text = rebuiltConfText(c, after);  // every check before the first change
  // Off the live interface first: if that fails nothing is changed and the client is still
  // ACTIVE; once it is done, a later failure leaves the client cut off, never connected.
  awgPeerRemove(c.Interface, cl.PublicKey);
  FileChanges changes;
  bool rebuilt = rebuildIfaceFile(changes, c.Interface, text);
  changes.registry(list, after);
  if (rebuilt) writeRules(c, after);
  revokeClientShares(id);
  info("Client %lld (%s): ACTIVE → DISABLED", static_cast<long long>(id), cl.Name.c_str());
}

void enableClient(const Config& c, const std::vector<std::string>& args) {
  int64_t id = parseID(args);
  std::shared_ptr<const std::vector<Client>> list = loadRegistryShared();
  std::vector<Client> after = *list;
  Client& cl = findOrDie(after, id);
  if (cl.IsEnabled != "DISABLED") {
    die("Client %lld (%s) is already ACTIVE", static_cast<long long>(id), cl.Name.c_str());
  }
  std::string reason = limitInForce(cl);
  if (!reason.empty()) die("%s", limitRefusal(cl, reason).c_str());
  cl.IsEnabled = "ACTIVE";
  cl.DisabledBy.clear();
  std::string text = rebuiltConfText(c, after);
  FileChanges changes;
  bool rebuilt = rebuildIfaceFile(changes, c.Interface, text);
  changes.registry(list, after);
  // A disabled client is off the interface: it comes back as a new peer.
  countFromZero(cl.PublicKey);
  awgPeerAdd(c.Interface, cl.PublicKey, cl.PSKKey, cl.IP, clientAddress6(c.Network6, cl.IP));
  if (rebuilt) writeRules(c, after);
  info("Client %lld (%s): DISABLED → ACTIVE", static_cast<long long>(id), cl.Name.c_str());
}

Client setClientComment(int64_t id, const std::string& comment) {
  std::vector<Client> list = loadRegistry();
  Client& cl = findOrDie(list, id);
  cl.Comment = comment;
  saveRegistry(list);
  info("Client %lld (%s): comment updated", static_cast<long long>(id), cl.Name.c_str());
  return cl;
}

void deleteClient(const Config& c, const std::vector<std::string>& args) {
  int64_t id = parseID(args);
  std::shared_ptr<const std::vector<Client>> list = loadRegistryShared();
  const Client* cl = findClient(*list, id);
  if (cl == nullptr) die("Client with ID %lld not found", static_cast<long long>(id));
  std::string name = cl->Name, pub = cl->PublicKey;

  std::vector<Client> remaining;
  remaining.reserve(list->size());
  for (const Client& other : *list) {
    if (other.ID != id) remaining.push_back(other);
  }
  std::string text = rebuiltConfText(c, remaining);  // every check before the first change
  awgPeerRemove(c.Interface, pub);  // first, as for disable
  FileChanges changes;
  bool rebuilt = rebuildIfaceFile(changes, c.Interface, text);
  changes.registry(list, remaining);
  // Missing files are fine: the client may have been created before its files, or an
  // administrator removed them by hand.
  ::unlink(joinPath(clientDir, name + ".conf").c_str());
  ::unlink(joinPath(clientDir, name + ".png").c_str());
  if (rebuilt) {
    writeRules(c, remaining);
    applyShaping(c, remaining);
  }
  deleteStats(pub);
  revokeClientShares(id);
  info("Client %lld (%s) removed", static_cast<long long>(id), name.c_str());
}

namespace {

// Gives the client file of oldName with ext the new name as well, replacing a stray file of
// that name. The file then has both names; an absent file is passed over.
void linkClientFile(const std::string& oldName, const std::string& newName, const char* ext) {
  std::string from = joinPath(clientDir, oldName + ext), to = joinPath(clientDir, newName + ext);
  std::string tmp = joinPath(clientDir, format("rename-%u.tmp", randUint32()));
  if (::link(from.c_str(), tmp.c_str()) != 0) {
    if (errno == ENOENT) return;
    die("Failed to rename client files: %s", sysError("link", from, errno).c_str());
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    die("Failed to rename client files: %s", sysError("rename", to, e).c_str());
  }
  // A rename onto another name of the same file (left by a rename that stopped half-way)
  // succeeds without removing the temporary name.
  ::unlink(tmp.c_str());
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Client renameClient(const Config& c, const std::vector<std::string>& args) {
  int64_t id = parseID(args);
  if (args.size() < 2 || args[1].empty()) die("Client name required");
  if (args.size() > 2) die("Unexpected argument: %s", args[2].c_str());
  std::string name = sanitize(args[1]);
  std::vector<Client> list = loadRegistry();
  Client& cl = findOrDie(list, id);
  if (cl.Name == name) die("Client %lld is already named %s", static_cast<long long>(id), name.c_str());
  for (const Client& other : list) {
    if (other.Name == name) die("Client %s already exists", name.c_str());
  }
  std::string oldName = cl.Name;
  // The files get the new name before the registry does and lose the old one after it, so
  // whatever name the registry holds when the process dies has them.
  linkClientFile(oldName, name, ".conf");
  linkClientFile(oldName, name, ".png");
  syncDir(clientDir);
  cl.Name = name;
  saveRegistry(list);
  confRebuild(c, list);
  ::unlink(joinPath(clientDir, oldName + ".conf").c_str());
  ::unlink(joinPath(clientDir, oldName + ".png").c_str());
  syncDir(clientDir);
  info("Client %lld (%s): renamed to %s", static_cast<long long>(id), oldName.c_str(), name.c_str());
  return cl;
}
