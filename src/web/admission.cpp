#include "web/admission.h"

#include <arpa/inet.h>
#include <strings.h>

#include "base/console.h"
#include "base/text.h"
#include "web/reply.h"
#include "web/roles.h"

namespace {

// The page loads only its own script, style sheet and the QR images of the API; the icon
// is a data: URL. Nothing else may load, and nothing may frame it.
const char kPagePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";
// JSON, downloads and static files are never documents that load anything.
const char kOtherPolicy[] = "default-src 'none'; frame-ancestors 'none'";

// cleanPath, so that no spelling of an API path escapes the rules made for it.
bool isAPI(const Request& req) { return hasPrefix(cleanPath(req.Path), "/api/"); }

bool allDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}


// A JSON error under /api/, where the page's script reads it, and plain text elsewhere.
void refuse(const Request& req, Reply& rep, int status, const std::string& msg) {
  rep = Reply{};
  if (isAPI(req)) {
    writeErr(rep, status, msg);
    return;
  }
  rep.Status = status;
  rep.setHeader("Content-Type", "text/plain; charset=utf-8");
  rep.Body = msg + "\n";
}

// Bytes that would break a log line or a parser reading it, and '%' itself, as %XX.
std::string logSafe(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s.substr(0, 512)) {
    if (c <= ' ' || c == 0x7f || c == '%' || c == '"') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 512) out += "...";
  return out;
}

// The path as the audit shows it: the segment after "/c/", which may be a share link's
// token, never appears.
std::string auditPath(const std::string& path) {
  if (!hasPrefix(path, "/c/")) return path;
  size_t end = path.find('/', 3);
  return "/c/-" + (end == std::string::npos ? std::string() : path.substr(end));
}

// 2931 as "2,931".
std::string groupedCount(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Without credentials: the page and its files, so that it can show the sign-in form, and the
// sign-in itself.
bool anonymousMay(const Request& req) {
  std::string p = cleanPath(req.Path);
  if (req.Method == "POST" && p == "/api/login") return true;
  return viewerMay(req.Method, req.Path) && !isAPI(req) && p != "/metrics";
}

bool admitAccounts(const Admission& a, const Accounts& accounts, Request& req, Reply& rep) {
  switch (identify(*a.Accounts, accounts, req, rep)) {
    case Identity::Refused:
      return false;
    case Identity::Anonymous:
      if (anonymousMay(req)) return true;
      refuse(req, rep, 401, "sign-in required");
      return false;
    case Identity::Known:
      break;
  }
  if (req.Role != "admin" && !viewerMay(req.Method, req.Path)) {
    refuse(req, rep, 403, "admin role required");
    return false;
  }
  return true;
}

}  // namespace

std::string normalHost(const std::string& host) {
  std::string h = trim(host);
  std::string name = h;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    name = close == std::string::npos ? h : h.substr(0, close + 1);
  } else {
    size_t colon = h.find(':');
    if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos)
      name = h.substr(0, colon);
  }
  name = lower(name);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

bool hostAllowed(const std::string& host, const std::vector<std::string>& names) {
  std::string h = trim(host);
  if (h.empty()) return false;
  std::string name, port;
  if (h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1)))) return false;
    in6_addr a6;
    return inet_pton(AF_INET6, h.substr(1, close - 1).c_str(), &a6) == 1;
  }
  size_t colon = h.find(':');
  if (colon != std::string::npos && (h.find(':', colon + 1) != std::string::npos ||
                                     !allDigits(h.substr(colon + 1))))
    return false;  // an IPv6 literal without brackets, or a port that is not a number
  name = normalHost(h);
  in_addr a4;
  if (inet_pton(AF_INET, name.c_str(), &a4) == 1 || name == "localhost") return true;
  for (const std::string& n : names)
    if (name == n) return true;
  return false;
}

bool crossSiteRefused(const Request& req) {
  if (req.Method != "POST" && req.Method != "DELETE" && !isAPI(req)) return false;
  if (req.hasHeader("sec-fetch-site")) {
    std::string site = trim(req.header("sec-fetch-site"));
    return site != "same-origin" && site != "none";
  }
  if (!req.hasHeader("origin")) return false;
  // Origin is scheme "://" host [":" port]; anything else ("null") is another site.
  std::string origin = trim(req.header("origin"));
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return true;
  std::string originHost = lower(origin.substr(sep + 3));
  return originHost.empty() || originHost != lower(trim(req.header("host")));
}

bool admit(const Admission& a, Request& req, Reply& rep) {
  // A request without Host (HTTP/1.0) cannot come from a page whose name was rebound.
  if (req.hasHeader("host") && !hostAllowed(req.header("host"), a.Hosts)) {
    refuse(req, rep, 421, "unknown host: " + normalHost(req.header("host")).substr(0, 256));
    return false;
  }
  if (a.PublicPath && a.PublicPath(req.Path)) return true;
  if (crossSiteRefused(req)) {
    rep = Reply{};
    writeErr(rep, 403, "cross-site request refused");
    return false;
  }
  if (a.Accounts) {
    std::shared_ptr<const Accounts> accounts;
    try {
      accounts = loadAccountsShared();
    } catch (const dieError& e) {
      // Never fall back to the environment's rule: that may be no authentication at all.
      refuse(req, rep, 500, e.Msg);
      return false;
    }
    if (!accounts->empty()) return admitAccounts(a, *accounts, req, rep);
  }
  if (a.User.empty() || a.Pass.empty()) return true;
  auto now = LoginThrottle::Clock::now();
  std::vector<ThrottleKey> keys = loginKeys(req.Peer);
  if (int64_t wait = a.Throttle ? a.Throttle->lockedFor(keys, now) : 0) {
    refuse(req, rep, 429, "too many failed logins; try again later");
    rep.setHeader("Retry-After", std::to_string(wait));
    return false;
  }
  std::string user, pass;
  bool ok = parseBasicAuth(req.header("authorization"), user, pass);
  if (!credentialsMatch(user, pass, a.User, a.Pass) || !ok) {
    // A request without credentials guesses nothing: browsers send one first to be asked.
    if (req.hasHeader("authorization") && a.Throttle && a.Throttle->failed(keys, now))
      warn("authentication failed from %s", req.Peer.c_str());
    rep = Reply{};
    rep.Status = 401;
    rep.setHeader("WWW-Authenticate", "Basic realm=\"awg-corvane\"");
    rep.setHeader("Content-Type", "text/plain; charset=utf-8");
    rep.Body = "Unauthorized\n";
    return false;
  }
  req.User = user;
  return true;
}

void addSecurityHeaders(const Request& req, Reply& rep) {
  rep.setHeader("X-Frame-Options", "DENY");
  rep.setHeader("X-Content-Type-Options", "nosniff");
  rep.setHeader("Referrer-Policy", "no-referrer");
  rep.setHeader("Cross-Origin-Resource-Policy", "same-origin");
  // By path as well, so that a 304 for the page, which has no body and no type, renews the
  // cached page's policy with the same one.
  std::string rel = cleanPath(req.Path);
  bool page = rel == "/" || rel == "/index.html" || hasPrefix(rep.header("Content-Type"), "text/html");
  if (rep.header("Content-Security-Policy").empty())
    rep.setHeader("Content-Security-Policy", page ? kPagePolicy : kOtherPolicy);
  if (isAPI(req)) rep.setHeader("Cache-Control", "no-store");
}

std::string auditLine(const Request& req, const Reply& rep) {
  // A backup download changes nothing but carries every key, so it is kept in the trail too.
  bool read = req.Method == "GET" || req.Method == "HEAD";
  if (!isAPI(req) || (read && cleanPath(req.Path) != "/api/backup")) return "";
  return "audit: " + logSafe(req.Peer) + " " + (req.User.empty() ? "-" : logSafe(req.User)) +
         " " + logSafe(req.Method) + " " + logSafe(auditPath(req.Path)) + " " + std::to_string(rep.Status);
}

RefusalAudit::Entry& RefusalAudit::entryLocked(const std::string& key, Clock::time_point now) {
  auto it = ByKey.find(key);
  if (it != ByKey.end()) return it->second;
  // Under pressure, entries whose pause is over go, and their counts of left-out lines with them.
  if (ByKey.size() >= kMaxKeys)
    std::erase_if(ByKey, [&](const auto& kv) { return kv.second.LoggedAt + kEvery <= now; });
  // Still full: every address not in the table shares one entry, so their lines are bounded too.
  std::string slot = ByKey.size() + 1 < kMaxKeys ? key : "*";
  auto [e, fresh] = ByKey.try_emplace(slot);
  if (fresh) e->second.LoggedAt = now - kEvery;
  return e->second;
}

std::string RefusalAudit::line(const Request& req, const Reply& rep, Clock::time_point now) {
  std::string text = auditLine(req, rep);
  if (text.empty()) return "";
  std::lock_guard<std::mutex> g(M);
  Entry& e = entryLocked(clientKey(req.Peer) + " " + std::to_string(rep.Status), now);
  if (now < e.LoggedAt + kEvery) {
    e.Left++;
    return "";
  }
  if (e.Left > 0) text += format(" and %s more", groupedCount(e.Left).c_str());
  e.LoggedAt = now;
  e.Left = 0;
  return text;
}
