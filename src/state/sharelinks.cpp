#include "state/sharelinks.h"

#include <cstring>

#include "base/console.h"
#include "base/json.h"
#include "base/lastdecoded.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/util.h"

namespace {

LastDecoded<ShareLinks> lastDecoded;

const char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

bool lowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

ShareLink linkFrom(const nlohmann::json& j) {
  ShareLink l;
  l.ID = j.at("id").get<std::string>();
  l.Digest = j.at("digest").get<std::string>();
  l.ClientID = j.at("client_id").get<int64_t>();
  l.ClientKey = j.at("client_key").get<std::string>();
  l.CreatedAt = j.at("created_at").get<int64_t>();
  l.ExpiresAt = j.at("expires_at").get<int64_t>();
  l.UsesLeft = j.at("uses_left").get<int64_t>();
  l.LastUsedAt = j.value("last_used_at", int64_t{0});
  l.LastUsedFrom = j.value("last_used_from", "");
  return l;
}

// Why the record cannot be right, "" when it can.
std::string linkFault(const ShareLink& l) {
  if (!lowerHex(l.Digest, 64)) return "its digest is not 64 lower-case hex digits";
  if (l.ID != l.Digest.substr(0, 8)) return "its id is not the start of its digest";
  if (l.ClientID < 0) return "its client ID is negative";
  if (l.ClientKey.empty()) return "it names no client key";
  if (l.CreatedAt < 0 || l.ExpiresAt <= l.CreatedAt || l.LastUsedAt < 0)
    return "its times are out of order";
  if (l.UsesLeft < -1) return "its uses left are below -1";
  if (hasLineBreak(l.LastUsedFrom) || l.LastUsedFrom.size() > 64)
    return "its last address is not an address";
  return "";
}

}  // namespace

std::string shareLinksFile() { return joinPath(dataDir, "awg_shares.json"); }

std::string shareLinksJSON(const ShareLinks& s) {
  ojson links = ojson::array();
  for (const ShareLink& l : s.Links) {
    ojson j{{"id", l.ID},
            {"digest", l.Digest},
            {"client_id", l.ClientID},
            {"client_key", l.ClientKey},
            {"created_at", l.CreatedAt},
            {"expires_at", l.ExpiresAt},
            {"uses_left", l.UsesLeft}};
    if (l.LastUsedAt != 0) {
      j["last_used_at"] = l.LastUsedAt;
      j["last_used_from"] = l.LastUsedFrom;
    }
    links.push_back(std::move(j));
  }
  ojson out = ojson::object();
  if (!s.BaseURL.empty()) out["base_url"] = s.BaseURL;
  out["links"] = std::move(links);
  return jsonText(out, 2) + "\n";
}

bool parseShareLinks(const std::string& text, ShareLinks& out, std::string& err) {
  out = ShareLinks{};
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    err = "not a JSON object";
    return false;
  }
  size_t at = 0;
  try {
    out.BaseURL = j.value("base_url", "");
    for (const auto& l : j.value("links", nlohmann::json::array())) {
      out.Links.push_back(linkFrom(l));
      at++;
    }
  } catch (const nlohmann::json::exception& e) {
    err = format("link %zu: %s", at + 1, e.what());
    return false;
  }
  for (size_t i = 0; i < out.Links.size(); i++) {
    const ShareLink& l = out.Links[i];
    std::string fault = linkFault(l);
    for (size_t k = 0; fault.empty() && k < i; k++)
      if (out.Links[k].ID == l.ID) fault = "its id appears twice";
    if (!fault.empty()) {
      err = "link " + quote(l.ID) + ": " + fault;
      return false;
    }
  }
  return true;
}

namespace {

LastDecoded<ShareLinks>::Loaded loadLinks(std::string& why) {
  return lastDecoded.load(shareLinksFile(), [&](const std::string& text) {
    auto s = std::make_shared<ShareLinks>();
    return parseShareLinks(text, *s, why) ? s : nullptr;
  });
}

}  // namespace

std::shared_ptr<const ShareLinks> shareLinksForMarks() {
  std::string why;
  auto loaded = loadLinks(why);
  return loaded.Value ? loaded.Value : std::make_shared<const ShareLinks>();
}

std::shared_ptr<const ShareLinks> loadShareLinksShared() {
  std::string why;
  auto loaded = loadLinks(why);
  if (loaded.Errnum == ENOENT) return std::make_shared<const ShareLinks>();
  if (!loaded.Err.empty()) die("Failed to read share links: %s", loaded.Err.c_str());
  if (!loaded.Value)
    die("Share links file %s is invalid: %s", shareLinksFile().c_str(), why.c_str());
  return loaded.Value;
}

ShareLinks loadShareLinks() { return *loadShareLinksShared(); }

void saveShareLinks(const ShareLinks& s) {
  std::string err = mkdirAll(dataDir, 0755);
  if (err.empty()) err = writeFileAtomic(shareLinksFile(), shareLinksJSON(s), 0600, "shares-");
  if (!err.empty()) die("Failed to update share links: %s", err.c_str());
}

FileLock lockShareLinks() {
  std::string err = mkdirAll(dataDir, 0755);
  if (!err.empty()) die("Failed to update share links: %s", err.c_str());
  return lockFile(joinPath(dataDir, ".shares.lock"));
}

std::string newShareToken() { return base64Text(randomBytes(16), true); }

Sha256 shareDigest(const std::string& token) { return sha256(token); }

std::string shareID(const Sha256& digest) { return digestHex(digest, 4); }

bool shareTokenShaped(const std::string& text) {
  if (text.size() != kShareTokenLength) return false;
  for (char c : text)
    if (!std::strchr(kBase64URL, c) || c == '\0') return false;
  // 128 bits fill only the top two bits of the last character's six.
  return (std::strchr(kBase64URL, text.back()) - kBase64URL) % 16 == 0;
}

bool shareActive(const ShareLink& l, int64_t now) { return now < l.ExpiresAt && l.UsesLeft != 0; }

bool shareLive(const ShareLink& l, int64_t now, const std::string& from) {
  if (now >= l.ExpiresAt) return false;
  if (l.UsesLeft != 0) return true;
  return !from.empty() && from == l.LastUsedFrom && now < l.LastUsedAt + kShareUseWindow;
}

const Client* shareClient(const ShareLink& l, const std::vector<Client>& list) {
  for (const Client& c : list)
    if (c.ID == l.ClientID) return c.PublicKey == l.ClientKey && c.IsEnabled == "ACTIVE" ? &c : nullptr;
  return nullptr;
}

int findShareByDigest(const ShareLinks& s, const Sha256& d) {
  int found = -1;
  for (size_t i = 0; i < s.Links.size(); i++) {
    Sha256 stored{};
    const std::string& hex = s.Links[i].Digest;  // checked to be 64 hex digits on load
    for (size_t k = 0; k < stored.size() && 2 * k + 1 < hex.size(); k++)
      stored[k] = static_cast<uint8_t>(hexDigit(hex[2 * k]) * 16 + hexDigit(hex[2 * k + 1]));
    bool same = sameDigest(stored, d);
    found = same ? static_cast<int>(i) : found;
  }
  return found;
}

size_t dropClientShares(ShareLinks& s, int64_t id) {
  return std::erase_if(s.Links, [&](const ShareLink& l) { return l.ClientID == id; });
}

void dropDeadShares(ShareLinks& s, int64_t now) {
  std::erase_if(s.Links, [&](const ShareLink& l) { return !shareLive(l, now, l.LastUsedFrom); });
}

namespace {

// The link of token in s and its client, found as useShare finds them; -1 when it cannot serve.
int servingShare(const ShareLinks& s, const std::vector<Client>& list, const std::string& token,
                 const std::string& from, int64_t now, ShareUse& out) {
  // Every step runs for every text, shaped like a token or not, found or not (on a stand-in
  // record), so that the time does not tell a dead link from one that never was.
  static const ShareLink kNone;
  int i = findShareByDigest(s, shareDigest(token));
  const ShareLink& l = i >= 0 ? s.Links[i] : kNone;
  bool live = shareLive(l, now, from);
  const Client* c = shareClient(l, list);
  if (!shareTokenShaped(token) || i < 0 || !live || !c) return -1;
  out.Link = l;
  out.Holder = *c;
  out.Counted = false;
  return i;
}

}  // namespace

bool peekShare(const std::string& token, const std::string& from, int64_t now, ShareUse& out) {
  std::shared_ptr<const ShareLinks> s = loadShareLinksShared();
  std::shared_ptr<const std::vector<Client>> list = loadRegistryShared();
  return servingShare(*s, *list, token, from, now, out) >= 0;
}

bool useShare(const std::string& token, const std::string& from, int64_t now, ShareUse& out) {
  FileLock lock = lockShareLinks();
  ShareLinks s = loadShareLinks();
  std::shared_ptr<const std::vector<Client>> list = loadRegistryShared();
  int i = servingShare(s, *list, token, from, now, out);
  if (i < 0) return false;
  ShareLink& l = s.Links[i];
  bool sameUse = l.LastUsedAt != 0 && !from.empty() && from == l.LastUsedFrom &&
                 now < l.LastUsedAt + kShareUseWindow;
  if (sameUse) return true;
  if (l.UsesLeft > 0) l.UsesLeft--;
  l.LastUsedAt = now;
  l.LastUsedFrom = from;
  saveShareLinks(s);
  out.Link = l;
  out.Counted = true;
  return true;
}

size_t revokeClientShares(int64_t id) {
  if (!fileExists(shareLinksFile())) return 0;
  FileLock lock = lockShareLinks();
  ShareLinks s = loadShareLinks();
  size_t n = dropClientShares(s, id);
  if (n > 0) saveShareLinks(s);
  return n;
}

std::string checkShareBase(const std::string& text) {
  std::string base = text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t sep = base.find("://");
  std::string scheme = sep == std::string::npos ? "" : lower(base.substr(0, sep));
  std::string rest = sep == std::string::npos ? "" : base.substr(sep + 3);
  bool ok = (scheme == "http" || scheme == "https") && !rest.empty() && rest.size() <= 300 &&
            rest.find_first_of("/?#@ \t\r\n\"'<>\\") == std::string::npos;
  for (unsigned char c : rest) ok = ok && c > ' ' && c < 0x7f;
  if (!ok)
    die("Invalid share URL %s: give the scheme and host the phones reach, e.g. "
        "https://vpn.example.com or https://203.0.113.5:8443",
        quote(text).c_str());
  return base;
}
