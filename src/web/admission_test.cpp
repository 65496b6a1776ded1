#include "web/admission.h"

#include <gtest/gtest.h>

TEST(UnitAdmission, HostAllowed) {
  const std::vector<std::string> names = {"vpn.example.com", "proxy.internal"};
  struct Case {
    const char* Host;
    bool Allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"198.51.100.7:443", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[2001:db8::5]:80", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"localhost.:8080", true},
      {"vpn.example.com", true},
      {"VPN.Example.COM.:8443", true},
      {"proxy.internal:80", true},
      {" 127.0.0.1:8080 ", true},
      {"evil.example:8080", false},
      {"evil.example", false},
      {"vpn.example.com.evil.example", false},
      {"example.com", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"0x7f000001", false},
      {"::1", false},  // an IPv6 literal must be in brackets
      {"[::1", false},
      {"[not-v6]:80", false},
      {"[::1]x", false},
      {"127.0.0.1:80x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.Host, names), c.Allowed) << c.Host;
  EXPECT_FALSE(hostAllowed("vpn.example.com", {})) << "a name needs --host";
}

TEST(UnitAdmission, NormalHost) {
  struct Case {
    const char* Host;
    const char* Want;
  } cases[] = {
      {"Evil.Example:8080", "evil.example"}, {"vpn.example.com.", "vpn.example.com"},
      {"[::1]:8080", "[::1]"},               {"127.0.0.1", "127.0.0.1"},
      {"a:b:c", "a:b:c"},                    {".", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(normalHost(c.Host), c.Want) << c.Host;
}

TEST(UnitAdmission, CrossSiteRefused) {
  struct Case {
    const char* Method;
    const char* Path;
    const char* SecFetchSite;  // nullptr: header absent
    const char* Origin;
    const char* Host;
    bool Refused;
  } cases[] = {
      {"POST", "/api/clients", nullptr, nullptr, "127.0.0.1:8080", false},
      {"POST", "/api/clients", "same-origin", nullptr, "127.0.0.1:8080", false},
      {"POST", "/api/clients", "none", nullptr, "127.0.0.1:8080", false},
      {"POST", "/api/clients", "cross-site", nullptr, "127.0.0.1:8080", true},
      {"POST", "/api/clients", "same-site", nullptr, "127.0.0.1:8080", true},
      {"DELETE", "/api/clients", "cross-site", nullptr, "127.0.0.1:8080", true},
      {"POST", "/api/clients", "same-origin", "http://evil.example", "127.0.0.1:8080", false},
      {"POST", "/api/clients", nullptr, "http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"POST", "/api/clients", nullptr, "http://VPN.example", "vpn.example", false},
      {"POST", "/api/clients", nullptr, "https://vpn.example", "vpn.example", false},
      {"POST", "/api/clients", nullptr, "http://evil.example", "127.0.0.1:8080", true},
      {"DELETE", "/api/clients", nullptr, "http://127.0.0.1:9999", "127.0.0.1:8080", true},
      {"POST", "/api/clients", nullptr, "null", "127.0.0.1:8080", true},
      // Reads of the API, which hold keys and QR images, are refused too; the page is not.
      {"GET", "/api/clients", "cross-site", "http://evil.example", "127.0.0.1:8080", true},
      {"GET", "/api/clients/1/config", "same-site", nullptr, "127.0.0.1:8080", true},
      {"HEAD", "/api/clients/1/qr", "cross-site", nullptr, "127.0.0.1:8080", true},
      {"GET", "/api/clients/1/qr", nullptr, "http://evil.example", "127.0.0.1:8080", true},
      {"GET", "/api/backup", "cross-site", nullptr, "127.0.0.1:8080", true},
      {"GET", "//api/./backup", "cross-site", nullptr, "127.0.0.1:8080", true},
      {"GET", "/api/clients/1/config", "same-origin", nullptr, "127.0.0.1:8080", false},
      {"GET", "/api/status", "none", nullptr, "127.0.0.1:8080", false},
      {"GET", "/api/status", nullptr, nullptr, "127.0.0.1:8080", false},
      {"GET", "/", "cross-site", nullptr, "127.0.0.1:8080", false},
      {"GET", "/app.js", "cross-site", nullptr, "127.0.0.1:8080", false},
      {"POST", "/", "cross-site", nullptr, "127.0.0.1:8080", true},
  };
  for (const Case& c : cases) {
    Request req;
    req.Method = c.Method;
    req.Path = c.Path;
    req.Headers["host"] = c.Host;
    if (c.SecFetchSite) req.Headers["sec-fetch-site"] = c.SecFetchSite;
    if (c.Origin) req.Headers["origin"] = c.Origin;
    EXPECT_EQ(crossSiteRefused(req), c.Refused)
        << c.Method << " " << c.Path << " site=" << (c.SecFetchSite ? c.SecFetchSite : "-")
        << " origin=" << (c.Origin ? c.Origin : "-") << " host=" << c.Host;
  }
}


namespace {

Request request(const char* method, const char* path, std::map<std::string, std::string> headers) {
  Request req;
  req.Method = method;
  req.Path = path;
  req.Peer = "192.0.2.7";
  req.Headers = std::move(headers);
  return req;
}

}  // namespace

TEST(UnitAdmission, AdmitChecksHostSiteAndCredentialsInThatOrder) {
  const std::string good = "Basic YWRtaW46c2VjcmV0", bad = "Basic YWRtaW46d3Jvbmc=";  // admin:secret, admin:wrong
  struct Case {
    const char* Name;
    const char* Path;
    std::map<std::string, std::string> Headers;
    bool Auth;
    int Status;  // 0: admitted
    const char* Body;
  } cases[] = {
      {"rebound name, no auth", "/api/clients/1/config", {{"host", "evil.example:8080"}}, false, 421,
       "{\"error\":\"unknown host: evil.example\"}\n"},
      {"rebound name, page", "/", {{"host", "evil.example:8080"}}, false, 421, "unknown host: evil.example\n"},
      {"rebound name, right credentials", "/api/status",
       {{"host", "evil.example"}, {"authorization", good}}, true, 421, nullptr},
      {"no Host at all", "/api/status", {}, false, 0, nullptr},
      {"cross-site before credentials", "/api/clients",
       {{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "cross-site"}}, true, 403,
       "{\"error\":\"cross-site request refused\"}\n"},
      {"no credentials", "/app.js", {{"host", "127.0.0.1:8080"}}, true, 401, "Unauthorized\n"},
      {"wrong credentials", "/api/status", {{"host", "127.0.0.1"}, {"authorization", bad}}, true, 401,
       "Unauthorized\n"},
      {"right credentials", "/api/status", {{"host", "127.0.0.1"}, {"authorization", good}}, true, 0,
       nullptr},
      {"listed name", "/api/status", {{"host", "VPN.example.com:443"}}, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    LoginThrottle throttle;
    Admission a;
    a.Hosts = {"vpn.example.com"};
    a.Throttle = &throttle;
    if (c.Auth) {
      a.User = "admin";
      a.Pass = "secret";
    }
    Request req = request("POST", c.Path, c.Headers);
    Reply rep;
    bool admitted = admit(a, req, rep);
    EXPECT_EQ(admitted, c.Status == 0) << c.Name;
    if (admitted) {
      EXPECT_EQ(req.User, c.Auth ? "admin" : "") << c.Name;
      continue;
    }
    EXPECT_EQ(rep.Status, c.Status) << c.Name;
    if (c.Body) {
      EXPECT_EQ(rep.Body, c.Body) << c.Name;
    }
    if (c.Status == 401) {
      EXPECT_EQ(rep.header("WWW-Authenticate"), "Basic realm=\"awg-corvane\"") << c.Name;
    }
  }
}

TEST(UnitAdmission, GuessingLocksOutTheAddressOnly) {
  LoginThrottle throttle;
  Admission a;
  a.User = "admin";
  a.Pass = "secret";
  a.Throttle = &throttle;
  auto attempt = [&](const char* peer, const char* auth) {
    Request req = request("GET", "/api/status", {{"host", "127.0.0.1"}});
    req.Peer = peer;
    if (auth) req.Headers["authorization"] = auth;
    Reply rep;
    admit(a, req, rep);
    return rep;
  };
  const char* good = "Basic YWRtaW46c2VjcmV0";
  // Requests without credentials are the browser asking; they never count.
  for (int i = 0; i < 20; i++) EXPECT_EQ(attempt("192.0.2.7", nullptr).Status, 401);
  for (int i = 0; i < 10; i++) EXPECT_EQ(attempt("192.0.2.7", "Basic d3Jvbmc6d3Jvbmc=").Status, 401) << i;
  Reply locked = attempt("192.0.2.7", good);
  EXPECT_EQ(locked.Status, 429);
  EXPECT_EQ(locked.header("Retry-After"), "60");
  EXPECT_EQ(locked.Body, "{\"error\":\"too many failed logins; try again later\"}\n");
  EXPECT_EQ(attempt("192.0.2.8", good).Status, 200) << "another address";
  // An IPv6 client is one /64: a new address in it does not start afresh.
  for (int i = 0; i < 10; i++) attempt(("2001:db8:1:2::" + std::to_string(i + 1)).c_str(), "Basic !!!!");
  EXPECT_EQ(attempt("2001:db8:1:2:ffff::1", good).Status, 429);
  EXPECT_EQ(attempt("2001:db8:1:3::1", good).Status, 200);
}

TEST(UnitAdmission, LoginKeys) {
  struct Case {
    const char* Addr;
    std::vector<std::pair<std::string, int>> Want;
  } cases[] = {
      {"192.0.2.7", {{"192.0.2.7", 10}}},
      {"2001:db8:1:2ff:3::4", {{"2001:db8:1:2ff::/64", 10}, {"2001:db8:1:200::/56", 30}, {"2001:db8:1::/48", 60}}},
      {"::1", {{"::/64", 10}, {"::/56", 30}, {"::/48", 60}}},
      {"", {{"", 10}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    for (const ThrottleKey& k : loginKeys(c.Addr)) got.emplace_back(k.Key, k.MaxFailures);
    EXPECT_EQ(got, c.Want) << c.Addr;
  }
}

TEST(UnitAdmission, GuessingRotatedThroughANetworkIsThrottled) {
  // Nine wrong passwords from each address in turn, one below the lock-out of an address;
  // Locked: after how many the whole network is refused, 0 never.
  struct Case {
    const char* Name;
    std::string (*Peer)(int);
    int Locked;
  } cases[] = {
      {"/64s of one /56", [](int i) { return "2001:db8:7:" + std::to_string(i) + "::1"; }, 30},
      {"/56s of one /48", [](int i) { return "2001:db8:7:" + std::to_string(i) + "00::1"; }, 60},
      {"IPv4 addresses", [](int i) { return "198.51.100." + std::to_string(i + 1); }, 0},
  };
  const char* good = "Basic YWRtaW46c2VjcmV0";
  for (const Case& c : cases) {
    LoginThrottle throttle;
    Admission a;
    a.User = "admin";
    a.Pass = "secret";
    a.Throttle = &throttle;
    auto attempt = [&](const std::string& peer, const char* auth) {
      Request req = request("GET", "/api/status", {{"host", "127.0.0.1"}, {"authorization", auth}});
      req.Peer = peer;
      Reply rep;
      admit(a, req, rep);
      return rep.Status;
    };
    int refusedAfter = 0;
    for (int guess = 0; guess < 200 && !refusedAfter; guess++)
      if (attempt(c.Peer(guess / 9), "Basic d3Jvbmc6d3Jvbmc=") == 429) refusedAfter = guess;
    EXPECT_EQ(refusedAfter, c.Locked) << c.Name;
    if (c.Locked) {
      EXPECT_EQ(attempt(c.Peer(99), good), 429) << c.Name << ": a fresh address in it";
    }
    EXPECT_EQ(attempt("2001:db8:8::1", good), 200) << c.Name << ": another /48";
  }
}

TEST(UnitAdmission, SecurityHeaders) {
  struct Case {
    const char* Path;
    const char* Type;
    bool Page, API;
  } cases[] = {
      {"/", "text/html; charset=utf-8", true, false},
      {"/index.html", "", true, false},  // a 304 has no type
      {"/", "", true, false},
      {"/app.js", "text/javascript; charset=utf-8", false, false},
      {"/api/clients", "application/json; charset=utf-8", false, true},
      {"/api/clients/1/config", "text/plain; charset=utf-8", false, true},
      {"/api/clients/1/qr", "image/png", false, true},
      {"/missing", "text/plain; charset=utf-8", false, false},
  };
  for (const Case& c : cases) {
    Request req = request("GET", c.Path, {});
    Reply rep;
    if (*c.Type) rep.setHeader("Content-Type", c.Type);
    addSecurityHeaders(req, rep);
    EXPECT_EQ(rep.header("X-Frame-Options"), "DENY") << c.Path;
    EXPECT_EQ(rep.header("X-Content-Type-Options"), "nosniff") << c.Path;
    EXPECT_EQ(rep.header("Referrer-Policy"), "no-referrer") << c.Path;
    EXPECT_EQ(rep.header("Cross-Origin-Resource-Policy"), "same-origin") << c.Path;
    EXPECT_EQ(rep.header("Cache-Control"), c.API ? "no-store" : "") << c.Path;
    std::string csp = rep.header("Content-Security-Policy");
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << c.Path;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << c.Path;
    EXPECT_EQ(csp.find("script-src 'self'") != std::string::npos, c.Page) << c.Path;
  }
}

TEST(UnitAdmission, AuditLine) {
  struct Case {
    const char* Method;
    const char* Path;
    const char* User;
    int Status;
    const char* Want;
  } cases[] = {
      {"POST", "/api/clients", "admin", 201, "audit: 192.0.2.7 admin POST /api/clients 201"},
      {"DELETE", "/api/clients/3", "", 400, "audit: 192.0.2.7 - DELETE /api/clients/3 400"},
      {"POST", "/api/server/stop", "", 421, "audit: 192.0.2.7 - POST /api/server/stop 421"},
      {"POST", "/api/clients/1\n/comment x%", "a b", 404,
       "audit: 192.0.2.7 a%20b POST /api/clients/1%0A/comment%20x%25 404"},
      {"GET", "/api/backup", "admin", 200, "audit: 192.0.2.7 admin GET /api/backup 200"},
      {"GET", "/api/clients/1/config", "admin", 200, ""},
      {"HEAD", "/api/status", "", 200, ""},
      {"POST", "/", "", 200, ""},
  };
  for (const Case& c : cases) {
    Request req = request(c.Method, c.Path, {});
    req.User = c.User;
    Reply rep;
    rep.Status = c.Status;
    EXPECT_EQ(auditLine(req, rep), c.Want) << c.Method << " " << c.Path;
  }
}

TEST(UnitAdmission, RefusalAuditIsOneLinePerAddressAndStatusEveryTenSeconds) {
  using namespace std::chrono_literals;
  RefusalAudit audit;
  auto t0 = RefusalAudit::Clock::now();
  struct Case {
    std::chrono::milliseconds At;
    const char* Peer;
    const char* Path;
    int Status;
    const char* Want;
  } cases[] = {
      {0ms, "192.0.2.7", "/api/clients", 401, "audit: 192.0.2.7 - POST /api/clients 401"},
      {1ms, "192.0.2.7", "/api/clients", 401, ""},
      {2ms, "192.0.2.7", "/api/server/stop", 401, ""},
      {3ms, "192.0.2.7", "/api/clients", 403, "audit: 192.0.2.7 - POST /api/clients 403"},
      {4ms, "192.0.2.8", "/api/clients", 401, "audit: 192.0.2.8 - POST /api/clients 401"},
      {5ms, "2001:db8::1", "/api/clients", 421, "audit: 2001:db8::1 - POST /api/clients 421"},
      {6ms, "2001:db8::2", "/api/clients", 421, ""},  // the same /64
      {7ms, "192.0.2.7", "/", 401, ""},                // never audited, so never counted
      {9999ms, "192.0.2.7", "/api/clients", 401, ""},
      {10000ms, "192.0.2.7", "/api/clients", 401, "audit: 192.0.2.7 - POST /api/clients 401 and 3 more"},
      {20000ms, "192.0.2.7", "/api/clients", 401, "audit: 192.0.2.7 - POST /api/clients 401"},
      {20000ms, "2001:db8::3", "/api/clients", 421, "audit: 2001:db8::3 - POST /api/clients 421 and 1 more"},
  };
  for (const Case& c : cases) {
    Request req = request("POST", c.Path, {});
    req.Peer = c.Peer;
    Reply rep;
    rep.Status = c.Status;
    EXPECT_EQ(audit.line(req, rep, t0 + c.At), c.Want) << c.Peer << " " << c.Status << " at " << c.At.count();
  }
  Request req = request("POST", "/api/clients", {});
  Reply rep;
  rep.Status = 401;
  for (int i = 0; i < 2931; i++) audit.line(req, rep, t0 + 30s);
  EXPECT_EQ(audit.line(req, rep, t0 + 40s), "audit: 192.0.2.7 - POST /api/clients 401 and 2,930 more");
}

TEST(UnitAdmission, RefusalAuditTableIsBounded) {
  using namespace std::chrono_literals;
  RefusalAudit audit;
  auto t0 = RefusalAudit::Clock::now();
  Reply rep;
  rep.Status = 401;
  int lines = 0;
  for (size_t i = 0; i < 3 * RefusalAudit::kMaxKeys; i++) {
    Request req = request("POST", "/api/clients", {});
    req.Peer = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    lines += !audit.line(req, rep, t0).empty();
  }
  EXPECT_LE(audit.ByKey.size(), RefusalAudit::kMaxKeys);
  EXPECT_EQ(lines, static_cast<int>(RefusalAudit::kMaxKeys)) << "the addresses beyond the table share one line";
}

TEST(UnitAdmission, ClientKey) {
  struct Case {
    const char* Addr;
    const char* Want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clientKey(c.Addr), c.Want) << c.Addr;
}
