// The web server's sign-in sessions: a random token in a cookie, kept here only as its
// digest, with the account it signs in and the account's generation at sign-in. Held in
// memory: a restart of the server signs everyone out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct Session {
  std::string Name;
  int64_t Generation = 0;  // the account's, at sign-in; another one now ends the session
  std::chrono::steady_clock::time_point Started, LastUsed;
};

// Safe for concurrent use: M protects ByDigest.
struct SessionTable {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdle = std::chrono::hours(12);
  static constexpr auto kLifetime = std::chrono::hours(24 * 7);
  static constexpr size_t kMaxSessions = 10000;
  static constexpr size_t kMaxPerAccount = 32;

  std::mutex M;
  std::unordered_map<std::string, Session> ByDigest;

  // Starts a session for the account and returns its token, the only copy of it.
  std::string start(const std::string& name, int64_t generation, Clock::time_point now);
  // The session of token, its idle time restarted; nullopt when there is none or it has
  // expired (idle kIdle, or started kLifetime ago), or generation is not the session's.
  std::optional<Session> use(const std::string& token, int64_t generation, Clock::time_point now);
  // The account a token signs in, without touching it; "" when none.
  std::string nameOf(const std::string& token);
  void end(const std::string& token);
  // Ends every session of the account but keep's (a token; "" ends them all).
  void endAccount(const std::string& name, const std::string& keep);

 private:
  void makeRoomLocked(const std::string& name, Clock::time_point now);
};
