#include "state/addresspool.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/console.h"
#include "base/text.h"
#include "base/util.h"

namespace {

uint32_t hostMask(int prefix) {
  return prefix >= 32 ? 0 : static_cast<uint32_t>((uint64_t{1} << (32 - prefix)) - 1);
}

bool isHostAddress(const IPv4Network& n, uint32_t a) {
  if (hostAddressCount(n) == 0) return false;
  uint32_t mask = hostMask(n.Prefix);
  return (a & ~mask) == n.Address && a != n.Address && a != (n.Address | mask);
}

// addressPool without dying: false for a malformed network.
bool poolOf(const std::string& network, IPv4Network& pool) {
  if (!parseIPv4Network(network, pool)) return false;
  if (pool.Prefix < kMinNetworkPrefix || pool.Prefix > kMaxNetworkPrefix) {
    uint32_t a;
    parseIPv4(network.substr(0, network.find('/')), a);
    pool.Prefix = 24;
    pool.Address = a & ~hostMask(24);
  }
  return true;
}

std::string networkText(const IPv4Network& n) { return ipv4Text(n.Address) + "/" + itoa64(n.Prefix); }

}  // namespace

bool parseIPv4(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool parseIPv4Network(const std::string& text, IPv4Network& out) {
  size_t slash = text.find('/');
  uint32_t a;
  if (!parseIPv4(text.substr(0, slash), a)) return false;
  int prefix = 32;
  if (slash != std::string::npos) {
    std::string p = text.substr(slash + 1);
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), digit)) return false;
    prefix = std::stoi(p);
    if (prefix > 32) return false;
  }
  out.Prefix = prefix;
  out.Address = a & ~hostMask(prefix);
  return true;
}

std::string ipv4Text(uint32_t address) {
  return format("%u.%u.%u.%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                address & 255);
}

IPv4Network addressPool(const std::string& network) {
  IPv4Network n;
  if (!poolOf(network, n)) die("Invalid network: %s", network.c_str());
  return n;
}

int addressPoolPrefix(const std::string& network) {
  IPv4Network n;
  return poolOf(network, n) ? n.Prefix : 24;
}

uint64_t hostAddressCount(const IPv4Network& n) {
  return n.Prefix >= 31 ? 0 : (uint64_t{1} << (32 - n.Prefix)) - 2;
}

int64_t hostIndex(const std::string& address, const std::string& network) {
  IPv4Network n;
  uint32_t a;
  if (!poolOf(network, n) || !parseIPv4(address, a) || !isHostAddress(n, a)) return -1;
  return static_cast<int64_t>(a - n.Address);
}

std::string sequenceAddress(const std::string& last, const std::string& network) {
  if (last.empty()) {
    std::vector<std::string> parts = split(network.substr(0, network.find('/')), '.');
    if (parts.size() != 4) die("Invalid network: %s", network.c_str());
    return parts[0] + "." + parts[1] + "." + parts[2] + ".2";
  }
  std::vector<std::string> parts = split(last, '.');
  if (parts.size() != 4) die("Invalid IP: %s", last.c_str());
  int64_t octet = atoiOrDie(parts[3]);
  if (octet >= 254) return "";  // compared before adding, so no overflow
  return parts[0] + "." + parts[1] + "." + parts[2] + "." + itoa64(octet + 1);
}

std::string nextClientAddress(const std::vector<std::string>& taken, const std::string& last,
                              const std::string& network, const std::string& server) {
  IPv4Network n = addressPool(network);
  std::vector<uint32_t> used;
  used.reserve(taken.size() + 1);
  for (const std::string& t : taken) {
    uint32_t a;
    if (parseIPv4(t, a) && isHostAddress(n, a)) used.push_back(a);
  }
  uint32_t srv;
  bool serverInside = parseIPv4(server, srv) && isHostAddress(n, srv);
  if (serverInside) used.push_back(srv);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());

  std::string seq = sequenceAddress(last, network);
  uint32_t a;
  if (!seq.empty() && parseIPv4(seq, a) && isHostAddress(n, a) &&
      !std::binary_search(used.begin(), used.end(), a))
    return seq;
  // The first host address not in used: where used stops counting up by one from it.
  uint64_t count = hostAddressCount(n);
  uint32_t first = n.Address + 1;
  size_t i = 0;
  while (i < used.size() && used[i] == first + i) i++;
  if (i < count) return ipv4Text(first + static_cast<uint32_t>(i));
  uint64_t clients = count - (serverInside ? 1 : 0);
  die("IP pool exhausted: all %llu client addresses of %s are taken",
      static_cast<unsigned long long>(clients), networkText(n).c_str());
}
