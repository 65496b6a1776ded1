#include "web/session.h"

#include <algorithm>

#include "base/digest.h"
#include "base/util.h"

namespace {

// A stolen copy of the table gives no cookie that signs anyone in.
std::string digestOf(const std::string& token) { return digestHex(sha256(token)); }

bool expired(const Session& s, SessionTable::Clock::time_point now) {
  return now >= s.LastUsed + SessionTable::kIdle || now >= s.Started + SessionTable::kLifetime;
}

}  // namespace

std::string SessionTable::start(const std::string& name, int64_t generation, Clock::time_point now) {
  std::string raw = randomBytes(32);
  Sha256 bytes{};
  std::copy(raw.begin(), raw.end(), bytes.begin());
  std::string token = digestHex(bytes);
  std::lock_guard<std::mutex> g(M);
  makeRoomLocked(name, now);
  ByDigest[digestOf(token)] = Session{name, generation, now, now};
  return token;
}

std::optional<Session> SessionTable::use(const std::string& token, int64_t generation,
                                         Clock::time_point now) {
  std::lock_guard<std::mutex> g(M);
  auto it = ByDigest.find(digestOf(token));
  if (it == ByDigest.end()) return std::nullopt;
  if (expired(it->second, now) || it->second.Generation != generation) {
    ByDigest.erase(it);
    return std::nullopt;
  }
  it->second.LastUsed = now;
  return it->second;
}

std::string SessionTable::nameOf(const std::string& token) {
  std::lock_guard<std::mutex> g(M);
  auto it = ByDigest.find(digestOf(token));
  return it == ByDigest.end() ? "" : it->second.Name;
}

void SessionTable::end(const std::string& token) {
  std::lock_guard<std::mutex> g(M);
  ByDigest.erase(digestOf(token));
}

void SessionTable::endAccount(const std::string& name, const std::string& keep) {
  std::string kept = keep.empty() ? "" : digestOf(keep);
  std::lock_guard<std::mutex> g(M);
  std::erase_if(ByDigest, [&](const auto& kv) { return kv.second.Name == name && kv.first != kept; });
}

void SessionTable::makeRoomLocked(const std::string& name, Clock::time_point now) {
  std::erase_if(ByDigest, [&](const auto& kv) { return expired(kv.second, now); });
  // Past a limit the session idle longest goes: of this account first, then of anyone.
  auto idlest = [&](bool sameAccount) {
    auto best = ByDigest.end();
    for (auto it = ByDigest.begin(); it != ByDigest.end(); ++it)
      if ((!sameAccount || it->second.Name == name) &&
          (best == ByDigest.end() || it->second.LastUsed < best->second.LastUsed))
        best = it;
    return best;
  };
  size_t mine = std::count_if(ByDigest.begin(), ByDigest.end(),
                              [&](const auto& kv) { return kv.second.Name == name; });
  if (mine >= kMaxPerAccount) ByDigest.erase(idlest(true));
  if (ByDigest.size() >= kMaxSessions) ByDigest.erase(idlest(false));
}
