#include "ops/share.h"

#include <cstdlib>
#include <functional>

#include "base/console.h"
#include "base/text.h"
#include "state/limit.h"
#include "state/registry.h"

namespace {

// The base when neither --url nor a stored one says: the name the web server answers to, else
// the endpoint the clients connect to, and the port of the links' own listener when it has
// one, as the service's settings in the environment give them.
std::string commandLineBase(const Config& c) {
  std::string host = c.PublicIP;
  const char* hosts = std::getenv("AWG_WEB_HOSTS");
  for (const std::string& h : split(hosts ? hosts : "", ','))
    if (!trim(h).empty()) {
      host = trim(h);
      break;
    }
  std::string port;
  const char* addr = std::getenv("AWG_WEB_SHARE_ADDR");
  if (addr && *addr) {
    std::string a = addr;
    size_t colon = a.rfind(':');
    if (colon != std::string::npos) port = a.substr(colon + 1);
  }
  return shareBaseFor("https", host, port);
}

std::string whenOrNever(int64_t t) { return t == 0 ? "never" : formatTime(t); }

std::string usesText(int64_t n) { return n < 0 ? "unlimited" : std::to_string(n); }

std::string usesPhrase(int64_t n) {
  return n < 0 ? "unlimited uses" : n == 1 ? "1 use" : std::to_string(n) + " uses";
}

std::string clientText(const ShareLink& l, const std::vector<Client>& list) {
  for (const Client& c : list)
    if (c.ID == l.ClientID && c.PublicKey == l.ClientKey)
      return std::to_string(c.ID) + " (" + c.Name + ")";
  return std::to_string(l.ClientID) + " (gone)";
}

void changeShares(const std::function<void(ShareLinks&)>& fn) {
  FileLock lock = lockShareLinks();
  ShareLinks s = loadShareLinks();
  fn(s);
  saveShareLinks(s);
}

}  // namespace

int64_t shareExpiry(const std::string& text, int64_t now, const char* field) {
  int64_t out = 0;
  std::string err;
  if (!parseWhen(text, now, out, err)) die("Invalid %s value %s: %s", field, quote(text).c_str(), err.c_str());
  if (out <= now) die("Invalid %s value %s: that time has passed", field, quote(text).c_str());
  return out;
}

int64_t shareUses(const std::string& text, const char* field) {
  if (text == "unlimited") return -1;
  int64_t n = 0;
  if (!parseInt64(text, n) || n < 1 || n > kMaxShareUses)
    die("Invalid %s value %s: give a number from 1 to %lld, or unlimited", field, quote(text).c_str(),
        static_cast<long long>(kMaxShareUses));
  return n;
}

std::string shareBaseFor(const std::string& scheme, const std::string& host, const std::string& port) {
  bool own = port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  std::string h = host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
  return scheme + "://" + (own ? h : h + ":" + port);
}

MadeShare makeShare(int64_t id, const ShareRequest& r, const std::string& fallback, int64_t now) {
  std::vector<Client> list = loadRegistry();
  Client* c = findClient(list, id);
  if (!c) die("Client with ID %lld not found", static_cast<long long>(id));
  if (c->IsEnabled != "ACTIVE")
    die("Client %lld (%s) is %s: enable it before sharing its configuration",
        static_cast<long long>(id), c->Name.c_str(), c->IsEnabled.c_str());
  int64_t expires = shareExpiry(r.Expires, now, "expires");
  int64_t uses = shareUses(r.Uses, "uses");
  std::string base = r.Base.empty() ? "" : checkShareBase(r.Base);
  MadeShare m;
  changeShares([&](ShareLinks& s) {
    dropDeadShares(s, now);
    if (!base.empty()) s.BaseURL = base;
    base = s.BaseURL.empty() ? fallback : s.BaseURL;
    // A short ID names one link: a token whose digest starts as another's is drawn again.
    for (;;) {
      m.Token = newShareToken();
      Sha256 d = shareDigest(m.Token);
      m.Link = ShareLink{shareID(d), digestHex(d), id, c->PublicKey, now, expires, uses, 0, ""};
      bool taken = false;
      for (const ShareLink& l : s.Links) taken = taken || l.ID == m.Link.ID;
      if (!taken) break;
    }
    s.Links.push_back(m.Link);
  });
  m.URL = base + "/c/" + m.Token;
  return m;
}

ShareLink revokeShare(const std::string& idOrToken) {
  ShareLink gone;
  bool found = false;
  changeShares([&](ShareLinks& s) {
    int i = shareTokenShaped(idOrToken) ? findShareByDigest(s, shareDigest(idOrToken)) : -1;
    for (size_t k = 0; i < 0 && k < s.Links.size(); k++)
      if (s.Links[k].ID == idOrToken) i = static_cast<int>(k);
    if (i < 0) return;
    found = true;
    gone = s.Links[i];
    s.Links.erase(s.Links.begin() + i);
  });
  // Never the value itself: it may be a token.
  if (!found) die("No share link has that ID or token");
  return gone;
}

std::string shareListText(const ShareLinks& s, const std::vector<Client>& list, int64_t now) {
  if (s.Links.empty()) return "No share links\n";
  std::string out = format("%-8s  %-24s  %-20s  %-20s  %-9s  %-20s  %s\n", "ID", "CLIENT", "CREATED",
                           "EXPIRES", "USES LEFT", "LAST USED", "FROM");
  for (const ShareLink& l : s.Links) {
    std::string expires = formatTime(l.ExpiresAt) + (now >= l.ExpiresAt ? " (expired)" : "");
    out += format("%-8s  %-24s  %-20s  %-20s  %-9s  %-20s  %s\n", l.ID.c_str(),
                  clientText(l, list).c_str(), formatTime(l.CreatedAt).c_str(), expires.c_str(),
                  usesText(l.UsesLeft).c_str(), whenOrNever(l.LastUsedAt).c_str(),
                  l.LastUsedFrom.empty() ? "-" : l.LastUsedFrom.c_str());
  }
  return out;
}

void shareCommand(const Config& c, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--list") {
    writeOutput(shareListText(loadShareLinks(), loadRegistry(), nowUnix()));
    return;
  }
  if (args.empty() || hasPrefix(args[0], "-")) die("Missing client ID: share <id> [options] or share --list");
  int64_t id = parseID({args[0]});
  ShareRequest r;
  for (size_t i = 1; i < args.size(); i++) {
    std::string* value = args[i] == "--expires" ? &r.Expires
                         : args[i] == "--uses"  ? &r.Uses
                         : args[i] == "--url"   ? &r.Base
                                                : nullptr;
    if (!value) die("Unknown share option: %s", args[i].c_str());
    if (i + 1 >= args.size()) die("%s requires a value", args[i].c_str());
    *value = args[++i];
  }
  int64_t now = nowUnix();
  bool stored = !loadShareLinks().BaseURL.empty();
  MadeShare m = makeShare(id, r, commandLineBase(c), now);
  writeOutput(m.URL + "\n");
  info("Share link %s for client %lld: %s, expires %s; the link is shown only now", m.Link.ID.c_str(),
       static_cast<long long>(id), usesPhrase(m.Link.UsesLeft).c_str(), formatTime(m.Link.ExpiresAt).c_str());
  if (!stored && r.Base.empty())
    warn("The link assumes phones reach the web server at %s; give --url once to change that",
         m.URL.substr(0, m.URL.size() - kShareTokenLength - 3).c_str());
}

void unshareCommand(const std::vector<std::string>& args) {
  if (args.size() != 1)
    die("Usage: unshare <id>|LINK|TOKEN: a client's ID, a link's ID as share --list shows it, or its token");
  const std::string& a = args[0];
  // A link's ID is 8 hex digits; a shorter number is a client's ID.
  bool clientID = !a.empty() && a.size() < 8 && a.find_first_not_of("0123456789") == std::string::npos;
  if (clientID) {
    Client c = clientByID(a);
    size_t n = revokeClientShares(c.ID);
    info("%zu share link%s of client %lld (%s) revoked", n, n == 1 ? "" : "s",
         static_cast<long long>(c.ID), c.Name.c_str());
    return;
  }
  ShareLink l = revokeShare(a);
  info("Share link %s of client %lld revoked", l.ID.c_str(), static_cast<long long>(l.ClientID));
}
