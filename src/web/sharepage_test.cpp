#include "web/sharepage.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "state/registry.h"
#include "state/sharelinks.h"
#include "test_support.h"
#include "web/admission.h"

namespace {

TEST(SharePage, OnlyTheLinksPathsAreShared) {
  const std::string t = "AAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string Path;
    bool Want;
  } cases[] = {
      {"/c/" + t, true},
      {"/c/" + t + "/config", true},
      {"/c/" + t + "/qr", true},
      {"/c/static/share.js", true},
      {"/c/static/share.css", true},
      {"/c/abc", true},  // any token's shape is looked up, and found to be no link
      {"/c/" + std::string(64, 'a'), true},
      {"/c/" + std::string(65, 'a'), false},
      {"/c/", false},
      {"/c", false},
      {"/c/" + t + "/", false},
      {"/c/" + t + "/config/", false},
      {"/c/" + t + "/conf", false},
      {"/c//" + t, false},
      {"/c/../api/clients", false},
      {"/c/" + t + "/../../api/backup", false},
      {"/c/static/../app.js", false},
      {"/c/static/app.js", false},
      {"/c/static/index.html", false},
      {"/c/a.b", false},
      {"/c/a%2Fb", false},
      {"/C/" + t, false},
      {"/api/c/" + t, false},
      {"//c/" + t, false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSharePath(c.Path), c.Want) << c.Path;
}

Request get(const std::string& path, const std::string& peer = "192.0.2.7") {
  Request r;
  r.Method = "GET";
  r.Path = path;
  r.Peer = peer;
  return r;
}

TEST(SharePage, EveryDeadTokenGetsOnePageThenTheBudgetEnds) {
  ScopedProgramDir prog;
  WebModeOn web;
  makeStorage();
  SharePublic s;
  Reply first;
  serveShare(s, get("/c/AAAAAAAAAAAAAAAAAAAAAA"), first);
  EXPECT_EQ(first.Status, 404);
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_EQ(first.header("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(first.header("Referrer-Policy"), "no-referrer");
  EXPECT_NE(first.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  const char* paths[] = {"/c/abc", "/c/BBBBBBBBBBBBBBBBBBBBBA/config", "/c/BBBBBBBBBBBBBBBBBBBBBA/qr"};
  for (int i = 1; i < SharePublic::kMaxGuesses; i++) {
    Reply r;
    serveShare(s, get(paths[i % 3]), r);
    EXPECT_EQ(r.Status, 404) << i;
    EXPECT_EQ(r.Body, first.Body) << i;
  }
  Reply over;
  serveShare(s, get("/c/CCCCCCCCCCCCCCCCCCCCCA"), over);
  EXPECT_EQ(over.Status, 429);
  EXPECT_FALSE(over.header("Retry-After").empty());
  Reply other;
  serveShare(s, get("/c/CCCCCCCCCCCCCCCCCCCCCA", "192.0.2.8"), other);
  EXPECT_EQ(other.Status, 404) << "another address has its own budget";
  Reply file;
  serveShare(s, get("/c/static/share.js"), file);
  EXPECT_EQ(file.Status, 200) << "the page's files are no guesses";
  EXPECT_EQ(file.header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(SharePage, TheAdminListenerLetsOnlyPublicPathsPassWithoutSignIn) {
  Admission a;
  a.User = "admin";
  a.Pass = "a-long-password";
  a.PublicPath = isSharePath;
  struct Case {
    std::string Path;
    bool Admitted;
  } cases[] = {
      {"/c/AAAAAAAAAAAAAAAAAAAAAA/config", true},
      {"/c/static/share.css", true},
      {"/c/../api/clients", false},
      {"/api/clients", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    Request req = get(c.Path);
    req.Headers["host"] = "127.0.0.1:8080";
    Reply rep;
    EXPECT_EQ(admit(a, req, rep), c.Admitted) << c.Path;
    if (!c.Admitted) {
      EXPECT_EQ(rep.Status, 401) << c.Path;
    }
  }
  Request foreign = get("/c/AAAAAAAAAAAAAAAAAAAAAA");
  foreign.Headers["host"] = "evil.example";
  Reply rep;
  EXPECT_FALSE(admit(a, foreign, rep)) << "the Host check holds for the links too";
  EXPECT_EQ(rep.Status, 421);
}

TEST(SharePage, NoTokenInAnAuditLine) {
  const std::string t = "AAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string Path, Want;
  } cases[] = {
      {"/c/" + t + "/../../api/clients", "audit: 192.0.2.7 - POST /c/-/../../api/clients 404"},
      {"/c/" + t + "/../../api/backup", "audit: 192.0.2.7 - POST /c/-/../../api/backup 404"},
      {"/api/clients/1/share", "audit: 192.0.2.7 - POST /api/clients/1/share 404"},
  };
  for (const Case& c : cases) {
    Request req = get(c.Path);
    req.Method = "POST";
    Reply rep;
    rep.Status = 404;
    EXPECT_EQ(auditLine(req, rep), c.Want) << c.Path;
  }
}

}  // namespace
