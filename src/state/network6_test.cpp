#include "state/network6.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

TEST(Network6, PrefixChecks) {
  struct Case {
    std::string Value;
    std::string Refusal;  // a part of the message, empty when accepted
  } cases[] = {
      {"fd4c:2b1a:93e0::/64", ""},
      {"fd00::/48", ""},
      {"fc00:1::/112", ""},
      {"2001:db8:1::/64", ""},
      {"2a01:4f8:c0c:1234::/64", ""},
      {"fd4c:2b1a:93e0::/47", "from /48 to /112"},
      {"fd4c:2b1a:93e0::/113", "from /48 to /112"},
      {"fd4c:2b1a:93e0::", "from /48 to /112"},
      {"fd4c:2b1a:93e0::/", "from /48 to /112"},
      {"fd4c:2b1a:93e0::/+64", "from /48 to /112"},
      {"fd4c:2b1a:93e0::/064", "from /48 to /112"},
      {"10.0.0.0/24", "from /48 to /112"},
      {"fd4c::zz/64", "from /48 to /112"},
      {"fd4c:2b1a:93e0::/64\n", "from /48 to /112"},
      {" fd4c:2b1a:93e0::/64", "from /48 to /112"},
      {"fe80::/64", "unique local"},
      {"ff02::/64", "unique local"},
      {"::1/64", "unique local"},
      {"::ffff:10.0.0.0/112", "unique local"},
      {"fd4c:2b1a:93e0::1/64", "beyond the prefix length /64"},
      {"fd4c:2b1a:93e0:1::/48", "beyond the prefix length /48"},
  };
  for (const Case& k : cases) {
    std::string msg = dieMessage([&] { checkNetwork6(k.Value); });
    if (k.Refusal.empty()) {
      EXPECT_EQ(msg, kNoDie) << k.Value;
    } else {
      EXPECT_NE(msg.find("Invalid Network6"), std::string::npos) << k.Value << ": " << msg;
      EXPECT_NE(msg.find(k.Refusal), std::string::npos) << k.Value << ": " << msg;
    }
  }
}

TEST(Network6, GeneratedPrefixIsUniqueLocalWithFortyRandomBits) {
  struct Case {
    std::vector<uint32_t> Draws;
    std::string Want;
  } cases[] = {
      {{0x00000000u, 0x00000000u}, "fd00::/64"},
      {{0xffffffffu, 0xffffffffu}, "fdff:ffff:ffff::/64"},
      // Only the low 8 bits of the first draw are used.
      {{0x1234564cu, 0x2b1a93e0u}, "fd4c:2b1a:93e0::/64"},
      {{0x00000001u, 0x02030405u}, "fd01:203:405::/64"},
  };
  for (const Case& k : cases) {
    size_t i = 0;
    std::string got = generateULA([&] { return k.Draws[i++]; });
    EXPECT_EQ(got, k.Want);
    EXPECT_EQ(dieMessage([&] { checkNetwork6(got); }), kNoDie) << got;
  }
}

TEST(Network6, ClientAddressTakesTheHostIndexOfItsIPv4Address) {
  struct Case {
    std::string Network6, IPv4, Want;
  } cases[] = {
      {"fd4c:2b1a:93e0::/64", "10.0.0.2", "fd4c:2b1a:93e0::2"},
      {"fd4c:2b1a:93e0::/64", "10.0.0.254", "fd4c:2b1a:93e0::fe"},
      {"fd4c:2b1a:93e0::/64", "10.8.3.17", "fd4c:2b1a:93e0::11"},
      {"2001:db8:1::/112", "10.0.0.200", "2001:db8:1::c8"},
      {"fd00:1:2:3::/64", "10.0.0.1", "fd00:1:2:3::1"},
      {"", "10.0.0.2", ""},
      {"fd4c:2b1a:93e0::/64", "", ""},
      {"fd4c:2b1a:93e0::/64", "10.0.0.x", ""},
      {"fd4c:2b1a:93e0::/64", "10.0.0.0", ""},
      {"fd4c:2b1a:93e0::/64", "10.0.0.256", ""},
  };
  for (const Case& k : cases)
    EXPECT_EQ(clientAddress6(k.Network6, k.IPv4), k.Want) << k.Network6 << " " << k.IPv4;
}

TEST(Network6, ServerAddressAndPrefixLength) {
  struct Case {
    std::string Network6, Server, Len;
  } cases[] = {
      {"fd4c:2b1a:93e0::/64", "fd4c:2b1a:93e0::1", "64"},
      {"2001:db8:1::/112", "2001:db8:1::1", "112"},
      {"fd00::/48", "fd00::1", "48"},
      {"", "", ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(serverAddress6(k.Network6), k.Server) << k.Network6;
    EXPECT_EQ(prefixLength6(k.Network6), k.Len) << k.Network6;
  }
}
