#include "web/sharepage.h"

#include "base/console.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/text.h"
#include "ops/operation.h"
#include "ops/share.h"
#include "state/registry.h"
#include "state/sharelinks.h"
#include "web/api.h"
#include "web/reply.h"
#include "web/webassets.h"

namespace {

// The page loads its own script, style sheet and the link's QR image, and fetches the
// configuration for its copy button; nothing else, and nothing may frame it.
const char kSharePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const char kTokenChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool tokenSegment(const std::string& s) {
  return !s.empty() && s.size() <= 64 && s.find_first_not_of(kTokenChars) == std::string::npos;
}

// The parts of a share path: the token ("" for a static file) and what is asked for.
struct SharePath {
  std::string Token;
  std::string Part;  // "", "config", "qr", or for a static file its name
};

bool splitSharePath(const std::string& path, SharePath& out) {
  if (path == "/c/static/share.js" || path == "/c/static/share.css") {
    out = {"", path.substr(10)};
    return true;
  }
  if (!hasPrefix(path, "/c/")) return false;
  std::string rest = path.substr(3);
  size_t slash = rest.find('/');
  out.Token = rest.substr(0, slash);
  out.Part = slash == std::string::npos ? "" : rest.substr(slash + 1);
  bool part = slash == std::string::npos || out.Part == "config" || out.Part == "qr";
  return tokenSegment(out.Token) && part;
}

std::string assetText(const char* path) {
  const WebAsset* a = findAsset(path);
  return a ? std::string(reinterpret_cast<const char*>(a->Data), a->Size) : std::string();
}

std::string htmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void publicHeaders(Reply& rep) {
  rep.setHeader("Cache-Control", "no-store");
  rep.setHeader("Referrer-Policy", "no-referrer");
  rep.setHeader("X-Robots-Tag", "noindex, nofollow");
  rep.setHeader("X-Content-Type-Options", "nosniff");
  rep.setHeader("Content-Security-Policy", kSharePolicy);
}

// One page, the same bytes, for every token that cannot serve, whatever the reason.
void gone(Reply& rep, int status = 404) {
  static const std::string page = assetText("share/gone.html");
  rep = Reply{};
  rep.Status = status;
  rep.setHeader("Content-Type", "text/html; charset=utf-8");
  rep.Body = page;
  publicHeaders(rep);
}

std::vector<ThrottleKey> guessKeys(const std::string& peer) {
  return {ThrottleKey{clientKey(peer), SharePublic::kMaxGuesses, std::chrono::seconds(60),
                      std::chrono::seconds(60)}};
}

void servePage(const ShareUse& u, Reply& rep) {
  static const std::string page = assetText("share/index.html");
  std::string body = page;
  const std::string mark = "{{CLIENT}}";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at))
    body.replace(at, mark.size(), htmlText(u.Holder.Name));
  rep.Status = 200;
  rep.setHeader("Content-Type", "text/html; charset=utf-8");
  rep.Body = std::move(body);
}

void serveStaticPart(const std::string& name, Reply& rep) {
  const WebAsset* a = findAsset("share/" + name);
  if (!a) return gone(rep);
  rep.Status = 200;
  rep.setHeader("Content-Type", name == "share.js" ? "text/javascript; charset=utf-8"
                                                   : "text/css; charset=utf-8");
  rep.Body.assign(reinterpret_cast<const char*>(a->Data), a->Size);
}

void serveLink(SharePublic& s, const Request& req, const SharePath& p, Reply& rep) {
  auto now = LoginThrottle::Clock::now();
  std::vector<ThrottleKey> keys = guessKeys(req.Peer);
  if (int64_t wait = s.Guesses.lockedFor(keys, now)) {
    gone(rep, 429);
    rep.setHeader("Retry-After", std::to_string(wait));
    return;
  }
  ShareUse u;
  bool fetch = !p.Part.empty();
  // HEAD is answered without a body, so it spends no use.
  bool ok = fetch && req.Method == "GET" ? useShare(p.Token, req.Peer, nowUnix(), u)
                                         : peekShare(p.Token, req.Peer, nowUnix(), u);
  if (!ok) {
    if (s.Guesses.failed(keys, now)) warn("unknown share link from %s", req.Peer.c_str());
    return gone(rep);
  }
  if (!fetch) return servePage(u, rep);
  if (p.Part == "config") sendClientConfig(u.Holder, rep);
  else sendClientQR(u.Holder, rep);
  info("audit: %s - %s /c/link:%s/%s %d client %lld (%s)%s", req.Peer.c_str(), req.Method.c_str(),
       u.Link.ID.c_str(), p.Part.c_str(), rep.Status, static_cast<long long>(u.Holder.ID),
       u.Holder.Name.c_str(), u.Counted ? "" : " same use");
}

}  // namespace

bool isSharePath(const std::string& path) {
  SharePath p;
  return splitSharePath(path, p);
}

void serveShare(SharePublic& s, const Request& req, Reply& rep) {
  SharePath p;
  if ((req.Method != "GET" && req.Method != "HEAD") || !splitSharePath(req.Path, p)) {
    gone(rep);
    return;
  }
  try {
    if (p.Token.empty()) serveStaticPart(p.Part, rep);
    else serveLink(s, req, p, rep);
  } catch (const dieError& e) {
    // A file the server cannot read is its administrator's to mend; the phone learns nothing.
    warn("share link: %s", e.Msg.c_str());
    gone(rep, 503);
  }
  publicHeaders(rep);
}

namespace {

// "expires" as text, "uses" as text or a whole number; false when the body is not a JSON
// object (or null) of such members.
bool shareBody(const std::string& body, ShareRequest& r) {
  nlohmann::json j = nlohmann::json::parse(body.empty() ? "null" : body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;
  if (j.contains("expires") && !j["expires"].is_null()) {
    if (!j["expires"].is_string()) return false;
    r.Expires = j["expires"].get<std::string>();
  }
  if (j.contains("uses") && !j["uses"].is_null()) {
    if (j["uses"].is_number_integer()) r.Uses = std::to_string(j["uses"].get<int64_t>());
    else if (j["uses"].is_string()) r.Uses = j["uses"].get<std::string>();
    else return false;
  }
  return true;
}

ojson linkJSON(const ShareLink& l) {
  return ojson{{"id", l.ID},
               {"client_id", l.ClientID},
               {"created_at", l.CreatedAt},
               {"expires_at", l.ExpiresAt},
               {"uses_left", l.UsesLeft},
               {"last_used_at", l.LastUsedAt},
               {"last_used_from", l.LastUsedFrom}};
}

// The link's QR code as a PNG data: URL for the page, "" when qrencode fails.
std::string linkQR(const std::string& url) {
  RunOutput qr = outputWithInput(url, "qrencode", {"-t", "PNG", "-s", "6", "-o", "-"});
  if (qr.Err) return "";
  return "data:image/png;base64," + base64Text(qr.Text, false);
}

void handleShare(SharePublic& s, const Request& req, Reply& rep) {
  ShareRequest r;
  if (!shareBody(req.Body, r)) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  int64_t id = parseID({req.ID});
  MadeShare m;
  runOperation(kCommentSteps, [&](const Prepared&) { m = makeShare(id, r, s.DefaultBase(), nowUnix()); });
  ojson out = linkJSON(m.Link);
  out["link"] = m.URL;
  std::string qr = linkQR(m.URL);
  if (!qr.empty()) out["qr"] = qr;
  rep.setHeader("Cache-Control", "no-store");
  writeJSON(rep, 201, out);
}

void handleShares(const Request& req, Reply& rep) {
  Client c = clientByID(req.ID);
  std::shared_ptr<const ShareLinks> links = loadShareLinksShared();
  int64_t now = nowUnix();
  ojson out = ojson::array();
  for (const ShareLink& l : links->Links)
    if (l.ClientID == c.ID && l.ClientKey == c.PublicKey && shareActive(l, now)) out.push_back(linkJSON(l));
  writeJSON(rep, 200, out);
}

void handleUnshare(const Request& req, Reply& rep) {
  // Only a link's ID: a token has no business in an admin's URL, where logs would keep it.
  if (req.ID.size() != 8 || req.ID.find_first_not_of("0123456789abcdef") != std::string::npos)
    die("No share link has that ID");
  ShareLink l;
  runOperation(kCommentSteps, [&](const Prepared&) { l = revokeShare(req.ID); });
  writeJSON(rep, 200, ojson{{"id", l.ID}, {"status", "revoked"}});
}

}  // namespace

void registerShareRoutes(Router& r, SharePublic& s) {
  r.handle("POST", "/api/clients/{id}/share", h([&s](const Request& req, Reply& rep) { handleShare(s, req, rep); }));
  r.handle("GET", "/api/clients/{id}/shares", h(handleShares));
  r.handle("DELETE", "/api/shares/{id}", h(handleUnshare));
}
