#include "state/addresspool.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "test_support.h"

namespace {

// The addresses from a to b, both included.
std::vector<std::string> range(const std::string& a, const std::string& b) {
  IPv4Network from, to;
  parseIPv4Network(a, from);
  parseIPv4Network(b, to);
  std::vector<std::string> out;
  for (uint64_t x = from.Address; x <= to.Address; x++) out.push_back(ipv4Text(static_cast<uint32_t>(x)));
  return out;
}

std::vector<std::string> without(std::vector<std::string> list, const std::vector<std::string>& gone) {
  std::erase_if(list, [&](const std::string& a) {
    return std::find(gone.begin(), gone.end(), a) != gone.end();
  });
  return list;
}

std::vector<std::string> plus(std::vector<std::string> list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

}  // namespace

TEST(AddressPool, SequenceAddress) {
  struct Case {
    std::string Last, Network, Want;  // Want starting with "!" is the die message
  } cases[] = {
      {"", "10.0.0.0/24", "10.0.0.2"},
      {"", "10.8.0.0", "10.8.0.2"},
      {"", "10.9.5.77/16", "10.9.5.2"},
      {"", "172.16.4.0/22", "172.16.4.2"},
      {"", "10.8.0/24", "!Invalid network: 10.8.0/24"},
      {"", "", "!Invalid network: "},
      {"10.0.0.2", "10.0.0.0/24", "10.0.0.3"},
      {"10.0.0.9", "10.0.0.0/24", "10.0.0.10"},
      {"10.0.0.253", "10.0.0.0/24", "10.0.0.254"},
      {"10.0.0.254", "10.0.0.0/24", ""},
      {"10.0.0.300", "10.0.0.0/24", ""},
      {"10.0.0.9223372036854775807", "10.0.0.0/24", ""},
      {"192.168.5.9", "10.0.0.0/24", "192.168.5.10"},  // the last address's octets count
      {"10.0.0", "10.0.0.0/24", "!Invalid IP: 10.0.0"},
      {"10.0.0.2.1", "10.0.0.0/24", "!Invalid IP: 10.0.0.2.1"},
      {"10.0.0.x", "10.0.0.0/24", "!expected integer, got \"x\""},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string msg = dieMessage([&] { got = sequenceAddress(c.Last, c.Network); });
    std::string label = "last " + c.Last + " network " + c.Network;
    if (!c.Want.empty() && c.Want[0] == '!') {
      EXPECT_EQ("!" + msg, c.Want) << label;
    } else {
      EXPECT_EQ(msg, kNoDie) << label;
      EXPECT_EQ(got, c.Want) << label;
    }
  }
}

TEST(AddressPool, NextClientAddress) {
  const std::vector<std::string> full24 = range("10.0.0.2", "10.0.0.254");
  const std::vector<std::string> first4k16 = range("10.8.0.2", "10.8.15.255");
  struct Case {
    const char* What;
    std::vector<std::string> Taken;
    std::string Last, Network, Server, Want;  // Want starting with "!" is the die message
  } cases[] = {
      {"first client", {}, "", "10.0.0.0/24", "10.0.0.1", "10.0.0.2"},
      {"sequence", {"10.0.0.2", "10.0.0.3"}, "10.0.0.3", "10.0.0.0/24", "10.0.0.1", "10.0.0.4"},
      {"sequence kept past a lower hole", {"10.0.0.2", "10.0.0.9"}, "10.0.0.9", "10.0.0.0/24",
       "10.0.0.1", "10.0.0.10"},
      {"middle client deleted", {"10.0.0.2", "10.0.0.4"}, "10.0.0.4", "10.0.0.0/24", "10.0.0.1",
       "10.0.0.5"},
      {"highest client deleted", {"10.0.0.2", "10.0.0.3"}, "10.0.0.3", "10.0.0.0/24",
       "10.0.0.1", "10.0.0.4"},
      {"after .254 the lowest free", without(full24, {"10.0.0.100", "10.0.0.7"}), "10.0.0.254",
       "10.0.0.0/24", "10.0.0.1", "10.0.0.7"},
      {"full /24", full24, "10.0.0.254", "10.0.0.0/24", "10.0.0.1",
       "!IP pool exhausted: all 253 client addresses of 10.0.0.0/24 are taken"},
      {"full /24, last not at the end", full24, "10.0.0.17", "10.0.0.0/24", "10.0.0.1",
       "!IP pool exhausted: all 253 client addresses of 10.0.0.0/24 are taken"},
      {"sequence address taken", {"10.0.0.2", "10.0.0.6", "10.0.0.5"}, "10.0.0.5", "10.0.0.0/24",
       "10.0.0.1", "10.0.0.3"},
      {"254th on a /23", full24, "10.0.0.254", "10.0.0.0/23", "10.0.0.1", "10.0.0.255"},
      {"255th on a /23", plus(full24, {"10.0.0.255"}), "10.0.0.255", "10.0.0.0/23", "10.0.0.1",
       "10.0.1.0"},
      {"after x.x.1.0 the sequence again", plus(full24, {"10.0.0.255", "10.0.1.0"}), "10.0.1.0",
       "10.0.0.0/23", "10.0.0.1", "10.0.1.1"},
      {"/16 with holes", without(first4k16, {"10.8.3.17", "10.8.9.0"}), "10.8.15.255",
       "10.8.0.0/16", "10.8.0.1", "10.8.3.17"},
      {"/16 full up to a hole at its end", without(range("10.8.0.2", "10.8.255.254"), {"10.8.255.254"}),
       "10.8.255.253", "10.8.0.0/16", "10.8.0.1", "10.8.255.254"},
      {"full /16", range("10.8.0.2", "10.8.255.254"), "10.8.255.254", "10.8.0.0/16", "10.8.0.1",
       "!IP pool exhausted: all 65533 client addresses of 10.8.0.0/16 are taken"},
      {"empty /30 beside .2", {}, "", "10.0.0.4/30", "10.0.0.5", "10.0.0.6"},
      {"full /30", {"10.0.0.6"}, "10.0.0.6", "10.0.0.4/30", "10.0.0.5",
       "!IP pool exhausted: all 1 client addresses of 10.0.0.4/30 are taken"},
      {"never the broadcast address", {"10.0.0.126"}, "10.0.0.126", "10.0.0.0/25", "10.0.0.1",
       "10.0.0.2"},
      {"never the network address", plus(range("10.0.0.2", "10.0.0.255"), range("10.0.1.0", "10.0.1.254")),
       "10.0.1.254", "10.0.0.0/23", "10.0.0.1",
       "!IP pool exhausted: all 509 client addresses of 10.0.0.0/23 are taken"},
      {"addresses outside the network ignored", {"192.168.0.2"}, "192.168.0.2", "10.0.0.0/24",
       "10.0.0.1", "10.0.0.2"},
      {"an older /8 keeps working", {}, "", "10.0.0.0/8", "10.0.0.1", "10.0.0.2"},
      {"an older /32 draws from its /24", {}, "", "10.0.0.0/32", "10.0.0.1", "10.0.0.2"},
      {"an older /8 stays in its /24", full24, "10.0.0.254", "10.0.0.0/8", "10.0.0.1",
       "!IP pool exhausted: all 253 client addresses of 10.0.0.0/24 are taken"},
      {"malformed network", {}, "", "10.0.0/24", "10.0.0.1", "!Invalid network: 10.0.0/24"},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string msg = dieMessage([&] { got = nextClientAddress(c.Taken, c.Last, c.Network, c.Server); });
    if (c.Want[0] == '!') {
      EXPECT_EQ("!" + msg, c.Want) << c.What;
    } else {
      EXPECT_EQ(msg, kNoDie) << c.What;
      EXPECT_EQ(got, c.Want) << c.What;
    }
  }
}

TEST(AddressPool, HostIndex) {
  struct Case {
    std::string Address, Network;
    int64_t Want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.0/24", 1},
      {"10.0.0.2", "10.0.0.0/24", 2},
      {"10.0.0.254", "10.0.0.0/24", 254},
      {"10.8.1.0", "10.8.0.0/16", 256},
      {"10.8.255.254", "10.8.7.1/16", 65534},
      {"10.0.0.6", "10.0.0.4/30", 2},
      {"10.0.0.0", "10.0.0.0/24", -1},
      {"10.0.0.255", "10.0.0.0/24", -1},
      {"10.0.1.2", "10.0.0.0/24", -1},
      {"10.0.0.2", "10.0.0.2/32", 2},
      {"10.0.1.2", "10.0.0.0/8", -1},
      {"10.0.1.2", "10.0.0.0/23", 258},
      {"10.0.0.x", "10.0.0.0/24", -1},
      {"10.0.0.2", "10.0.0/24", -1},
      {"10.0.0.2", "10.0.0.0/33", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostIndex(c.Address, c.Network), c.Want) << c.Address << " in " << c.Network;
}
