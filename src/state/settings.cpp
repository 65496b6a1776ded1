#include "state/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/console.h"
#include "base/text.h"
#include "base/util.h"
#include "state/signature.h"

const char* const kObfuscationFields[9] = {"Jc", "Jmin", "Jmax", "S1", "S2",
                                           "H1", "H2",   "H3",   "H4"};

namespace {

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

// The text member of c that holds field (one of kObfuscationKeys).
const std::string& fieldOf(const Config& c, const std::string& field) {
  const std::pair<const char*, const std::string Config::*> members[] = {
      {"Jc", &Config::Jc}, {"Jmin", &Config::Jmin}, {"Jmax", &Config::Jmax},
      {"S1", &Config::S1}, {"S2", &Config::S2},     {"S3", &Config::S3},
      {"S4", &Config::S4}, {"H1", &Config::H1},     {"H2", &Config::H2},
      {"H3", &Config::H3}, {"H4", &Config::H4},     {"I1", &Config::I1},
      {"I2", &Config::I2}, {"I3", &Config::I3},     {"I4", &Config::I4},
      {"I5", &Config::I5},
  };
  for (const auto& [name, member] : members)
    if (field == name) return c.*member;
  die("Unknown obfuscation field %s", field.c_str());
}


bool isJunkField(const std::string& key) { return key == "Jc" || key == "Jmin" || key == "Jmax"; }

// The text of key in c as the one check reads it: for 2.0 a junk count or size of 0 is the
// same as none.
std::string fieldText(const Config& c, int version, const std::string& key) {
  const std::string& v = fieldOf(c, key);
  return version == 2 && isJunkField(key) && v == "0" ? "" : v;
}

// The fields of c up to and including last (of kObfuscationKeys) read into one record.
// strict dies with the message of the first that is refused; otherwise one refused before
// last stays unset, and only last's own refusal dies.
ObfuscationSet readUpTo(const Config& c, const std::string& last, bool strict) {
  ObfuscationSet set;
  set.Version = configVersion(c);
  for (const char* key : kObfuscationKeys) {
    std::string why = readObfuscationField(set, key, fieldText(c, set.Version, key));
    if (!why.empty() && (strict || last == key)) die("%s", why.c_str());
    if (last == key) break;
  }
  return set;
}

}  // namespace

std::string& configField(Config& c, const std::string& field) {
  return const_cast<std::string&>(fieldOf(static_cast<const Config&>(c), field));
}

int configVersion(const Config& c) {
  if (c.Version.empty() || c.Version == "1") return 1;
  if (c.Version == "2") return 2;
  die("Invalid AWG_VERSION %s: expected 1 or 2", quote(c.Version).c_str());
}

int64_t configMTU(const Config& c) {
  int64_t n = 0;
  parseInt64(storedMTU(c), n);
  return n;
}

namespace {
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

std::string checkIsolate(const std::string& v) {
  refuseControl("Isolate", v);
  std::string t = lower(trim(v));
  if (t == "on" || t == "yes" || t == "y") return "1";
  if (t == "off" || t == "no" || t == "n") return "";
  die("Invalid Isolate %s: expected on or off", quote(v).c_str());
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
  ObfuscationSet set = readUpTo(c, field, false);
  std::string why = checkObfuscationOne(set, field, configMTU(c));
  if (!why.empty()) die("%s", why.c_str());
}

void checkObfuscation(const Config& c) { configObfuscation(c); }

ObfuscationSet configObfuscation(const Config& c) {
  ObfuscationSet set = readUpTo(c, kObfuscationKeys[15], true);
  std::string why = checkObfuscationSet(set, configMTU(c));
  if (!why.empty()) die("%s", why.c_str());
  return set;
}

void fitPaddingsToTyped(Config& c) {
  ObfuscationSet set = readUpTo(c, kObfuscationKeys[15], true);
  fitDrawnPaddings(set, configMTU(c));
  storeObfuscation(c, set);
}

void storeObfuscation(Config& c, const ObfuscationSet& set) {
  c.Version = set.Version == 2 ? "2" : "";
  for (const char* key : kObfuscationKeys) configField(c, key) = obfuscationFieldText(set, key);
  if (set.Version == 1) c.Signature.clear();
}

std::string writtenMTU(const Config& c, const std::string& mtu) {
  if (configVersion(c) == 1) return mtu;
  return itoa64(interfaceMTU(configObfuscation(c), checkMTU(mtu)));
}

void applySignature(Config& c, const std::string& choice) {
  std::array<std::string, 5> out;
  std::string why = readSignatureChoice(trim(choice), randUint32, out);
  if (!why.empty()) die("%s", why.c_str());
  const char* keys[5] = {"I1", "I2", "I3", "I4", "I5"};
  for (int i = 0; i < 5; i++) configField(c, keys[i]) = out[i];
  std::string t = trim(choice);
  c.Signature = hasPrefix(t, "custom:") ? "custom" : t;
}
