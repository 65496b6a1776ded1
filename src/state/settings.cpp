#include "state/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/console.h"
#include "base/text.h"

const char* const kObfuscationFields[9] = {"Jc", "Jmin", "Jmax", "S1", "S2",
                                           "H1", "H2",   "H3",   "H4"};

namespace {

// The largest UDP datagram the implementation sends: a junk packet, and a handshake
// packet with its junk prefix, must stay below it.
const int64_t kMaxSegment = 65535;
// Sizes of WireGuard's handshake initiation and response, before the junk prefix.
const int64_t kInitSize = 148;
const int64_t kResponseSize = 92;

// 576, the least every IPv4 host must take, to 9000, jumbo frames: the MSS of the ruleset
// (the MTU less 40) and the junk sizes drawn from it are then always usable.
const int64_t kMinMTU = 576;
const int64_t kMaxMTU = 9000;
const char kDefaultMTU[] = "1420";

// The programs that read these values stop at a NUL or take a control character for the
// end of a line or a field, so they would act on another text than the one checked.
void refuseControl(const char* field, const std::string& v) {
  for (unsigned char ch : v)
    if (ch < 0x20 || ch == 0x7f)
      die("Invalid %s %s: control characters are not allowed", field, quote(v).c_str());
}

bool isAsciiAlnum(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool isDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) {
    return ch >= '0' && ch <= '9';
  });
}

// Digits only, at most maxLen of them, value <= maxVal.
bool smallNumber(const std::string& s, size_t maxLen, int64_t maxVal, int64_t& out) {
  if (!isDigits(s) || s.size() > maxLen) return false;
  out = std::strtoll(s.c_str(), nullptr, 10);
  return out <= maxVal;
}

bool isIPv4Dotted(const std::string& s) {
  std::vector<std::string> parts = split(s, '.');
  if (parts.size() != 4) return false;
  int64_t v;
  for (const std::string& p : parts)
    if (!smallNumber(p, 3, 255, v)) return false;
  return true;
}

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Letters, digits, hyphens and dots; not empty.
bool isHostName(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) {
    return isAsciiAlnum(ch) || ch == '-' || ch == '.';
  });
}

// The client's tools take the addresses as its DNS servers and the names as search
// domains: without one address the client would have no DNS server at all.
bool validDNS(const std::string& s) {
  std::vector<std::string> entries = split(s, ',');
  bool server = false;
  for (size_t i = 0; i < entries.size(); i++) {
    std::string e = entries[i];
    if (i > 0 && hasPrefix(e, " ")) e = e.substr(1);
    if (isIPAddress(e)) server = true;
    else if (!isHostName(e)) return false;
  }
  return server;
}

// White space around the number is ignored.
bool mtuInRange(const std::string& v, int64_t& n) {
  return parseInt64(trim(v), n) && n >= kMinMTU && n <= kMaxMTU;
}

const std::string& fieldOf(const Config& c, const std::string& field) {
  const std::pair<const char*, const std::string Config::*> members[] = {
      {"Jc", &Config::Jc}, {"Jmin", &Config::Jmin}, {"Jmax", &Config::Jmax},
      {"S1", &Config::S1}, {"S2", &Config::S2},     {"H1", &Config::H1},
      {"H2", &Config::H2}, {"H3", &Config::H3},     {"H4", &Config::H4},
  };
  for (const auto& [name, member] : members)
    if (field == name) return c.*member;
  die("Unknown obfuscation field %s", field.c_str());
}

// The decimal value of field, between lo and hi.
int64_t numberIn(const std::string& field, const std::string& v, int64_t lo, int64_t hi) {
  refuseControl(field.c_str(), v);
  int64_t n;
  if (!smallNumber(v, 10, hi, n) || n < lo)
    die("Invalid %s %s: expected a number from %lld to %lld", field.c_str(), quote(v).c_str(),
        static_cast<long long>(lo), static_cast<long long>(hi));
  return n;
}

// Given Jmin, Jmax and Jc: the implementation raises a Jmax equal to Jmin by one when it
// sends junk, and the junk packet must still fit.
void checkJunkMax(const Config& c) {
  int64_t jc = numberIn("Jc", c.Jc, 0, 65535);
  int64_t jmin = numberIn("Jmin", c.Jmin, 0, 65535);
  int64_t jmax = numberIn("Jmax", c.Jmax, 0, 65535);
  if (jmax < jmin)
    die("Invalid Jmax %s: must not be below Jmin (%lld)", quote(c.Jmax).c_str(),
        static_cast<long long>(jmin));
  int64_t sent = jmax == jmin && jc > 0 ? jmax + 1 : jmax;
  if (sent >= kMaxSegment)
    die("Invalid Jmax %s: a junk packet must stay below %lld bytes", quote(c.Jmax).c_str(),
        static_cast<long long>(kMaxSegment));
}

void checkMagic(const Config& c, int index) {
  const char* field = kObfuscationFields[5 + index];
  const std::string& v = fieldOf(c, field);
  int64_t h = numberIn(field, v, 5, 4294967295LL);
  for (int k = 0; k < index; k++) {
    const char* earlier = kObfuscationFields[5 + k];
    if (numberIn(earlier, fieldOf(c, earlier), 5, 4294967295LL) == h)
      die("Invalid %s %s: must differ from %s", field, quote(v).c_str(), earlier);
  }
}

}  // namespace

void checkInterface(const std::string& v) {
  refuseControl("Interface", v);
  bool ok = !v.empty() && v.size() <= 15 && std::all_of(v.begin(), v.end(), [](unsigned char ch) {
    return isAsciiAlnum(ch) || ch == '_' || ch == '-';
  });
  if (!ok) die("Invalid Interface %s: use 1 to 15 letters, digits, '_' or '-'", quote(v).c_str());
  // awg show and awg set would take these for their own words or options, not for a name.
  if (v == "all" || v == "interfaces" || v[0] == '-')
    die("Invalid Interface %s: awg reads it as a word or option of its own", quote(v).c_str());
}

void checkStoredNetwork(const std::string& v) {
  refuseControl("Network", v);
  size_t slash = v.find('/');
  int64_t prefix;
  bool ok = slash == std::string::npos
                ? isIPv4Dotted(v)
                : isIPv4Dotted(v.substr(0, slash)) && smallNumber(v.substr(slash + 1), 2, 32, prefix);
  if (!ok)
    die("Invalid Network %s: expected an IPv4 address with optional /prefix (0-32)",
        quote(v).c_str());
}

void checkNetwork(const std::string& v) {
  checkStoredNetwork(v);
  size_t slash = v.find('/');
  int64_t prefix = -1;
  if (slash != std::string::npos) smallNumber(v.substr(slash + 1), 2, 32, prefix);
  if (prefix < kMinNetworkPrefix || prefix > kMaxNetworkPrefix)
    die("Invalid Network %s: expected a prefix from /%d to /%d", quote(v).c_str(),
        kMinNetworkPrefix, kMaxNetworkPrefix);
}

void checkPort(const std::string& v) {
  refuseControl("Port", v);
  int64_t n;
  if (!smallNumber(v, 5, 65535, n) || n < 1)
    die("Invalid Port %s: expected a number from 1 to 65535", quote(v).c_str());
}

void checkPublicIP(const std::string& v) {
  refuseControl("PublicIP", v);
  if (!isIPAddress(v) && !isHostName(v))
    die("Invalid PublicIP %s: expected an IP address or a host name", quote(v).c_str());
}

void checkDNS(const std::string& v) {
  refuseControl("DNS", v);
  if (!validDNS(v))
    die("Invalid DNS %s: expected comma-separated IP addresses or domain names, at least one "
        "an IP address",
        quote(v).c_str());
}

int64_t checkMTU(const std::string& v) {
  refuseControl("MTU", v);
  int64_t n;
  if (!mtuInRange(v, n))
    die("Invalid MTU %s: expected a number from %lld to %lld", quote(v).c_str(),
        static_cast<long long>(kMinMTU), static_cast<long long>(kMaxMTU));
  return n;
}

std::string storedMTU(const Config& c) {
  if (c.MTU.empty()) return kDefaultMTU;
  int64_t n;
  if (mtuInRange(c.MTU, n)) return itoa64(n);
  // An earlier version took any number: the interface keeps running, on the nearest MTU that
  // is usable, and awg_config keeps its value until an administrator sets another.
  std::string used =
      parseInt64(trim(c.MTU), n) ? itoa64(n < kMinMTU ? kMinMTU : kMaxMTU) : kDefaultMTU;
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mu);
  if (warned.insert(c.MTU).second)
    warn("SERVER_MTU %s of awg_config is not a number from %lld to %lld: using %s until "
         "server-set --mtu sets another",
         quote(c.MTU).c_str(), static_cast<long long>(kMinMTU), static_cast<long long>(kMaxMTU),
         used.c_str());
  return used;
}

void checkObfuscationField(const std::string& field, const Config& c) {
  const std::string& v = fieldOf(c, field);
  if (field == "Jc" || field == "Jmin") {
    numberIn(field, v, 0, 65535);
  } else if (field == "Jmax") {
    checkJunkMax(c);
  } else if (field == "S1") {
    numberIn(field, v, 0, kMaxSegment - kInitSize - 1);
  } else if (field == "S2") {
    int64_t s2 = numberIn(field, v, 0, kMaxSegment - kResponseSize - 1);
    int64_t s1 = numberIn("S1", c.S1, 0, kMaxSegment - kInitSize - 1);
    // The implementation tells the handshake packets apart by their size.
    if (s2 == s1 + kInitSize - kResponseSize)
      die("Invalid S2 %s: must not be S1 + 56 (%lld)", quote(v).c_str(),
          static_cast<long long>(s1 + 56));
  } else {
    checkMagic(c, field[1] - '1');
  }
}

void checkObfuscation(const Config& c) {
  for (const char* field : kObfuscationFields) checkObfuscationField(field, c);
}
