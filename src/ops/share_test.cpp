#include "ops/share.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

namespace {

TEST(Share, BaseOfALink) {
  struct Case {
    const char *Scheme, *Host, *Port, *Want;
  } cases[] = {
      {"https", "vpn.example.com", "", "https://vpn.example.com"},
      {"https", "vpn.example.com", "443", "https://vpn.example.com"},
      {"https", "vpn.example.com", "8443", "https://vpn.example.com:8443"},
      {"http", "203.0.113.5", "80", "http://203.0.113.5"},
      {"http", "203.0.113.5", "443", "http://203.0.113.5:443"},
      {"https", "2001:db8::1", "8443", "https://[2001:db8::1]:8443"},
      {"https", "[2001:db8::1]", "", "https://[2001:db8::1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(shareBaseFor(c.Scheme, c.Host, c.Port), c.Want) << c.Want;
}

TEST(Share, ExpiryAndUsesNameTheirField) {
  const int64_t now = 1800576000;  // 2027-01-22 00:00:00 UTC
  struct Case {
    std::function<int64_t()> Parse;
    int64_t Want;
    std::string Message;
  } cases[] = {
      {[&] { return shareExpiry("24h", now, "--expires"); }, now + 86400, kNoDie},
      {[&] { return shareExpiry("2027-01-31", now, "expires"); }, 1801439999, kNoDie},
      {[&] { return shareExpiry("2027-01-21", now, "--expires"); }, 0,
       "Invalid --expires value \"2027-01-21\": that time has passed"},
      {[&] { return shareExpiry("", now, "expires"); }, 0, ""},
      {[] { return shareUses("1", "--uses"); }, 1, kNoDie},
      {[] { return shareUses("1000", "--uses"); }, 1000, kNoDie},
      {[] { return shareUses("unlimited", "uses"); }, -1, kNoDie},
      {[] { return shareUses("-1", "uses"); }, 0, "Invalid uses value \"-1\": give a number from 1 to 1000, or unlimited"},
      {[] { return shareUses("3x", "--uses"); }, 0, "Invalid --uses value \"3x\": give a number from 1 to 1000, or unlimited"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    int64_t got = 0;
    std::string msg = dieMessage([&] { got = cases[i].Parse(); });
    if (cases[i].Message.empty()) {
      EXPECT_NE(msg, kNoDie) << i;
      continue;
    }
    EXPECT_EQ(msg, cases[i].Message) << i;
    if (msg == kNoDie) {
      EXPECT_EQ(got, cases[i].Want) << i;
    }
  }
}

}  // namespace
