// Share links: the records behind the links an administrator sends a user so that the user's
// phone fetches the client's current configuration, in dataDir/awg_shares.json (0600, replaced
// atomically). A link is bound to a client, never to a file; of its token only the SHA-256 is
// kept, so the file cannot give a working link back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "state/registry.h"

struct ShareLink {
  std::string ID;         // 8 hex digits of the token's digest: names the link in lists and logs
  std::string Digest;     // SHA-256 of the token, lower-case hex
  int64_t ClientID = 0;
  // The client's public key when the link was made: a later client that is given the same
  // ID never inherits the link.
  std::string ClientKey;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  int64_t UsesLeft = 0;  // -1: unlimited
  int64_t LastUsedAt = 0;  // 0: never used
  std::string LastUsedFrom;  // the address of the last use
  bool operator==(const ShareLink&) const = default;
};

struct ShareLinks {
  // Where links point, "https://vpn.example.com:8443" without the "/c/" part; empty: made
  // from the server's settings each time.
  std::string BaseURL;
  std::vector<ShareLink> Links;
  bool operator==(const ShareLinks&) const = default;
};

// A fetch of the configuration within this long of a counted one, from the same address, is
// part of that use: the page's QR image, its download and its copy are one use, not three.
constexpr int64_t kShareUseWindow = 600;
// The token's length in base64url characters: 128 bits.
constexpr size_t kShareTokenLength = 22;

std::string shareLinksFile();  // dataDir/awg_shares.json

// The file decoded; no file gives no links. Dies with "Failed to read share links: %s" or
// "Share links file %s is invalid: %s".
ShareLinks loadShareLinks();
// The same, kept between calls while the file's stamp stays: for the check on every fetch.
std::shared_ptr<const ShareLinks> loadShareLinksShared();
// The same for the marks on the client list, which a broken file must not take down: no links
// when the file cannot be read or decoded.
std::shared_ptr<const ShareLinks> shareLinksForMarks();
// Writes the file atomically with mode 0600; dies with "Failed to update share links: %s".
void saveShareLinks(const ShareLinks& s);
// The text saveShareLinks writes, and its reading back (false with err naming the bad record).
std::string shareLinksJSON(const ShareLinks& s);
bool parseShareLinks(const std::string& text, ShareLinks& out, std::string& err);
// Serialises changes of the links; taken alone or inside the operation lock, and nothing is
// taken while it is held.
FileLock lockShareLinks();

// A new token, 128 random bits from the OS in base64url without padding.
std::string newShareToken();
// The digest stored for token, and the short ID made from it.
Sha256 shareDigest(const std::string& token);
std::string shareID(const Sha256& digest);
// Whether text has the shape of a token: kShareTokenLength base64url characters.
bool shareTokenShaped(const std::string& text);

// Whether the link may serve at now: not expired, a use left or the last use's window still
// open for the address from (clientKey form; "" never reuses a window).
bool shareLive(const ShareLink& l, int64_t now, const std::string& from);
// Whether the link still counts as active at now for lists and marks: not expired and a use left.
bool shareActive(const ShareLink& l, int64_t now);
// The link's client in list when it is still the client the link was made for and ACTIVE.
const Client* shareClient(const ShareLink& l, const std::vector<Client>& list);
// The index of the link whose digest equals d, -1 when none. Every record is compared whole,
// whatever matched, so the time does not tell whether or where a guess matched.
int findShareByDigest(const ShareLinks& s, const Sha256& d);
// Removes the links of client id; the number removed.
size_t dropClientShares(ShareLinks& s, int64_t id);
// Removes links past their expiry or out of uses whose window has closed.
void dropDeadShares(ShareLinks& s, int64_t now);

// A fetch of a link: the link as it is after the fetch, and its client.
struct ShareUse {
  ShareLink Link;
  Client Holder;
  bool Counted = false;  // this fetch took one of the link's uses
};
// The fetch of the configuration through token at now from the address from (clientKey
// form): true when the link serves, with a use counted unless from's last counted use is
// within kShareUseWindow. False, with nothing changed, for a token that is unknown, expired,
// used up or revoked, and for a client that is gone or not ACTIVE. Takes lockShareLinks.
bool useShare(const std::string& token, const std::string& from, int64_t now, ShareUse& out);
// The same checks without counting a use or taking the lock: for the page, which shows no
// configuration itself.
bool peekShare(const std::string& token, const std::string& from, int64_t now, ShareUse& out);
// Removes every link of client id under lockShareLinks; the number removed. For delete,
// disable and the enforcement of limits, which run under the operation lock.
size_t revokeClientShares(int64_t id);
// "http://" or "https://", a host and an optional port, nothing after: the base a link starts
// with. Dies naming the value otherwise. Returns it without a trailing "/".
std::string checkShareBase(const std::string& text);
