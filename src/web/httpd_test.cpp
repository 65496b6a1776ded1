#include "web/httpd.h"

#include <gtest/gtest.h>

TEST(UnitHttpd, SplitHostPort) {
  struct Case {
    const char* Addr;
    bool OK;
    const char* Host;
    const char* Port;  // on failure: the message
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"0.0.0.0:80", true, "0.0.0.0", "80"},
      {":8080", true, "", "8080"},
      {"localhost:http", true, "localhost", "http"},
      {"[::1]:8080", true, "::1", "8080"},
      {"[::]:0", true, "::", "0"},
      {"host:", true, "host", ""},
      {"127.0.0.1", false, "", "address 127.0.0.1: missing port in address"},
      {"", false, "", "address : missing port in address"},
      {"::1:8080", false, "", "address ::1:8080: too many colons in address"},
      {"[::1]", false, "", "address [::1]: missing port in address"},
      {"[::1:8080", false, "", "address [::1:8080: missing ']' in address"},
      {"[::1]x8080", false, "", "address [::1]x8080: missing port in address"},
      {"a]:80", false, "", "address a]:80: unexpected bracket in address"},
  };
  for (const Case& c : cases) {
    std::string host = "-", port = "-", err;
    bool ok = splitHostPort(c.Addr, host, port, err);
    EXPECT_EQ(ok, c.OK) << c.Addr;
    if (c.OK) {
      EXPECT_EQ(host, c.Host) << c.Addr;
      EXPECT_EQ(port, c.Port) << c.Addr;
    } else {
      EXPECT_EQ(err, c.Port) << c.Addr;
    }
  }
}
