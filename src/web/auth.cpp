#include "web/auth.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>

#include "base/digest.h"

namespace {

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; false on any other text.
bool decodeBase64(const std::string& in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      unsigned char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;
      v[k] = base64Value(c);
      if (v[k] < 0) return false;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}


// An IPv6 address as its network of the first bits bits ("2001:db8::/48"); any other text
// as it is.
std::string networkKey(const std::string& addr, int bits) {
  in6_addr a6;
  if (addr.find(':') == std::string::npos || inet_pton(AF_INET6, addr.c_str(), &a6) != 1)
    return addr;
  for (int i = bits / 8; i < 16; i++) a6.s6_addr[i] = 0;
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

}  // namespace

bool parseBasicAuth(const std::string& header, std::string& user, std::string& pass) {
  const std::string prefix = "basic ";
  if (header.size() < prefix.size() ||
      strncasecmp(header.c_str(), prefix.c_str(), prefix.size()) != 0)
    return false;
  std::string decoded;
  if (!decodeBase64(header.substr(prefix.size()), decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  pass = decoded.substr(colon + 1);
  return true;
}

bool credentialsMatch(const std::string& user, const std::string& pass, const std::string& wantUser,
                      const std::string& wantPass) {
  // Digests have one length whatever the texts, so neither the lengths nor the first
  // differing byte show in the time taken.
  // Nettle, not OpenSSL: libmicrohttpd's GnuTLS already maps it, where libcrypto would add
  // a megabyte and a half to the server's resident memory for these two calls.
  bool userSame = sameDigest(sha256(user), sha256(wantUser));
  bool passSame = sameDigest(sha256(pass), sha256(wantPass));
  return userSame & passSame;
}

int64_t LoginThrottle::lockedFor(const std::string& addr, Clock::time_point now) {
  return lockedFor({{addr, kMaxFailures}}, now);
}

int64_t LoginThrottle::lockedFor(const std::vector<ThrottleKey>& keys, Clock::time_point now) {
  std::lock_guard<std::mutex> g(M);
  int64_t wait = 0;
  for (const ThrottleKey& k : keys) wait = std::max(wait, lockedForLocked(k.Key, now));
  return wait;
}

int64_t LoginThrottle::lockedForLocked(const std::string& key, Clock::time_point now) {
  auto it = ByAddress.find(key);
  if (it == ByAddress.end() || it->second.LockedUntil <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.LockedUntil - now);
  return (left.count() + 999) / 1000;
}

bool LoginThrottle::failed(const std::string& addr, Clock::time_point now) {
  return failed({{addr, kMaxFailures}}, now);
}

bool LoginThrottle::failed(const std::vector<ThrottleKey>& keys, Clock::time_point now) {
  std::lock_guard<std::mutex> g(M);
  bool report = failedLocked(keys.front(), now);
  for (size_t i = 1; i < keys.size(); i++) failedLocked(keys[i], now);
  return report;
}

void LoginThrottle::makeRoomLocked(const std::string& key, Clock::time_point now) {
  if (ByAddress.count(key) || ByAddress.size() < kMaxAddresses) return;
  // Forget what no longer matters; if the table is still full, the key seen longest ago.
  std::erase_if(ByAddress, [&](const auto& kv) {
    const Entry& e = kv.second;
    return e.LockedUntil <= now && e.LastSeen + std::max<Clock::duration>(e.Window, kReportEvery) <= now;
  });
  if (ByAddress.size() < kMaxAddresses) return;
  // A key that is locked out goes last, or a flood of others would set it free.
  auto rank = [&](const auto& kv) {
    return std::make_pair(kv.second.LockedUntil > now, kv.second.LastSeen);
  };
  ByAddress.erase(std::min_element(ByAddress.begin(), ByAddress.end(),
                                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); }));
}

bool LoginThrottle::failedLocked(const ThrottleKey& key, Clock::time_point now) {
  makeRoomLocked(key.Key, now);
  Entry& e = ByAddress[key.Key];
  e.LastSeen = now;
  e.Window = key.Window;
  // Failures older than the window no longer count.
  std::erase_if(e.Failures, [&](Clock::time_point t) { return t + key.Window <= now; });
  if (static_cast<int>(e.Failures.size()) >= key.MaxFailures) e.Failures.erase(e.Failures.begin());
  e.Failures.push_back(now);
  if (static_cast<int>(e.Failures.size()) >= key.MaxFailures && e.LockedUntil <= now) {
    e.LockedUntil = now + key.Lockout;
    e.Failures.clear();
  }
  bool report = e.ReportedAt == Clock::time_point{} || e.ReportedAt + kReportEvery <= now;
  if (report) e.ReportedAt = now;
  return report;
}

ThrottleKey accountKey(const std::string& name) {
  return {"account " + name, LoginThrottle::kAccountMaxFailures, LoginThrottle::kAccountWindow,
          LoginThrottle::kAccountLockout};
}

std::string clientKey(const std::string& addr) { return networkKey(addr, 64); }

std::vector<ThrottleKey> loginKeys(const std::string& addr) {
  std::vector<ThrottleKey> keys = {{clientKey(addr), LoginThrottle::kMaxFailures}};
  if (keys[0].Key == addr) return keys;  // IPv4, or not an address at all
  // A subscriber's allocation is commonly a /56 or a /48: rotating through its /64s buys an
  // attacker a few more guesses, never a fresh budget per /64.
  keys.push_back({networkKey(addr, 56), 3 * LoginThrottle::kMaxFailures});
  keys.push_back({networkKey(addr, 48), 6 * LoginThrottle::kMaxFailures});
  return keys;
}
