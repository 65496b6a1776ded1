#include "host/ruleset6.h"

#include <gtest/gtest.h>

#include <string>

TEST(Ruleset6, DualStackText) {
  const std::string head =
      "table inet awg_awg0 {\n"
      "    # Allow forwarded traffic through the WG tunnel in both directions\n"
      "    chain forward {\n"
      "        type filter hook forward priority 0; policy accept;\n";
  const std::string reject =
      "        # No IPv6 uplink: refused at once, so clients fall back to IPv4 without a stall\n"
      "        iif \"awg0\" oif != \"awg0\" meta nfproto ipv6 reject with icmpv6 type "
      "admin-prohibited\n";
  const std::string accept =
      "        iif \"awg0\" accept\n"
      "        oif \"awg0\" accept\n"
      "    }\n"
      "\n"
      "    # Masquerade only WG\u2192external flows, each family out of its own default route\n"
      "    chain postrouting {\n"
      "        type nat hook postrouting priority 100;\n"
      "        iif \"awg0\" oif \"eth0\" meta nfproto ipv4 masquerade\n";
  const std::string mangle =
      "    }\n"
      "\n"
      "    # MSS clamping keeps TCP segments within the WG tunnel MTU (IPv6 headers are 20\n"
      "    # bytes longer); TTL normalisation hides the extra forwarding hop from remote hosts.\n"
      "    chain mangle {\n"
      "        type filter hook forward priority -150;\n"
      "        iif \"awg0\" meta nfproto ipv4 tcp flags syn / syn,rst tcp option maxseg size set 1380\n"
      "        oif \"awg0\" meta nfproto ipv4 tcp flags syn / syn,rst tcp option maxseg size set 1380\n"
      "        iif \"awg0\" meta nfproto ipv6 tcp flags syn / syn,rst tcp option maxseg size set 1360\n"
      "        oif \"awg0\" meta nfproto ipv6 tcp flags syn / syn,rst tcp option maxseg size set 1360\n"
      "        iif \"awg0\" oif \"eth0\" ip ttl set 64\n";
  struct Case {
    std::string Ext6, Want;
  } cases[] = {
      {"eth0", head + accept + "        iif \"awg0\" oif \"eth0\" meta nfproto ipv6 masquerade\n" +
                   mangle + "        iif \"awg0\" oif \"eth0\" ip6 hoplimit set 64\n    }\n}\n"},
      {"", head + reject + accept + mangle + "    }\n}\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(dualStackRulesText("awg0", "eth0", k.Ext6, 1420), k.Want);
}

TEST(Ruleset6, EachFamilyLeavesByItsOwnDevice) {
  std::string text = dualStackRulesText("wg1", "ens3", "he-ipv6", 1280);
  EXPECT_NE(text.find("iif \"wg1\" oif \"ens3\" meta nfproto ipv4 masquerade\n"), std::string::npos);
  EXPECT_NE(text.find("iif \"wg1\" oif \"he-ipv6\" meta nfproto ipv6 masquerade\n"),
            std::string::npos);
  EXPECT_NE(text.find("ipv4 tcp flags syn / syn,rst tcp option maxseg size set 1240\n"),
            std::string::npos);
  EXPECT_NE(text.find("ipv6 tcp flags syn / syn,rst tcp option maxseg size set 1220\n"),
            std::string::npos);
  EXPECT_EQ(text.find("reject"), std::string::npos);
}
