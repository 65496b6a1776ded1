// HTTP Basic authentication: the parts of the header, a comparison whose time does not show
// where the texts differ, and the table of failed logins that stops password guessing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The user name and password of an "Authorization: Basic ..." value; false when the value
// is not of that form.
bool parseBasicAuth(const std::string& header, std::string& user, std::string& pass);
// Compares both parts in time that does not depend on where or whether they differ.
bool credentialsMatch(const std::string& user, const std::string& pass, const std::string& wantUser,
                      const std::string& wantPass);

// One budget of failed logins: a client address, or a network that holds it, with how many
// failures within the window lock it out.
struct ThrottleKey {
  std::string Key;
  int MaxFailures;
  std::chrono::seconds Window{60};   // failures older than this no longer count
  std::chrono::seconds Lockout{60};  // how long MaxFailures within Window lock the key
};

// Failed logins by client address, and by account. MaxFailures of a key within its Window
// lock it out for its Lockout; other keys are not affected. The table keeps at most
// kMaxAddresses entries.
// Safe for concurrent use: M protects ByAddress.
struct LoginThrottle {
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr auto kFailureWindow = std::chrono::seconds(60);
  static constexpr auto kLockout = std::chrono::seconds(60);
  // An account's own budget, whatever the addresses its guesses come from: a slow guesser
  // that rotates addresses meets it, while its owner, locked out for a while, still has
  // tokens and the command line.
  static constexpr int kAccountMaxFailures = 20;
  static constexpr auto kAccountWindow = std::chrono::hours(1);
  static constexpr auto kAccountLockout = std::chrono::minutes(15);
  static constexpr auto kReportEvery = std::chrono::seconds(10);
  static constexpr size_t kMaxAddresses = 4096;

  struct Entry {
    std::vector<Clock::time_point> Failures;  // the latest ones within the window, oldest first
    Clock::time_point LockedUntil{};           // the epoch: not locked
    Clock::time_point ReportedAt{};            // the epoch: never reported
    Clock::time_point LastSeen{};
    std::chrono::seconds Window = kFailureWindow;  // the key's, as its last failure gave it
  };
  std::mutex M;
  std::unordered_map<std::string, Entry> ByAddress;

  // Whole seconds until addr may log in again (rounded up); 0 when it is not locked out.
  int64_t lockedFor(const std::string& addr, Clock::time_point now);
  // The same for a client counted under several keys: the longest wait of any of them.
  int64_t lockedFor(const std::vector<ThrottleKey>& keys, Clock::time_point now);
  // Records a failed login from addr, with kMaxFailures. True when it should be reported: the
  // first failure of the address, and then at most one every kReportEvery.
  bool failed(const std::string& addr, Clock::time_point now);
  // Records the failure under every key; reported as the first key alone would be.
  // Requires: keys not empty.
  bool failed(const std::vector<ThrottleKey>& keys, Clock::time_point now);

 private:
  int64_t lockedForLocked(const std::string& key, Clock::time_point now);
  bool failedLocked(const ThrottleKey& key, Clock::time_point now);
  void makeRoomLocked(const std::string& key, Clock::time_point now);
};

// The budget of sign-ins to the account name.
ThrottleKey accountKey(const std::string& name);

// The address that per-client limits count under: an IPv4 address itself, an IPv6 address
// by its /64 network, which one subscriber usually holds whole.
std::string clientKey(const std::string& addr);
// The budgets a failed login from addr counts against: the clientKey, and for IPv6 also
// looser ones for the /56 and the /48 that hold it.
std::vector<ThrottleKey> loginKeys(const std::string& addr);
