#include "web/roles.h"

#include <gtest/gtest.h>

namespace {

TEST(Roles, ViewerMayLookOnly) {
  struct Case {
    const char* Method;
    const char* Path;
    bool Want;
  } cases[] = {
      {"GET", "/", true},
      {"GET", "/app.js", true},
      {"GET", "/api/status", true},
      {"HEAD", "/api/clients", true},
      {"GET", "/api/clients/3/history", true},
      {"GET", "/metrics", true},
      {"POST", "/api/logout", true},
      {"GET", "/api/clients/3/config", false},
      {"GET", "/api/clients/3/qr", false},
      {"GET", "/api/backup", false},
      {"POST", "/api/clients", false},
      {"DELETE", "/api/clients/3", false},
      {"POST", "/api/server/sync", false},
      {"POST", "/", false},
      {"GET", "/api/some-route-added-later", false},
      {"GET", "/api/status/../backup", false},
      {"GET", "/api/backup/../status", false},
      {"GET", "/x/../api/backup", false},
      {"GET", "//api/backup", false},
      {"GET", "/api/clients/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(viewerMay(c.Method, c.Path), c.Want) << c.Method << " " << c.Path;
}

}  // namespace
