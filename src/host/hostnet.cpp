#include "host/hostnet.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"

const std::string sysctlFile = "/etc/sysctl.d/99-amneziawg.conf";
const std::vector<std::string> publicIPEndpoints = {
    "https://ifconfig.me/ip",
    "https://api.ipify.org/",
    "https://ipv4.icanhazip.com/",
};
const std::vector<std::string> publicIPv6Endpoints = {
    "https://api6.ipify.org/",
    "https://ipv6.icanhazip.com/",
};

namespace {

const char kForwardSetting[] = "/proc/sys/net/ipv4/ip_forward";
// An answer longer than this is not an address; the transfer is cut off there.
const size_t kMaxBody = 64;

// libcurl, with the TLS, Kerberos and LDAP libraries it brings, took most of the start-up of
// every command (loading and relocating them) and a megabyte and a half of the web server's
// memory, yet only the public address lookup uses it: it is loaded on that lookup's first use.
struct CurlAPI {
  CURLcode (*GlobalInit)(long);
  CURL* (*EasyInit)();
  CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
  CURLcode (*EasyPerform)(CURL*);
  CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...);
  void (*EasyCleanup)(CURL*);
  curl_slist* (*SlistAppend)(curl_slist*, const char*);
  void (*SlistFreeAll)(curl_slist*);
};

// nullptr when the library or one of its functions is missing: lookups then find no address.
const CurlAPI* curlAPI() {
  static const CurlAPI* api = []() -> const CurlAPI* {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static CurlAPI a;
    if (!librarySymbol(lib, "curl_global_init", a.GlobalInit) ||
        !librarySymbol(lib, "curl_easy_init", a.EasyInit) ||
        !librarySymbol(lib, "curl_easy_setopt", a.EasySetopt) ||
        !librarySymbol(lib, "curl_easy_perform", a.EasyPerform) ||
        !librarySymbol(lib, "curl_easy_getinfo", a.EasyGetinfo) ||
        !librarySymbol(lib, "curl_easy_cleanup", a.EasyCleanup) ||
        !librarySymbol(lib, "curl_slist_append", a.SlistAppend) ||
        !librarySymbol(lib, "curl_slist_free_all", a.SlistFreeAll))
      return nullptr;
    if (a.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &a;
  }();
  return api;
}

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using CurlHeaders = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

void noCleanup(CURL*) {}

struct Body {
  std::string Text;
  bool TooLong = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  Body* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->Text.size() + len > kMaxBody) {
    body->TooLong = true;
    return 0;  // anything but len aborts the transfer
  }
  body->Text.append(data, len);
  return len;
}

// One client for every attempt of a lookup: one family only (IPv4 unless v6), bounded in
// time, no proxy, the system's certificate verification.
CurlHandle newClient(bool v6 = false) {
  const CurlAPI* api = curlAPI();
  if (!api) return CurlHandle(nullptr, noCleanup);
  CurlHandle h(api->EasyInit(), api->EasyCleanup);
  if (!h) return h;
  CURL* c = h.get();
  auto setopt = api->EasySetopt;
  setopt(c, CURLOPT_IPRESOLVE, v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  setopt(c, CURLOPT_TIMEOUT, 8L);
  // An empty proxy plus "*" keeps http_proxy, https_proxy and all_proxy out of it.
  setopt(c, CURLOPT_PROXY, "");
  setopt(c, CURLOPT_NOPROXY, "*");
  setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Time-outs must not use signals: web requests run this on their own threads.
  setopt(c, CURLOPT_NOSIGNAL, 1L);
  setopt(c, CURLOPT_USERAGENT, "curl/8.0.0");
  return h;
}

// True for dotted-decimal IPv4 and for IPv4-mapped IPv6 text.
bool hasIPv4Form(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  const struct in6_addr* a = reinterpret_cast<const struct in6_addr*>(buf);
  return IN6_IS_ADDR_V4MAPPED(a);
}

// Requires: c came from newClient, so the library is loaded.
std::string fetchWith(CURL* c, const std::string& url, bool v6 = false) {
  const CurlAPI* api = curlAPI();
  auto setopt = api->EasySetopt;
  CurlHeaders headers(api->SlistAppend(nullptr, "Accept: text/plain"), api->SlistFreeAll);
  if (!headers) return "";
  Body body;
  setopt(c, CURLOPT_URL, url.c_str());
  setopt(c, CURLOPT_HTTPGET, 1L);
  setopt(c, CURLOPT_HTTPHEADER, headers.get());
  setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = api->EasyPerform(c);
  // The handle outlives this call; it must not keep pointers into this frame.
  setopt(c, CURLOPT_HTTPHEADER, nullptr);
  setopt(c, CURLOPT_WRITEDATA, nullptr);
  if (rc != CURLE_OK || body.TooLong) return "";
  long status = 0;
  api->EasyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return "";
  std::string text = trim(body.Text);
  if (v6) return publicIPv6Answer(text);
  return hasIPv4Form(text) ? text : "";
}

}  // namespace

std::string forwardingSysctlText(bool ipv6, const std::string& raDev) {
  std::string text = "net.ipv4.ip_forward=1\n";
  if (!ipv6) return text;
  text += "net.ipv6.conf.all.forwarding=1\n";
  if (!raDev.empty()) text += "net.ipv6.conf." + raDev + ".accept_ra=2\n";
  return text;
}

namespace {

// A host that forwards IPv6 ignores router advertisements on devices with accept_ra=1, so
// one whose default route came from them would lose that route, and its IPv6 with it, when
// the route expires: accept_ra=2 is set first.
void enableIPv6Forwarding(const std::string& raDev) {
  if (!raDev.empty()) {
    RunError err = run("sysctl", {"-w", "net.ipv6.conf." + raDev + ".accept_ra=2"});
    if (err) warn("Could not set net.ipv6.conf.%s.accept_ra=2 (%s): its IPv6 default route "
                  "may expire now that the host forwards IPv6", raDev.c_str(), err.Text.c_str());
  }
  RunError err = run("sysctl", {"-w", "net.ipv6.conf.all.forwarding=1"});
  if (err) warn("Could not enable IPv6 forwarding (%s): clients' IPv6 will not leave the host",
                err.Text.c_str());
}

std::string ipv6DefaultRoutes() {
  RunOutput out = output("ip", {"-6", "route", "show", "default"});
  return out.Err ? "" : out.Text;
}

}  // namespace

void enableIPForwarding(bool ipv6) {
  std::string raDev = ipv6 ? raDefaultRouteFrom(ipv6DefaultRoutes()) : "";
  if (ipv6) enableIPv6Forwarding(raDev);
  RunError err = run("sysctl", {"-w", "net.ipv4.ip_forward=1"});
  if (err) {
    if (!ipForwardingEnabled()) {
      die("Failed to enable IP forwarding: %s (set it on the host, e.g. --sysctl "
          "net.ipv4.ip_forward=1)",
          err.Text.c_str());
    }
    warn("Could not write net.ipv4.ip_forward (%s), but it is already enabled — continuing",
         err.Text.c_str());
  }
  std::string werr =
      writeFileAtomic(sysctlFile, forwardingSysctlText(ipv6, raDev), 0644, ".99-amneziawg.conf-", true);
  if (!werr.empty()) warn("Could not persist sysctl config: %s", werr.c_str());
  run("sysctl", {"-p", sysctlFile});
}

bool ipForwardingEnabled() {
  std::string data;
  if (!readFile(kForwardSetting, data).empty()) return false;
  return trim(data) == "1";
}

std::string defaultRouteFrom(const std::string& routes) {
  for (const std::string& line : split(routes, '\n')) {
    std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] != "default") continue;
    // The device follows "dev" wherever it stands: a route without a gateway
    // ("default dev eth0 scope link") has no "via" pair before it.
    for (size_t i = 1; i + 1 < f.size(); i++)
      if (f[i] == "dev") return f[i + 1];
  }
  return "";
}

std::string defaultRouteIface() {
  RunOutput out = output("ip", {"route"});
  if (out.Err) return "";
  return defaultRouteFrom(out.Text);
}

std::string defaultRouteIface6() { return defaultRouteFrom(ipv6DefaultRoutes()); }

std::string raDefaultRouteFrom(const std::string& routes) {
  for (const std::string& line : split(routes, '\n')) {
    std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] != "default") continue;
    bool ra = false;
    for (size_t i = 1; i + 1 < f.size(); i++)
      if (f[i] == "proto" && f[i + 1] == "ra") ra = true;
    return ra ? defaultRouteFrom(line) : "";
  }
  return "";
}

std::string fetchIPv4(const std::string& url) {
  CurlHandle c = newClient();
  if (!c) return "";
  return fetchWith(c.get(), url);
}

std::string publicIPv6Answer(const std::string& body) {
  std::string text = trim(body);
  struct in6_addr a;
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return "";
  // Only a global unicast address (2000::/3) is one clients can reach.
  return (a.s6_addr[0] & 0xe0) == 0x20 ? text : "";
}

std::string detectPublicIPv6(const std::vector<std::string>& endpoints) {
  CurlHandle c = newClient(true);
  if (c) {
    for (const std::string& url : endpoints) {
      std::string ip = fetchWith(c.get(), url, true);
      if (!ip.empty()) return ip;
    }
  }
  return "";
}

std::string detectPublicAddress() {
  std::string ip = detectPublicIP();
  return ip.empty() ? detectPublicIPv6() : ip;
}

std::string detectPublicIP(const std::vector<std::string>& endpoints) {
  CurlHandle c = newClient();
  if (c) {
    for (const std::string& url : endpoints) {
      std::string ip = fetchWith(c.get(), url);
      if (!ip.empty()) return ip;
    }
  }
  return "";
}

std::vector<ForwardDrop> forwardDropChains(const std::string& rulesetJSON,
                                           const std::string& iface) {
  nlohmann::json doc = nlohmann::json::parse(rulesetJSON, nullptr, false);
  std::vector<ForwardDrop> found;
  if (!doc.is_object() || !doc["nftables"].is_array()) return found;
  const std::string own = "awg_" + iface;
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const nlohmann::json& item : doc["nftables"]) {
    if (!item.is_object() || !item.contains("chain")) continue;
    const nlohmann::json& ch = item["chain"];
    if (!ch.is_object() || text(ch, "hook") != "forward" || text(ch, "policy") != "drop") continue;
    ForwardDrop d{text(ch, "family"), text(ch, "table"), text(ch, "name")};
    if (d.Table == own) continue;
    found.push_back(d);
  }
  // A chain where a rule already names the interface has been seen to by its admin.
  const std::string named = "\"" + iface + "\"";
  for (const nlohmann::json& item : doc["nftables"]) {
    if (!item.is_object() || !item.contains("rule") || !item["rule"].is_object()) continue;
    const nlohmann::json& r = item["rule"];
    if (!r.contains("expr") || r["expr"].dump().find(named) == std::string::npos) continue;
    std::erase_if(found, [&](const ForwardDrop& d) {
      return d.Family == text(r, "family") && d.Table == text(r, "table") &&
             d.Chain == text(r, "chain");
    });
  }
  return found;
}

void warnForwardDrop(const std::string& iface) {
  RunOutput out = output("nft", {"-j", "list", "ruleset"});
  if (out.Err) return;
  for (const ForwardDrop& d : forwardDropChains(out.Text, iface)) {
    std::string chain = d.Family + " " + d.Table + " " + d.Chain;
    warn("Table %s %s: its forward chain %s drops by default, so it blocks every VPN client; "
         "accept their traffic there: nft insert rule %s iifname \"%s\" accept; nft insert "
         "rule %s oifname \"%s\" accept",
         d.Family.c_str(), d.Table.c_str(), d.Chain.c_str(), chain.c_str(), iface.c_str(),
         chain.c_str(), iface.c_str());
  }
}
