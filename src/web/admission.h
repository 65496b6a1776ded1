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

struct Admission {
  std::vector<std::string> Hosts;  // names given with --host, as normalHost returns them
  std::string User, Pass;          // both non-empty: authentication is on
  LoginThrottle* Throttle = nullptr;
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
// True when req may go on to the routes, with req.User set when authentication is on.
// Otherwise rep is the refusal: 421 for a foreign Host, 403 cross-site, 429 for an address
// locked out after failed logins, 401 for missing or wrong credentials.
bool admit(const Admission& a, Request& req, Reply& rep);

// Adds the headers every reply carries, and the page's content security policy to the page.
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

// The address that per-client limits count under: an IPv4 address itself, an IPv6 address
// by its /64 network, which one subscriber usually holds whole.
std::string clientKey(const std::string& addr);
// The budgets a failed login from addr counts against: the clientKey, and for IPv6 also
// looser ones for the /56 and the /48 that hold it.
std::vector<ThrottleKey> loginKeys(const std::string& addr);
