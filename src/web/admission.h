// What every request passes on its headers alone, before any body byte is read and before
// any route or lock: the Host it names, the cross-site rule, the login lock-out and Basic
// authentication. And what every reply carries: the headers that keep it out of other sites'
// frames, reads and caches, and for a state-changing request one audit line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/auth.h"
#include "web/router.h"
#include "web/signin.h"

struct Admission {
  std::vector<std::string> Hosts;  // names given with --host, as normalHost returns them
  std::string User, Pass;          // both non-empty: authentication is on
  LoginThrottle* Throttle = nullptr;
  SignIn* Accounts = nullptr;  // once the accounts file holds any, they decide instead
  // Paths anyone may fetch once the Host is right, with no credentials (the share links,
  // which carry their own secret); nullptr: none.
  bool (*PublicPath)(const std::string& path) = nullptr;
};

// The name part of a Host value in lower case without a trailing dot: "[::1]:8080" gives
// "[::1]", "VPN.Example.:443" gives "vpn.example".
std::string normalHost(const std::string& host);
// True when a Host value names this server: an IPv4 literal, a bracketed IPv6 literal,
// "localhost" or one of names, with or without a port.
bool hostAllowed(const std::string& host, const std::vector<std::string>& names);
// True for a request that a browser sent from another site: Sec-Fetch-Site other than
// "same-origin" or "none", or without it an Origin whose host differs from Host. Applies to
// POST and DELETE everywhere, and to every method under /api/.
bool crossSiteRefused(const Request& req);
// True when req may go on to the routes, with req.User set when authentication is on (and
// req.Role with accounts). Otherwise rep is the refusal: 421 for a foreign Host, 403
// cross-site or for a viewer on an admin's route, 429 for an address locked out after failed
// logins, 401 for missing or wrong credentials, 500 when the accounts cannot be read.
bool admit(const Admission& a, Request& req, Reply& rep);

// Adds the headers every reply carries, and the page's content security policy to the page;
// a reply that has a policy of its own keeps it.
void addSecurityHeaders(const Request& req, Reply& rep);
// "audit: ADDRESS USER METHOD PATH STATUS" for a request that may change state (any method
// but GET and HEAD under /api/) and for the backup download, USER "-" without
// authentication; "" for any other request.
std::string auditLine(const Request& req, const Reply& rep);
// The audit of requests refused on their headers, which anyone can send by the thousand a
// second: one line per clientKey and status every kEvery, so a flood cannot drown the journal
// (and with it the lines of admitted requests). Safe for concurrent use: M protects ByKey.
struct RefusalAudit {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::seconds(10);
  static constexpr size_t kMaxKeys = 4096;

  struct Entry {
    Clock::time_point LoggedAt;
    uint64_t Left = 0;  // refusals not logged since LoggedAt
  };
  std::mutex M;
  std::unordered_map<std::string, Entry> ByKey;

  // The line to log for the refusal rep of req, "" to leave it out. A line after left-out
  // ones ends in " and 2,931 more", the count of those.
  std::string line(const Request& req, const Reply& rep, Clock::time_point now);

 private:
  Entry& entryLocked(const std::string& key, Clock::time_point now);
};
