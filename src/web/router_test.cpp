#include "web/router.h"

#include <gtest/gtest.h>

TEST(UnitRouter, MatchPattern) {
  struct Case {
    const char* Pattern;
    const char* Path;
    bool Match;
    const char* ID;
  } cases[] = {
      {"/api/clients", "/api/clients", true, ""},
      {"/api/clients", "/api/clients/", false, ""},
      {"/api/clients", "/api/client", false, ""},
      {"/api/clients/{id}", "/api/clients/7", true, "7"},
      {"/api/clients/{id}", "/api/clients/abc", true, "abc"},
      {"/api/clients/{id}", "/api/clients/", false, ""},
      {"/api/clients/{id}", "/api/clients/7/enable", false, ""},
      {"/api/clients/{id}/enable", "/api/clients/7/enable", true, "7"},
      {"/api/clients/{id}/enable", "/api/clients//enable", false, ""},
      {"/api/clients/{id}/stats/reset", "/api/clients/12/stats/reset", true, "12"},
      {"/api/clients/{id}/stats/reset", "/api/clients/12/stats", false, ""},
      {"/", "/", true, ""},
      {"/", "/app.js", false, ""},
      {"/api/status", "api/status", false, ""},
  };
  for (const Case& c : cases) {
    std::string id = "unchanged";
    bool got = matchPattern(c.Pattern, c.Path, id);
    EXPECT_EQ(got, c.Match) << c.Pattern << " vs " << c.Path;
    if (c.Match)
      EXPECT_EQ(id, c.ID) << c.Pattern << " vs " << c.Path;
    else
      EXPECT_EQ(id, "unchanged") << c.Pattern << " vs " << c.Path;
  }
}

// A router whose handlers answer with their own name and the id they saw.
Router namedRouter() {
  Router r;
  auto named = [](const std::string& name) {
    return [name](const Request& req, Reply& rep) { rep.Body = name + ":" + req.ID; };
  };
  r.handle("GET", "/api/clients", named("list"));
  r.handle("POST", "/api/clients", named("create"));
  r.handle("DELETE", "/api/clients/{id}", named("delete"));
  r.handle("POST", "/api/clients/{id}/enable", named("enable"));
  r.handle("GET", "/api/clients/{id}/config", named("config"));
  r.handle("POST", "/api/server/start", named("start"));
  r.Fallback = named("root");
  return r;
}

TEST(UnitRouter, ServeChoosesRouteByMethodAndPath) {
  Router r = namedRouter();
  struct Case {
    const char* Method;
    const char* Path;
    const char* Want;
  } cases[] = {
      {"GET", "/api/clients", "list:"},
      {"HEAD", "/api/clients", "list:"},
      {"POST", "/api/clients", "create:"},
      {"PUT", "/api/clients", "root:"},
      {"DELETE", "/api/clients/3", "delete:3"},
      {"GET", "/api/clients/3", "root:"},
      {"POST", "/api/clients/3/enable", "enable:3"},
      {"GET", "/api/clients/3/enable", "root:"},
      {"HEAD", "/api/clients/3/config", "config:3"},
      {"GET", "/api/server/start", "root:"},
      {"HEAD", "/api/server/start", "root:"},
      {"POST", "/api/clients/", "root:"},
      {"get", "/api/clients", "root:"},
      {"GET", "/", "root:"},
      {"POST", "/index.html", "root:"},
  };
  for (const Case& c : cases) {
    Request req;
    req.Method = c.Method;
    req.Path = c.Path;
    Reply rep;
    r.serve(req, rep);
    EXPECT_EQ(rep.Body, c.Want) << c.Method << " " << c.Path;
  }
}

TEST(UnitRouter, FirstMatchingRouteWins) {
  Router r;
  r.handle("GET", "/a/{id}", [](const Request&, Reply& rep) { rep.Body = "first"; });
  r.handle("GET", "/a/b", [](const Request&, Reply& rep) { rep.Body = "second"; });
  Request req;
  req.Method = "GET";
  req.Path = "/a/b";
  Reply rep;
  r.serve(req, rep);
  EXPECT_EQ(rep.Body, "first");
}

TEST(UnitRouter, NoFallbackGives404) {
  Router r;
  Request req;
  req.Method = "GET";
  req.Path = "/nothing";
  Reply rep;
  r.serve(req, rep);
  EXPECT_EQ(rep.Status, 404);
  EXPECT_EQ(rep.header("content-type"), "text/plain; charset=utf-8");
}

TEST(UnitRouter, SetHeaderReplacesRegardlessOfCase) {
  Reply rep;
  rep.setHeader("Content-Type", "a");
  rep.setHeader("content-type", "b");
  ASSERT_EQ(rep.Headers.size(), 1u);
  EXPECT_EQ(rep.Headers[0].second, "b");
}
