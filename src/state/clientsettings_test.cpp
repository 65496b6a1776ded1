#include "state/clientsettings.h"

#include <gtest/gtest.h>

namespace {

TEST(UnitClientSettings, ParseRate) {
  struct Case {
    const char* In;
    bool OK;
    int64_t Want;  // or the part of the refusal expected
    const char* Err;
  } cases[] = {
      {"10mbit", true, 10000000, ""},
      {"500kbit", true, 500000, ""},
      {"1gbit", true, 1000000000, ""},
      {"1.5mbit", true, 1500000, ""},
      {"2.0005kbit", true, 2000, ""},  // a fraction of a bit is cut off
      {"64000", true, 64000, ""},
      {"64000bit", true, 64000, ""},
      {" 10MBit ", true, 10000000, ""},
      {"1kbit", true, kMinRate, ""},
      {"100gbit", true, kMaxRate, ""},
      {"999", false, 0, "Invalid rate \"999\": must be from 1kbit to 100gbit"},
      {"100.000000001gbit", false, 0, "must be from 1kbit to 100gbit"},
      {"99999999999999999999999gbit", false, 0, "must be from 1kbit to 100gbit"},
      {"0", false, 0, "must be from"},
      {"10mbps", false, 0, "Invalid rate \"10mbps\": expected bits per second"},
      {"10 mbit", false, 0, "expected bits per second"},
      {"mbit", false, 0, "expected bits per second"},
      {"", false, 0, "Invalid rate \"\": expected"},
      {"-5mbit", false, 0, "expected"},
      {"1e6", false, 0, "expected"},
      {"10m", false, 0, "expected"},
      {"10mbit\n", true, 10000000, ""},
      {"10mbit\nx", false, 0, "Invalid rate \"10mbit\\nx\""},
  };
  for (const Case& c : cases) {
    int64_t out = -7;
    std::string err;
    EXPECT_EQ(parseRate(c.In, out, err), c.OK) << c.In;
    if (c.OK) {
      EXPECT_EQ(out, c.Want) << c.In;
      EXPECT_EQ(err, "") << c.In;
      std::string again;
      int64_t back = 0;
      EXPECT_TRUE(parseRate(formatRate(out), back, again)) << c.In;
      EXPECT_EQ(back, out) << formatRate(out);
    } else {
      EXPECT_EQ(out, -7) << c.In << ": nothing written on a refusal";
      EXPECT_NE(err.find(c.Err), std::string::npos) << c.In << ": " << err;
    }
  }
  std::string err;
  int64_t out;
  EXPECT_FALSE(parseRate("x", out, err, "--then-rate"));
  EXPECT_EQ(err.rfind("Invalid --then-rate \"x\": ", 0), 0u) << err;
}

TEST(UnitClientSettings, FormatRate) {
  struct Case {
    int64_t In;
    const char* Want;
  } cases[] = {
      {10000000, "10mbit"}, {1500000, "1500kbit"}, {1234, "1234bit"},
      {2000000000, "2gbit"}, {1000, "1kbit"},      {100000000000, "100gbit"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRate(c.In), c.Want) << c.In;
}

TEST(UnitClientSettings, ParseRates) {
  struct Case {
    const char* In;
    bool OK;
    int64_t Down, Up;
  } cases[] = {
      {"10mbit", true, 10000000, 10000000},
      {"10mbit/2mbit", true, 10000000, 2000000},
      {"1gbit/500kbit", true, 1000000000, 500000},
      {"10mbit/", false, 0, 0},
      {"/2mbit", false, 0, 0},
      {"10mbit/2mbit/1mbit", false, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t down = 0, up = 0;
    std::string err;
    EXPECT_EQ(parseRates(c.In, down, up, err), c.OK) << c.In;
    if (!c.OK) {
      EXPECT_NE(err.find("Invalid rate"), std::string::npos) << c.In << ": " << err;
      continue;
    }
    EXPECT_EQ(down, c.Down) << c.In;
    EXPECT_EQ(up, c.Up) << c.In;
  }
}

TEST(UnitClientSettings, ParseNetworkList) {
  struct Case {
    const char* In;
    const char* Want;  // empty: refused
    const char* Err;
  } cases[] = {
      {"10.0.0.0/24", "10.0.0.0/24", ""},
      {"10.0.0.0/24,fd00::/64", "10.0.0.0/24, fd00::/64", ""},
      {" 10.0.0.0/24 ,  fd00::/64 ", "10.0.0.0/24, fd00::/64", ""},
      {"10.0.0.0/24 192.168.1.0/24", "10.0.0.0/24, 192.168.1.0/24", ""},
      {"10.0.0.7/24", "10.0.0.0/24", ""},
      {"10.0.0.7", "10.0.0.7/32", ""},
      {"FD00:0:0::1/64", "fd00::/64", ""},
      {"fd00::1", "fd00::1/128", ""},
      {"0.0.0.0/0, ::/0", "0.0.0.0/0, ::/0", ""},
      {"10.0.0.255/25", "10.0.0.128/25", ""},
      {"2001:db8::ffff/127", "2001:db8::fffe/127", ""},
      {"10.0.0.0/33", "", "\"10.0.0.0/33\" is not an IPv4 or IPv6 network"},
      {"fd00::/129", "", "is not an IPv4 or IPv6 network"},
      {"10.0.0.0/", "", "is not"},
      {"10.0.0.0/08", "", "is not"},
      {"10.0.0/24", "", "is not"},
      {"010.0.0.0/8", "", "is not"},
      {"host.example", "", "is not"},
      {"10.0.0.0/24;reboot", "", "is not"},
      {"10.0.0.0/24\nPostUp = x", "", "is not"},
      {"10.0.0.0/24, 10.0.0.9/24", "", "10.0.0.0/24 is listed twice"},
      {"", "", "Invalid allowed IPs \"\": expected networks"},
      {" , ", "", "expected networks"},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged", err;
    bool ok = parseNetworkList(c.In, out, err);
    EXPECT_EQ(ok, *c.Want != '\0') << c.In;
    if (ok) {
      EXPECT_EQ(out, c.Want) << c.In;
      std::string again;
      EXPECT_TRUE(parseNetworkList(out, again, err)) << out;
      EXPECT_EQ(again, out) << "normal form is stable";
    } else {
      EXPECT_EQ(out, "unchanged") << c.In;
      EXPECT_NE(err.find(c.Err), std::string::npos) << c.In << ": " << err;
    }
  }
  std::string many, out, err;
  for (int i = 0; i < 65; i++) many += "10.0." + std::to_string(i) + ".0/24 ";
  EXPECT_FALSE(parseNetworkList(many, out, err));
  EXPECT_NE(err.find("more than 64 networks"), std::string::npos) << err;
}

TEST(UnitClientSettings, ParseAllowedIPs) {
  Config v4;
  v4.Network = "10.8.0.1/24";
  Config v6 = v4;
  v6.Network6 = "fd4c:2b1a:93e0::/64";
  Config inside = v4;
  inside.Network = "192.168.5.0/24";
  struct Case {
    const char* Name;
    const Config& Server;
    const char* In;
    bool OK;
    const char* Want;
  } cases[] = {
      {"all is the default", v6, "all", true, ""},
      {"all, any case", v6, " ALL ", true, ""},
      {"everything in another order stays as given", v4, "::/0 0.0.0.0/0", true, "::/0, 0.0.0.0/0"},
      {"the default written out", v4, "0.0.0.0/0,::/0", true, ""},
      {"vpn-only, IPv4", v4, "vpn-only", true, "10.8.0.0/24"},
      {"vpn-only, both", v6, "vpn-only", true, "10.8.0.0/24, fd4c:2b1a:93e0::/64"},
      {"private, IPv4", v4, "private", true, "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"},
      {"private, both", v6, "private", true,
       "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7"},
      {"private, a tunnel in 192.168", inside, "Private", true,
       "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"},
      {"a list", v4, "10.8.0.0/24, 192.168.1.0/24", true, "10.8.0.0/24, 192.168.1.0/24"},
      {"not a preset", v4, "vpn", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged", err;
    bool ok = parseAllowedIPs(c.In, c.Server, out, err);
    EXPECT_EQ(ok, c.OK) << c.Name;
    if (!ok) {
      EXPECT_NE(err.find(std::string("Invalid allowed IPs \"") + c.In + "\""), std::string::npos)
          << c.Name << ": " << err;
      continue;
    }
    EXPECT_EQ(out, c.Want) << c.Name;
  }
}

TEST(UnitClientSettings, ParseClientDNS) {
  struct Case {
    const char* In;
    const char* Want;  // empty: refused
    const char* Err;
  } cases[] = {
      {"1.1.1.1", "1.1.1.1", ""},
      {"1.1.1.1,8.8.8.8", "1.1.1.1, 8.8.8.8", ""},
      {"9.9.9.9 2620:FE::FE", "9.9.9.9, 2620:fe::fe", ""},
      {"10.8.0.1, fd00:0::1", "10.8.0.1, fd00::1", ""},
      {"dns.example", "", "\"dns.example\" is not an IPv4 or IPv6 address"},
      {"1.1.1.1/32", "", "is not an IPv4 or IPv6 address"},
      {"1.1.1", "", "is not"},
      {"1.1.1.1;x", "", "is not"},
      {"1.1.1.1, 1.1.1.1", "", "1.1.1.1 is listed twice"},
      {"fd00::1, FD00::1", "", "fd00::1 is listed twice"},
      {"", "", "Invalid DNS \"\": expected"},
      {"1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5 1.1.1.6 1.1.1.7 1.1.1.8 1.1.1.9", "",
       "more than 8 servers"},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged", err;
    bool ok = parseClientDNS(c.In, out, err);
    EXPECT_EQ(ok, *c.Want != '\0') << c.In;
    if (ok) {
      EXPECT_EQ(out, c.Want) << c.In;
    } else {
      EXPECT_EQ(out, "unchanged") << c.In;
      EXPECT_NE(err.find(c.Err), std::string::npos) << c.In << ": " << err;
    }
  }
}

TEST(UnitClientSettings, ParseKeepalive) {
  struct Case {
    const char* In;
    bool OK;
    int64_t Want;
  } cases[] = {
      {"25", true, 25},   {"0", true, 0},      {"65535", true, 65535}, {" 15 ", true, 15},
      {"65536", false, 0}, {"-1", false, 0},   {"1.5", false, 0},      {"", false, 0},
      {"off", false, 0},  {"25s", false, 0},   {"000025", false, 0},   {"+5", false, 0},
  };
  for (const Case& c : cases) {
    int64_t out = -7;
    std::string err;
    EXPECT_EQ(parseKeepalive(c.In, out, err), c.OK) << c.In;
    EXPECT_EQ(out, c.OK ? c.Want : -7) << c.In;
    if (!c.OK) {
      EXPECT_EQ(err.rfind(std::string("Invalid keepalive \"") + c.In + "\"", 0), 0u) << err;
    }
  }
  EXPECT_TRUE(storedKeepaliveValid(0));
  EXPECT_FALSE(storedKeepaliveValid(-1));
  EXPECT_FALSE(storedKeepaliveValid(65536));
}

}  // namespace
