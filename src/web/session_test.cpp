#include "web/session.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Idle and absolute expiry, and the account's generation, decide whether a token still works.
TEST(Session, ExpiresIdleAbsoluteAndOnAnotherGeneration) {
  struct Case {
    const char* What;
    std::vector<std::chrono::hours> Uses;  // successive uses, hours after the start
    int64_t Generation;                    // the account's at the last use
    bool Want;                             // the last use still works
  } cases[] = {
      {"fresh", {1h}, 1, true},
      {"just under the idle time", {11h}, 1, true},
      {"idle 12 hours", {12h}, 1, false},
      {"kept busy, within 7 days", {10h, 20h, 30h, 40h, 50h, 60h, 70h, 80h, 90h, 100h, 110h, 120h, 130h, 140h, 150h, 160h, 167h}, 1, true},
      {"kept busy, 7 days on", {10h, 20h, 30h, 40h, 50h, 60h, 70h, 80h, 90h, 100h, 110h, 120h, 130h, 140h, 150h, 160h, 168h}, 1, false},
      {"password or role changed", {1h}, 2, false},
  };
  for (const Case& c : cases) {
    SessionTable t;
    auto t0 = SessionTable::Clock::now();
    std::string token = t.start("alice", 1, t0);
    bool ok = true;
    for (size_t i = 0; i < c.Uses.size(); i++) {
      bool last = i + 1 == c.Uses.size();
      ok = t.use(token, last ? c.Generation : 1, t0 + c.Uses[i]).has_value();
      if (!last) {
        ASSERT_TRUE(ok) << c.What << " at use " << i;
      }
    }
    EXPECT_EQ(ok, c.Want) << c.What;
    // An ended session stays ended.
    if (!c.Want) {
      EXPECT_FALSE(t.use(token, 1, t0 + 1h)) << c.What;
    }
  }
}

TEST(Session, EndingSessions) {
  SessionTable t;
  auto now = SessionTable::Clock::now();
  std::string a1 = t.start("alice", 1, now), a2 = t.start("alice", 1, now), b = t.start("bob", 1, now);
  EXPECT_EQ(a1.size(), 64u);
  EXPECT_NE(a1, a2);
  EXPECT_EQ(t.nameOf(a2), "alice");
  t.endAccount("alice", a1);  // the account's other sessions
  EXPECT_TRUE(t.use(a1, 1, now));
  EXPECT_FALSE(t.use(a2, 1, now));
  EXPECT_TRUE(t.use(b, 1, now));
  t.end(a1);
  EXPECT_FALSE(t.use(a1, 1, now));
  EXPECT_EQ(t.nameOf(a1), "");
  // The table keeps digests, never a token that would sign in.
  for (const auto& [digest, s] : t.ByDigest) EXPECT_NE(digest, b);
}

TEST(Session, OneAccountHoldsABoundedNumber) {
  SessionTable t;
  auto now = SessionTable::Clock::now();
  std::string first = t.start("alice", 1, now);
  for (size_t i = 0; i < SessionTable::kMaxPerAccount; i++) t.start("alice", 1, now + std::chrono::seconds(i + 1));
  EXPECT_EQ(t.ByDigest.size(), SessionTable::kMaxPerAccount);
  EXPECT_FALSE(t.use(first, 1, now + 1h)) << "the idlest one made room";
}

}  // namespace
