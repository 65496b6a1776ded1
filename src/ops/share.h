// The `share` and `unshare` commands and what the web routes share with them: making a link
// to a client's current configuration, listing the links and revoking them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/sharelinks.h"

// What a new link is made with, as the command line and the request body give it.
struct ShareRequest {
  std::string Expires = "24h";  // as parseWhen reads it
  std::string Uses = "1";       // a number from 1 to kMaxShareUses, or "unlimited"
  std::string Base;             // "": the stored base, else the server's default
};
constexpr int64_t kMaxShareUses = 1000;

// A link just made: the only time its token exists outside the phone's link.
struct MadeShare {
  std::string Token, URL;
  ShareLink Link;
};

// The expiry and uses of a request; each dies naming field ("--expires", "expires") and
// quoting the value.
int64_t shareExpiry(const std::string& text, int64_t now, const char* field);
int64_t shareUses(const std::string& text, const char* field);
// "scheme://host[:port]" with an IPv6 host in brackets and the scheme's own port left out.
std::string shareBaseFor(const std::string& scheme, const std::string& host, const std::string& port);
// Makes a link to client id at now. A Base given is checked and kept as the base of later
// links; without one the stored base is used, else fallback. Dies for a client that is
// missing or not ACTIVE and for a bad value. Links that can no longer serve are dropped.
MadeShare makeShare(int64_t id, const ShareRequest& r, const std::string& fallback, int64_t now);
// Revokes the link whose short ID or token is given; dies with "No share link ..." when
// there is none. Returns the link removed.
ShareLink revokeShare(const std::string& idOrToken);
// The `share --list` table: every link, its client, times, uses and last use.
std::string shareListText(const ShareLinks& s, const std::vector<Client>& list, int64_t now);

// share <id> [--expires WHEN] [--uses N|unlimited] [--url BASE] | share --list.
void shareCommand(const Config& c, const std::vector<std::string>& args);
// unshare <id>|TOKEN.
void unshareCommand(const std::vector<std::string>& args);
