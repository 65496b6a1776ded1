#include "host/shaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

TEST(Shaping, UploadDevice) {
  struct Case {
    std::string Iface, Want;
  } cases[] = {
      {"awg0", "awg0-up"},
      {"wg_home.1", "wg_home.1-up"},
      {"abcdefghijkl", "abcdefghijkl-up"},  // 15 characters: still whole
      // Longer names are cut, and a digest of the whole keeps two of them apart.
      {"abcdefghijklm", "abcdefg-" + uploadDevice("abcdefghijklm").substr(8, 4) + "-up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uploadDevice(c.Iface), c.Want) << c.Iface;
    EXPECT_LE(uploadDevice(c.Iface).size(), 15u) << c.Iface;
  }
  EXPECT_NE(uploadDevice("abcdefghijklm"), uploadDevice("abcdefghijkln"));
  for (std::string bad : {"", "awg;0", "awg 0", "awg$(x)", "abcdefghijklmnop"}) {
    EXPECT_NE(dieMessage([&] { uploadDevice(bad); }).find("Invalid interface name"),
              std::string::npos)
        << bad;
  }
}

TEST(Shaping, ClassFromAddress) {
  struct Case {
    std::string IP, Want;
  } cases[] = {
      {"10.0.0.2", "1:2"}, {"10.0.0.254", "1:fe"}, {"10.8.1.2", "1:102"},
      {"172.16.255.254", "1:fffe"},
  };
  for (const Case& c : cases) EXPECT_EQ(shapingClass(c.IP), c.Want) << c.IP;
  EXPECT_NE(dieMessage([] { shapingClass("10.0.0"); }), kNoDie);
}

TEST(Shaping, Commands) {
  using Argvs = std::vector<std::vector<std::string>>;
  const Argvs base = {
      {"tc", "qdisc", "replace", "dev", "awg0", "root", "handle", "1:", "htb"},
      {"tc", "qdisc", "replace", "dev", "awg0-up", "root", "handle", "1:", "htb"},
      {"tc", "qdisc", "replace", "dev", "awg0", "handle", "ffff:", "ingress"},
      {"tc", "filter", "add", "dev", "awg0", "parent", "ffff:", "protocol", "all", "prio", "1",
       "u32", "match", "u32", "0", "0", "action", "mirred", "egress", "redirect", "dev",
       "awg0-up"},
  };
  const std::vector<std::string> down2 = {"tc", "class", "add", "dev", "awg0", "parent", "1:",
                                          "classid", "1:2", "htb", "rate", "2000000bit",
                                          "ceil", "2000000bit"};
  const std::vector<std::string> down2f = {"tc", "filter", "add", "dev", "awg0", "parent", "1:",
                                           "protocol", "ip", "prio", "1", "u32", "match", "ip",
                                           "dst", "10.0.0.2/32", "flowid", "1:2"};
  const std::vector<std::string> down2f6 = {"tc", "filter", "add", "dev", "awg0", "parent", "1:",
                                            "protocol", "ipv6", "prio", "2", "u32", "match",
                                            "ip6", "dst", "fd00::2/128", "flowid", "1:2"};
  const std::vector<std::string> up3 = {"tc", "class", "add", "dev", "awg0-up", "parent", "1:",
                                        "classid", "1:3", "htb", "rate", "500000bit",
                                        "ceil", "500000bit"};
  const std::vector<std::string> up3f = {"tc", "filter", "add", "dev", "awg0-up", "parent", "1:",
                                         "protocol", "ip", "prio", "1", "u32", "match", "ip",
                                         "src", "10.0.0.3/32", "flowid", "1:3"};
  auto with = [&](Argvs more) {
    Argvs all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* Name;
    std::vector<ClientRate> Rates;
    Argvs Want;
  } cases[] = {
      {"nobody", {}, {}},
      {"no rate at all", {{"10.0.0.2", "", 0, 0}}, {}},
      {"download only", {{"10.0.0.2", "", 2000000, 0}}, with({down2, down2f})},
      {"download with IPv6", {{"10.0.0.2", "fd00::2", 2000000, 0}},
       with({down2, down2f, down2f6})},
      {"upload only, unlimited one skipped",
       {{"10.0.0.4", "", 0, 0}, {"10.0.0.3", "", 0, 500000}}, with({up3, up3f})},
      {"two clients in list order",
       {{"10.0.0.2", "", 2000000, 0}, {"10.0.0.3", "", 0, 500000}},
       with({down2, down2f, up3, up3f})},
  };
  for (const Case& c : cases) EXPECT_EQ(shapingCommands("awg0", c.Rates), c.Want) << c.Name;
}

TEST(Shaping, ClientRatesTakeTheLowerRateWhileThrottled) {
  auto client = [](const std::string& ip, int64_t down, int64_t up, int64_t then,
                   const std::string& by) {
    Client cl;
    cl.IP = ip;
    cl.RateDown = down;
    cl.RateUp = up;
    cl.ThenRate = then;
    cl.ThrottledBy = by;
    return cl;
  };
  struct Case {
    const char* Name;
    std::string Network6;
    Client Cl;
    std::vector<ClientRate> Want;
  } cases[] = {
      {"no rate", "", client("10.0.0.2", 0, 0, 0, ""), {}},
      {"own rates", "", client("10.0.0.2", 8000000, 2000000, 0, ""),
       {{"10.0.0.2", "", 8000000, 2000000}}},
      {"then-rate not yet in force", "", client("10.0.0.2", 0, 0, 1000000, ""), {}},
      {"throttled without own rate", "", client("10.0.0.2", 0, 0, 1000000, "quota"),
       {{"10.0.0.2", "", 1000000, 1000000}}},
      {"throttled: the lower of the two", "", client("10.0.0.2", 500000, 4000000, 1000000, "quota"),
       {{"10.0.0.2", "", 500000, 1000000}}},
      {"IPv6 address beside", "fd00::/64", client("10.0.0.7", 2000000, 0, 0, ""),
       {{"10.0.0.7", "fd00::7", 2000000, 0}}},
  };
  for (const Case& k : cases) {
    Config c;
    c.Network = "10.0.0.0/24";
    c.Network6 = k.Network6;
    EXPECT_EQ(clientRates(c, {k.Cl}), k.Want) << k.Name;
  }
}

TEST(Shaping, BatchAndHooks) {
  EXPECT_EQ(shapingBatch({}), "");
  EXPECT_EQ(shapingBatch({{"tc", "qdisc", "replace", "dev", "awg0", "root", "handle", "1:", "htb"},
                          {"tc", "class", "add", "dev", "awg0"}}),
            "qdisc replace dev awg0 root handle 1: htb\nclass add dev awg0\n");
  EXPECT_EQ(shapingPath("awg0"), "/etc/amnezia/amneziawg/awg0-shaping.tc");
  EXPECT_EQ(shapingHookLines("awg0"),
            "PostUp = ip link del awg0-up 2>/dev/null || true\n"
            "PostUp = ip link add awg0-up type ifb\n"
            "PostUp = ip link set awg0-up up\n"
            "PostUp = tc -batch /etc/amnezia/amneziawg/%i-shaping.tc\n"
            "PostDown = ip link del awg0-up 2>/dev/null || true\n");
}
