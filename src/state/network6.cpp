#include "state/network6.h"

#include <arpa/inet.h>


#include "base/console.h"
#include "base/text.h"

namespace {

// A /48 leaves 80 host bits, more than enough; beyond /112 the host index of a /24
// IPv4 network (up to 254) would no longer fit.
const int64_t kMinLen = 48;
const int64_t kMaxLen = 112;

struct Prefix6 {
  unsigned char Addr[16] = {};
  int Len = 0;
};

// Parses "address/len"; false on anything else.
bool parsePrefix6(const std::string& v, Prefix6& p) {
  size_t slash = v.find('/');
  if (slash == std::string::npos) return false;
  std::string len = v.substr(slash + 1);
  int64_t n;
  // Digits only, without leading zeros: the stored text is the one every file shows.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return false;
  for (char ch : len)
    if (ch < '0' || ch > '9') return false;
  if (!parseInt64(len, n) || n > 128) return false;
  if (inet_pton(AF_INET6, v.substr(0, slash).c_str(), p.Addr) != 1) return false;
  p.Len = static_cast<int>(n);
  return true;
}

bool hostBitsZero(const Prefix6& p) {
  for (int bit = p.Len; bit < 128; bit++)
    if (p.Addr[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

bool uniqueLocal(const Prefix6& p) { return (p.Addr[0] & 0xfe) == 0xfc; }
bool globalUnicast(const Prefix6& p) { return (p.Addr[0] & 0xe0) == 0x20; }

std::string ntop6(const unsigned char* a) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, a, buf, sizeof buf)) return "";
  return buf;
}

}  // namespace

void checkNetwork6(const std::string& v) {
  Prefix6 p;
  if (!parsePrefix6(v, p) || p.Len < kMinLen || p.Len > kMaxLen)
    die("Invalid Network6 %s: expected an IPv6 prefix from /48 to /112, e.g. fd12:3456:789a::/64",
        quote(v).c_str());
  if (!uniqueLocal(p) && !globalUnicast(p))
    die("Invalid Network6 %s: expected a unique local (fc00::/7) or global (2000::/3) prefix",
        quote(v).c_str());
  if (!hostBitsZero(p))
    die("Invalid Network6 %s: the address has bits set beyond the prefix length /%d",
        quote(v).c_str(), p.Len);
}

std::string generateULA(const std::function<uint32_t()>& src) {
  unsigned char a[16] = {0xfd};
  uint32_t hi = src(), lo = src();
  // 40 bits: the low 8 of hi, then all 32 of lo.
  a[1] = static_cast<unsigned char>(hi);
  for (int i = 0; i < 4; i++) a[2 + i] = static_cast<unsigned char>(lo >> (24 - 8 * i));
  return ntop6(a) + "/64";
}

std::string chosenNetwork6(const std::string& v, const std::function<uint32_t()>& src) {
  if (v == "none" || v == "off") return "";
  if (v == "auto") return generateULA(src);
  checkNetwork6(v);
  return v;
}

std::string hostAddress6(const std::string& network6, uint32_t n) {
  Prefix6 p;
  if (network6.empty() || !parsePrefix6(network6, p)) return "";
  for (int i = 0; i < 4; i++) p.Addr[15 - i] |= static_cast<unsigned char>(n >> (8 * i));
  return ntop6(p.Addr);
}

std::string clientAddress6(const std::string& network6, const std::string& ipv4) {
  size_t dot = ipv4.rfind('.');
  int64_t n;
  if (network6.empty() || dot == std::string::npos || !parseInt64(ipv4.substr(dot + 1), n) ||
      n < 1 || n > 255)
    return "";
  return hostAddress6(network6, static_cast<uint32_t>(n));
}

std::string serverAddress6(const std::string& network6) { return hostAddress6(network6, 1); }

std::string prefixLength6(const std::string& network6) {
  size_t slash = network6.find('/');
  return slash == std::string::npos ? "" : network6.substr(slash + 1);
}
