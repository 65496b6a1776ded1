#include "state/clientsettings.h"

#include <arpa/inet.h>

#include <array>
#include <limits>
#include <vector>

#include "base/text.h"

const char kDefaultAllowedIPs[] = "0.0.0.0/0, ::/0";
const char kAllowedIPsPresets[] = "all, vpn-only, private";

namespace {

// Beyond these a client file is no longer something a person reads or a QR code holds.
constexpr size_t kMaxNetworks = 64, kMaxDNSServers = 8;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string refusal(const char* field, const std::string& value, const std::string& why) {
  return format("Invalid %s %s: %s", field, quote(value).c_str(), why.c_str());
}

// The entries of a list separated by commas, spaces or both; empty entries dropped.
std::vector<std::string> listEntries(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == ',' || isSpace(static_cast<unsigned char>(ch))) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// A network of either family: its address bytes with the host bits cleared.
struct Network {
  int Family = AF_INET;
  std::array<unsigned char, 16> Bytes{};
  int Prefix = 0;
};

int addressLength(int family) { return family == AF_INET ? 4 : 16; }

void clearHostBits(Network& n) {
  int len = addressLength(n.Family);
  for (int i = 0; i < len; i++) {
    int keep = n.Prefix - i * 8;  // bits of this byte that belong to the network
    if (keep >= 8) continue;
    n.Bytes[i] &= keep <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
  }
}

// "a.b.c.d[/p]" or "x::y[/p]": false for anything else.
bool parseNetwork(const std::string& text, Network& out) {
  size_t slash = text.find('/');
  std::string addr = text.substr(0, slash);
  out.Family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(out.Family, addr.c_str(), out.Bytes.data()) != 1) return false;
  int max = addressLength(out.Family) * 8;
  out.Prefix = max;
  if (slash != std::string::npos) {
    std::string p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    for (char ch : p)
      if (!isDigit(ch)) return false;
    out.Prefix = std::stoi(p);
    if (out.Prefix > max) return false;
  }
  clearHostBits(out);
  return true;
}

std::string networkText(const Network& n) {
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(n.Family, n.Bytes.data(), buf, sizeof buf);
  return std::string(buf) + "/" + itoa(n.Prefix);
}

// Whether every address of inner is in outer.
bool contains(const Network& outer, const Network& inner) {
  if (outer.Family != inner.Family || outer.Prefix > inner.Prefix) return false;
  Network cut = inner;
  cut.Prefix = outer.Prefix;
  clearHostBits(cut);
  return cut.Bytes == outer.Bytes;
}

// The networks of a preset, each text a network parseNetwork reads; one inside another
// listed is left out, as it routes nothing more.
std::string presetList(const std::vector<std::string>& texts) {
  std::vector<Network> nets;
  for (const std::string& t : texts) {
    Network n;
    if (parseNetwork(t, n)) nets.push_back(n);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < nets.size(); i++) {
    bool inside = false;
    for (size_t j = 0; j < nets.size() && !inside; j++)
      inside = j != i && contains(nets[j], nets[i]) && (!contains(nets[i], nets[j]) || j < i);
    if (!inside) out.push_back(networkText(nets[i]));
  }
  return joinList(out);
}

}  // namespace

bool parseRate(const std::string& text, int64_t& out, std::string& err, const char* field) {
  std::string s = trim(text);
  size_t i = 0;
  __int128 whole = 0, frac = 0, scale = 1;
  for (; i < s.size() && isDigit(s[i]); i++)
    if (whole <= kMaxRate) whole = whole * 10 + (s[i] - '0');
  bool any = i > 0;
  if (i < s.size() && s[i] == '.') {
    for (i++; i < s.size() && isDigit(s[i]); i++, any = true) {
      if (scale < 1000000000000LL) {  // digits beyond are far below a bit
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
      }
    }
  }
  std::string unit = lower(s.substr(i));
  const std::pair<const char*, int64_t> units[] = {
      {"", 1}, {"bit", 1}, {"kbit", 1000}, {"mbit", 1000000}, {"gbit", 1000000000}};
  int64_t mult = 0;
  for (const auto& [name, m] : units)
    if (unit == name) mult = m;
  if (!any || mult == 0) {
    err = refusal(field, text, "expected bits per second such as 10mbit, 500kbit or 1gbit");
    return false;
  }
  __int128 bits = whole * mult + frac * mult / scale;
  if (bits < kMinRate || bits > kMaxRate) {
    err = refusal(field, text, "must be from 1kbit to 100gbit");
    return false;
  }
  out = static_cast<int64_t>(bits);
  err.clear();
  return true;
}

std::string formatRate(int64_t bitsPerSecond) {
  const std::pair<const char*, int64_t> units[] = {
      {"gbit", 1000000000}, {"mbit", 1000000}, {"kbit", 1000}};
  for (const auto& [name, m] : units)
    if (bitsPerSecond != 0 && bitsPerSecond % m == 0) return itoa64(bitsPerSecond / m) + name;
  return itoa64(bitsPerSecond) + "bit";
}

bool storedRateValid(int64_t bitsPerSecond) {
  return bitsPerSecond == 0 || (bitsPerSecond >= kMinRate && bitsPerSecond <= kMaxRate);
}

bool parseRates(const std::string& text, int64_t& down, int64_t& up, std::string& err,
                const char* field) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) {
    if (!parseRate(text, down, err, field)) return false;
    up = down;
    return true;
  }
  return parseRate(text.substr(0, slash), down, err, field) &&
         parseRate(text.substr(slash + 1), up, err, field);
}

bool parseNetworkList(const std::string& text, std::string& out, std::string& err,
                      const char* field) {
  std::vector<std::string> entries = listEntries(text);
  if (entries.empty()) {
    err = refusal(field, text, "expected networks such as 10.0.0.0/24, fd00::/64");
    return false;
  }
  if (entries.size() > kMaxNetworks) {
    err = refusal(field, text, "more than " + itoa64(kMaxNetworks) + " networks");
    return false;
  }
  std::vector<std::string> normal;
  for (const std::string& e : entries) {
    Network n;
    if (!parseNetwork(e, n)) {
      err = refusal(field, text, quote(e) + " is not an IPv4 or IPv6 network");
      return false;
    }
    std::string t = networkText(n);
    for (const std::string& seen : normal)
      if (seen == t) {
        err = refusal(field, text, t + " is listed twice");
        return false;
      }
    normal.push_back(t);
  }
  out = joinList(normal);
  err.clear();
  return true;
}

bool parseAllowedIPs(const std::string& text, const Config& c, std::string& out, std::string& err) {
  std::string preset = lower(trim(text));
  std::vector<std::string> tunnel = {c.Network};
  if (!c.Network6.empty()) tunnel.push_back(c.Network6);
  if (preset == "all") {
    out.clear();
  } else if (preset == "vpn-only") {
    out = presetList(tunnel);
  } else if (preset == "private") {
    // Link-local ranges stay out: they never leave the client's own link, and routing them
    // into the tunnel would cut the device off from its own router's discovery.
    std::vector<std::string> nets = tunnel;
    for (const char* n : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) nets.push_back(n);
    if (!c.Network6.empty()) nets.push_back("fc00::/7");
    out = presetList(nets);
  } else if (!parseNetworkList(text, out, err)) {
    return false;
  }
  if (out == kDefaultAllowedIPs) out.clear();
  err.clear();
  return true;
}

bool parseClientDNS(const std::string& text, std::string& out, std::string& err) {
  std::vector<std::string> entries = listEntries(text);
  if (entries.empty()) {
    err = refusal("DNS", text, "expected IPv4 or IPv6 addresses such as 1.1.1.1, 2606:4700::1111");
    return false;
  }
  if (entries.size() > kMaxDNSServers) {
    err = refusal("DNS", text, "more than " + itoa64(kMaxDNSServers) + " servers");
    return false;
  }
  std::vector<std::string> normal;
  for (const std::string& e : entries) {
    Network n;
    if (e.find('/') != std::string::npos || !parseNetwork(e, n)) {
      err = refusal("DNS", text, quote(e) + " is not an IPv4 or IPv6 address");
      return false;
    }
    char buf[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(n.Family, n.Bytes.data(), buf, sizeof buf);
    for (const std::string& seen : normal)
      if (seen == buf) {
        err = refusal("DNS", text, std::string(buf) + " is listed twice");
        return false;
      }
    normal.push_back(buf);
  }
  out = joinList(normal);
  err.clear();
  return true;
}

bool parseKeepalive(const std::string& text, int64_t& out, std::string& err) {
  std::string s = trim(text);
  int64_t v = -1;
  bool digits = !s.empty() && s.size() <= 5;
  for (char ch : s) digits = digits && isDigit(ch);
  if (!digits || !parseInt64(s, v) || !storedKeepaliveValid(v)) {
    err = refusal("keepalive", text, "expected seconds from 0 to 65535, or off");
    return false;
  }
  out = v;
  err.clear();
  return true;
}

bool storedKeepaliveValid(int64_t seconds) { return seconds >= 0 && seconds <= 65535; }
