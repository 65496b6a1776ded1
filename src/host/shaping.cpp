#include "host/shaping.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "host/ifacestate.h"
#include "state/addresspool.h"
#include "state/network6.h"

namespace {

// Linux keeps interface names to 15 characters.
constexpr size_t kMaxDeviceName = 15;

bool awgQuickName(const std::string& name) {
  if (name.empty() || name.size() > kMaxDeviceName) return false;
  for (unsigned char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '=' || ch == '+' || ch == '.' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// FNV-1a, enough to tell apart two long names that share their first characters.
uint32_t nameDigest(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : s) h = (h ^ ch) * 16777619u;
  return h;
}

std::string bits(int64_t rate) { return itoa64(rate) + "bit"; }

// A class and the filters that send one direction of a client to it. match is "dst" for
// downloads on the tunnel, "src" for uploads on the IFB device.
void addClass(std::vector<std::vector<std::string>>& out, const std::string& dev,
              const ClientRate& r, int64_t rate, const char* match) {
  const std::string cls = shapingClass(r.IP);
  out.push_back({"tc", "class", "add", "dev", dev, "parent", "1:", "classid", cls, "htb", "rate",
                 bits(rate), "ceil", bits(rate)});
  out.push_back({"tc", "filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "1",
                 "u32", "match", "ip", match, r.IP + "/32", "flowid", cls});
  if (r.IP6.empty()) return;
  out.push_back({"tc", "filter", "add", "dev", dev, "parent", "1:", "protocol", "ipv6", "prio",
                 "2", "u32", "match", "ip6", match, r.IP6 + "/128", "flowid", cls});
}

}  // namespace

std::string uploadDevice(const std::string& iface) {
  if (!awgQuickName(iface))
    die("Invalid interface name %s for speed limits: awg-quick takes up to 15 letters, digits "
        "and \"_=+.-\"",
        quote(iface).c_str());
  if (iface.size() + 3 <= kMaxDeviceName) return iface + "-up";
  char digest[8];
  std::snprintf(digest, sizeof digest, "%04x", nameDigest(iface) & 0xffff);
  return iface.substr(0, kMaxDeviceName - 8) + "-" + digest + "-up";
}

std::string shapingClass(const std::string& ip) {
  uint32_t a = 0;
  if (!parseIPv4(ip, a)) die("Invalid client address %s", quote(ip).c_str());
  char cls[16];
  std::snprintf(cls, sizeof cls, "1:%x", a & 0xffff);
  return cls;
}

std::vector<std::vector<std::string>> shapingCommands(const std::string& iface,
                                                      const std::vector<ClientRate>& rates) {
  std::vector<std::vector<std::string>> out;
  bool any = false;
  for (const ClientRate& r : rates) any = any || r.Down > 0 || r.Up > 0;
  if (!any) return out;
  const std::string up = uploadDevice(iface);
  // Without a default class, traffic of clients that have no limit passes unshaped.
  out.push_back({"tc", "qdisc", "replace", "dev", iface, "root", "handle", "1:", "htb"});
  out.push_back({"tc", "qdisc", "replace", "dev", up, "root", "handle", "1:", "htb"});
  out.push_back({"tc", "qdisc", "replace", "dev", iface, "handle", "ffff:", "ingress"});
  out.push_back({"tc", "filter", "add", "dev", iface, "parent", "ffff:", "protocol", "all",
                 "prio", "1", "u32", "match", "u32", "0", "0", "action", "mirred", "egress",
                 "redirect", "dev", up});
  for (const ClientRate& r : rates) {
    if (r.Down > 0) addClass(out, iface, r, r.Down, "dst");
    if (r.Up > 0) addClass(out, up, r, r.Up, "src");
  }
  return out;
}

std::string shapingBatch(const std::vector<std::vector<std::string>>& commands) {
  std::string text;
  for (const auto& argv : commands) {
    for (size_t i = 1; i < argv.size(); i++) text += (i > 1 ? " " : "") + argv[i];
    text += "\n";
  }
  return text;
}

std::string shapingPath(const std::string& iface) {
  return joinPath(awgConfDir, iface + "-shaping.tc");
}

std::string shapingHookLines(const std::string& iface) {
  const std::string up = uploadDevice(iface);
  // A device left by a crash is removed first, so the batch never meets old classes.
  return "PostUp = ip link del " + up + " 2>/dev/null || true\n"
         "PostUp = ip link add " + up + " type ifb\n"
         "PostUp = ip link set " + up + " up\n"
         "PostUp = tc -batch " + awgConfDir + "/%i-shaping.tc\n"
         "PostDown = ip link del " + up + " 2>/dev/null || true\n";
}

std::vector<ClientRate> clientRates(const Config& c, const std::vector<Client>& clients) {
  std::vector<ClientRate> out;
  for (const Client& cl : clients) {
    ClientRate r{cl.IP, clientAddress6(c.Network6, cl.IP), cl.RateDown, cl.RateUp};
    if (cl.ThrottledBy == "quota" && cl.ThenRate > 0) {
      // The lower of the two: a then-rate never speeds a client up.
      r.Down = r.Down > 0 ? std::min(r.Down, cl.ThenRate) : cl.ThenRate;
      r.Up = r.Up > 0 ? std::min(r.Up, cl.ThenRate) : cl.ThenRate;
    }
    if (r.Down > 0 || r.Up > 0) out.push_back(r);
  }
  return out;
}

namespace {

std::string commandText(const std::vector<std::string>& argv) {
  std::string t;
  for (const std::string& a : argv) t += (t.empty() ? "" : " ") + a;
  return t;
}

// Removes what an earlier set-up left on the interface; each part may be missing.
void clearLiveShaping(const std::string& iface) {
  (void)runQuiet("tc", {"qdisc", "del", "dev", iface, "root"});
  (void)runQuiet("tc", {"qdisc", "del", "dev", iface, "ingress"});
  (void)runQuiet("ip", {"link", "del", uploadDevice(iface)});
}

// The commands in order; the first refusal stops them with a warning.
void runLiveShaping(const std::string& iface,
                    const std::vector<std::vector<std::string>>& commands) {
  const std::string up = uploadDevice(iface);
  std::vector<std::vector<std::string>> all = {{"ip", "link", "add", up, "type", "ifb"},
                                               {"ip", "link", "set", up, "up"}};
  all.insert(all.end(), commands.begin(), commands.end());
  for (const auto& argv : all) {
    RunError err = run(argv[0], {argv.begin() + 1, argv.end()});
    if (err) {
      warn("Could not apply the speed limits live on %s (%s: %s) — they apply on the next start",
           iface.c_str(), commandText(argv).c_str(), err.Text.c_str());
      return;
    }
  }
  info("Speed limits applied live on %s", iface.c_str());
}

}  // namespace

void applyShaping(const Config& c, const std::vector<Client>& clients) {
  const auto commands = shapingCommands(c.Interface, clientRates(c, clients));
  const std::string path = shapingPath(c.Interface);
  const std::string text = shapingBatch(commands);
  std::string old;
  bool had = readFile(path, old).empty();
  if (had == !text.empty() && old == text) return;
  if (text.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      die("Failed to remove %s: %s", path.c_str(), std::strerror(errno));
  } else {
    std::string err = writeFileAtomic(path, text, 0600, "." + c.Interface + "-shaping.tc-", true);
    if (!err.empty()) die("Failed to write %s: %s", path.c_str(), err.c_str());
  }
  if (!awgIfaceUp(c.Interface)) return;
  clearLiveShaping(c.Interface);
  if (commands.empty())
    info("Speed limits removed live from %s", c.Interface.c_str());
  else
    runLiveShaping(c.Interface, commands);
}
