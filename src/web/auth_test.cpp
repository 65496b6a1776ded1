#include "web/auth.h"

#include <gtest/gtest.h>

TEST(UnitAuth, ParseBasicAuth) {
  struct Case {
    const char* Header;
    bool OK;
    const char* User;
    const char* Pass;
  } cases[] = {
      {"Basic YWRtaW46c2VjcmV0", true, "admin", "secret"},  // admin:secret
      {"basic YWRtaW46c2VjcmV0", true, "admin", "secret"},
      {"BASIC YWRtaW46c2VjcmV0", true, "admin", "secret"},
      {"Basic YWRtaW46YTpi", true, "admin", "a:b"},  // admin:a:b
      {"Basic OnB3", true, "", "pw"},                // :pw
      {"Basic dTo=", true, "u", ""},                 // u:
      {"Basic dXNlcjpwYXNzd29yZA==", true, "user", "password"},
      {"Basic YWRtaW4=", false, "", ""},           // no colon
      {"Basic YWRtaW46c2VjcmV0=", false, "", ""},  // bad length
      {"Basic YWRt aW46", false, "", ""},
      {"Basic YW=taW46", false, "", ""},  // padding inside
      {"Basic ====", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Bearer YWRtaW46c2VjcmV0", false, "", ""},
      {"YWRtaW46c2VjcmV0", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string user = "x", pass = "x";
    bool ok = parseBasicAuth(c.Header, user, pass);
    EXPECT_EQ(ok, c.OK) << c.Header;
    if (!c.OK) continue;
    EXPECT_EQ(user, c.User) << c.Header;
    EXPECT_EQ(pass, c.Pass) << c.Header;
  }
}

TEST(UnitAuth, CredentialsMatch) {
  struct Case {
    const char* User;
    const char* Pass;
    bool Want;
  } cases[] = {
      {"admin", "secret", true},
      {"admin", "secreT", false},
      {"Admin", "secret", false},
      {"admin", "secret2", false},
      {"admin", "secre", false},
      {"admi", "secret", false},
      {"", "", false},
      {"adminsecret", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(credentialsMatch(c.User, c.Pass, "admin", "secret"), c.Want)
        << c.User << ":" << c.Pass;
}

TEST(UnitAuth, ThrottleLocksOutAfterTenFailuresAMinute) {
  using namespace std::chrono_literals;
  LoginThrottle t;
  auto t0 = LoginThrottle::Clock::now();
  // Nine failures a second apart; then the first leaves the window as the tenth comes.
  for (int i = 0; i < 9; i++) t.failed("192.0.2.1", t0 + i * 1s);
  EXPECT_EQ(t.lockedFor("192.0.2.1", t0 + 9s), 0);
  t.failed("192.0.2.1", t0 + 60s);
  EXPECT_EQ(t.lockedFor("192.0.2.1", t0 + 60s), 0);
  t.failed("192.0.2.1", t0 + 60500ms);  // ten within the last 60 s
  EXPECT_EQ(t.lockedFor("192.0.2.1", t0 + 60500ms), 60);
  EXPECT_EQ(t.lockedFor("192.0.2.1", t0 + 61s), 60);  // rounded up
  EXPECT_EQ(t.lockedFor("192.0.2.1", t0 + 120s), 1);
  EXPECT_EQ(t.lockedFor("192.0.2.1", t0 + 120500ms), 0);
  EXPECT_EQ(t.lockedFor("192.0.2.2", t0 + 61s), 0) << "another address";
  // After the lock-out the count starts again from nothing.
  t.failed("192.0.2.1", t0 + 121s);
  EXPECT_EQ(t.lockedFor("192.0.2.1", t0 + 121s), 0);
}

TEST(UnitAuth, ThrottleReportsOncePerTenSeconds) {
  using namespace std::chrono_literals;
  LoginThrottle t;
  auto t0 = LoginThrottle::Clock::now();
  struct Case {
    const char* Addr;
    std::chrono::milliseconds At;
    bool Report;
  } cases[] = {
      {"192.0.2.1", 0ms, true},     {"192.0.2.1", 1000ms, false}, {"192.0.2.2", 1000ms, true},
      {"192.0.2.1", 9999ms, false}, {"192.0.2.1", 10000ms, true}, {"192.0.2.1", 15000ms, false},
      {"192.0.2.2", 11000ms, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.failed(c.Addr, t0 + c.At), c.Report) << c.Addr << " at " << c.At.count();
}

TEST(UnitAuth, ThrottleTableIsBounded) {
  using namespace std::chrono_literals;
  LoginThrottle t;
  auto t0 = LoginThrottle::Clock::now();
  // A locked-out address survives a flood of others, each failing once.
  for (int i = 0; i < 10; i++) t.failed("198.51.100.1", t0);
  for (size_t i = 0; i < 3 * LoginThrottle::kMaxAddresses; i++)
    t.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + 1s);
  EXPECT_LE(t.ByAddress.size(), LoginThrottle::kMaxAddresses);
  EXPECT_GT(t.lockedFor("198.51.100.1", t0 + 2s), 0);
  // Once they are stale, a new address takes the room of old ones.
  t.failed("203.0.113.9", t0 + 200s);
  EXPECT_LE(t.ByAddress.size(), 2u);
}
