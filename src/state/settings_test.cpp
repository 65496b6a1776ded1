#include "state/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/console.h"
#include "base/text.h"
#include "test_support.h"

namespace {

// Values the implementation takes, and that differ from each other where they must.
Config goodObfuscation() {
  Config c;
  c.Jc = "4";
  c.Jmin = "40";
  c.Jmax = "70";
  c.S1 = "15";
  c.S2 = "92";
  c.H1 = "1111";
  c.H2 = "2222";
  c.H3 = "3333";
  c.H4 = "4444";
  return c;
}

}  // namespace

TEST(Settings, FieldForms) {
  enum Field { kIface, kNetwork, kPort, kPublicIP, kDNS, kMTU, kStoredNetwork };
  const char* fieldNames[] = {"Interface", "Network", "Port", "PublicIP", "DNS", "MTU", "Network"};
  const std::function<void(const std::string&)> checks[] = {
      checkInterface, checkNetwork, checkPort, checkPublicIP, checkDNS,
      [](const std::string& v) { checkMTU(v); }, checkStoredNetwork,
  };
  struct Case {
    Field F;
    std::string Value;
    bool Ok;
  } cases[] = {
      {kIface, "awg0", true},
      {kIface, "a", true},
      {kIface, "wg_1-X", true},
      {kIface, "abcdefghijklmno", true},
      {kIface, "abcdefghijklmnop", false},
      {kIface, "a/b", false},
      {kIface, "a b", false},
      {kIface, "a\"b", false},
      {kIface, "a\nb", false},
      {kIface, "..", false},
      {kIface, "wg.0", false},
      {kIface, "\xc3\xa4wg", false},
      {kIface, "all", false},
      {kIface, "interfaces", false},
      {kIface, "-h", false},
      {kIface, "--help", false},
      {kIface, "wg-", true},
      {kIface, "allx", true},
      {kNetwork, "10.0.0.0/24", true},
      {kNetwork, "10.8.0.0/16", true},
      {kNetwork, "10.0.0.4/30", true},
      {kNetwork, "10.0.0.0/15", false},
      {kNetwork, "10.0.0.0/8", false},
      {kNetwork, "10.0.0.0/31", false},
      {kNetwork, "10.0.0.0/32", false},
      {kNetwork, "192.168.1.0", false},
      {kStoredNetwork, "10.0.0.0/24", true},
      {kStoredNetwork, "192.168.1.0", true},
      {kStoredNetwork, "0.0.0.0/0", true},
      {kStoredNetwork, "10.0.0.0/8", true},
      {kStoredNetwork, "255.255.255.255/32", true},
      {kStoredNetwork, "10.0.0.0/33", false},
      {kStoredNetwork, "10.0.0/8", false},
      {kNetwork, "10.0.0/24", false},
      {kNetwork, "10.0.0.0.0", false},
      {kNetwork, "10.0.0.256/24", false},
      {kNetwork, "10.0.0.0/33", false},
      {kNetwork, "10.0.0.0/", false},
      {kNetwork, "10.0.0.0/24/8", false},
      {kNetwork, "10.0.0.0/24\n", false},
      {kNetwork, "10..0.0", false},
      {kNetwork, "1.2.3.-4", false},
      {kNetwork, "a.b.c.d", false},
      {kPort, "1", true},
      {kPort, "51820", true},
      {kPort, "65535", true},
      {kPort, "0", false},
      {kPort, "65536", false},
      {kPort, "-1", false},
      {kPort, "+80", false},
      {kPort, "0x50", false},
      {kPort, "80a", false},
      {kPort, "5 1", false},
      {kPort, "99999999999999999999999", false},
      {kPort, "99999", false},
      {kPublicIP, "203.0.113.7", true},
      {kPublicIP, "2001:db8::1", true},
      {kPublicIP, "::ffff:203.0.113.7", true},
      {kPublicIP, "vpn.example.com", true},
      {kPublicIP, "my-host", true},
      {kPublicIP, "a b", false},
      {kPublicIP, "x/y", false},
      {kPublicIP, "host_name", false},
      {kPublicIP, "h;reboot", false},
      {kPublicIP, "1.2.3.4\n", false},
      {kPublicIP, "[2001:db8::1]", false},
      {kDNS, "1.1.1.1", true},
      {kDNS, "1.1.1.1,8.8.8.8", true},
      {kDNS, "1.1.1.1, 8.8.8.8", true},
      {kDNS, "dns.example.org", false},
      {kDNS, "not-an-ip", false},
      {kDNS, "1.1.1.1, corp.example", true},
      {kDNS, "2606:4700::1111, 1.0.0.1", true},
      {kDNS, "1.1.1.1,,8.8.8.8", false},
      {kDNS, "1.1.1.1,", false},
      {kDNS, "1.1.1.1,  8.8.8.8", false},
      {kDNS, "1.1.1.1 ,8.8.8.8", false},
      {kDNS, "1.1.1.1;8.8.8.8", false},
      {kDNS, "1.1.1.1\n8.8.8.8", false},
      {kDNS, "dns_server", false},
      {kMTU, "1420", true},
      {kMTU, " 1400 ", true},
      {kMTU, "abc", false},
      {kMTU, "14x0", false},
      {kMTU, "", false},
      {kMTU, "99999999999999999999", false},
      {kMTU, "576", true},
      {kMTU, "9000", true},
      {kMTU, "575", false},
      {kMTU, "9001", false},
      {kMTU, "-9223372036854775808", false},
      // Past a NUL the tools downstream read nothing: the checked text must be the whole one.
      {kIface, std::string("awg0\0", 5), false},
      {kNetwork, std::string("10.0.0.0/24\0 x", 14), false},
      {kPort, std::string("51820\0", 6), false},
      {kPublicIP, std::string("203.0.113.7\0", 12), false},
      {kPublicIP, std::string("2001:db8::1\0; id", 17), false},
      {kPublicIP, "vpn.example.com\x1b[2J", false},
      {kDNS, std::string("1.1.1.1\0; $(id)", 15), false},
      {kDNS, std::string("1.1.1.1, 8.8.8.8\0", 17), false},
      {kDNS, "1.1.1.1\x7f", false},
      {kDNS, "1.1.1.1\t", false},
      {kMTU, std::string("1400\0", 5), false},
      {kMTU, "\t1400", false},
      {kMTU, "1400\x01", false},
  };
  for (const Case& c : cases) {
    std::string label = std::string(fieldNames[c.F]) + " " + quote(c.Value);
    std::string msg = dieMessage([&] { checks[c.F](c.Value); });
    if (c.Ok) {
      EXPECT_EQ(msg, kNoDie) << label;
      continue;
    }
    EXPECT_TRUE(hasPrefix(msg, std::string("Invalid ") + fieldNames[c.F])) << label << ": " << msg;
    EXPECT_TRUE(std::none_of(msg.begin(), msg.end(),
                             [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
        << label << ": " << quote(msg);
  }
}

TEST(Settings, MTUValueAndMessage) {
  EXPECT_EQ(checkMTU(" 1400 "), 1400);
  EXPECT_EQ(dieMessage([] { checkMTU("abc"); }),
            "Invalid MTU \"abc\": expected a number from 576 to 9000");
}

namespace {

// Values set over a base configuration, and the field checkObfuscation's message names.
struct ObfuscationCase {
  std::vector<std::pair<std::string Config::*, std::string>> Set;
  std::string Refused;  // the field the message names; empty means accepted
};

void expectObfuscationCases(const Config& base, const std::vector<ObfuscationCase>& cases) {
  for (const ObfuscationCase& c : cases) {
    Config cfg = base;
    std::string label;
    for (const auto& [member, value] : c.Set) {
      cfg.*member = value;
      label += value + " ";
    }
    std::string msg = dieMessage([&] { checkObfuscation(cfg); });
    if (c.Refused.empty()) {
      EXPECT_EQ(msg, kNoDie) << label;
    } else {
      EXPECT_TRUE(hasPrefix(msg, "Invalid " + c.Refused + " ")) << label << ": " << msg;
    }
  }
}

}  // namespace

// What the interface's implementation refuses, or silently reads as something else, must
// be refused when it is typed: once written, the service could never start.
TEST(Settings, ObfuscationRules) {
  expectObfuscationCases(goodObfuscation(), {
      {{}, ""},
      {{{&Config::Jc, "0"}, {&Config::Jmin, "0"}, {&Config::Jmax, "0"}}, ""},
      {{{&Config::Jc, "65535"}}, ""},
      {{{&Config::Jc, "65536"}}, "Jc"},
      {{{&Config::Jc, "-1"}}, "Jc"},
      {{{&Config::Jc, "4x"}}, "Jc"},
      {{{&Config::Jc, ""}}, "Jc"},
      {{{&Config::Jmin, "71"}}, "Jmax"},
      {{{&Config::Jmin, "70"}}, ""},  // equal: raised by one when junk is sent
      {{{&Config::Jmin, "65534"}, {&Config::Jmax, "65534"}}, "Jmax"},
      {{{&Config::Jc, "0"}, {&Config::Jmin, "65534"}, {&Config::Jmax, "65534"}}, ""},
      {{{&Config::Jmax, "65534"}}, ""},
      {{{&Config::Jmax, "65535"}}, "Jmax"},
      {{{&Config::Jmin, "65536"}}, "Jmin"},
      {{{&Config::S1, "65386"}}, ""},
      {{{&Config::S1, "65387"}}, "S1"},
      {{{&Config::S2, "65442"}}, ""},
      {{{&Config::S2, "65443"}}, "S2"},
      {{{&Config::S1, "15"}, {&Config::S2, "71"}}, "S2"},
      {{{&Config::S1, "0"}, {&Config::S2, "56"}}, "S2"},
      {{{&Config::S1, "0"}, {&Config::S2, "55"}}, ""},
      {{{&Config::H1, "5"}}, ""},
      {{{&Config::H4, "4294967295"}}, ""},
      {{{&Config::H4, "4294967296"}}, "H4"},
      {{{&Config::H1, "4"}}, "H1"},
      {{{&Config::H2, "1"}}, "H2"},
      {{{&Config::H3, "0"}}, "H3"},
      {{{&Config::H2, "1111"}}, "H2"},
      {{{&Config::H4, "2222"}}, "H4"},
      {{{&Config::H4, "01111"}}, "H4"},  // the same number, written differently
      {{{&Config::H1, "+1111"}}, "H1"},
      {{{&Config::Jc, std::string("4\0", 2)}}, "Jc"},
      {{{&Config::H3, std::string("3333\0 9", 7)}}, "H3"},
  });
}

// Each answer is checked against the answers before it only, so a prompt can check it at once.
TEST(Settings, ObfuscationFieldChecksOnlyEarlierFields) {
  Config c = goodObfuscation();
  c.Jmax = "";
  c.H2 = "";
  EXPECT_EQ(dieMessage([&] { checkObfuscationField("Jmin", c); }), kNoDie);
  EXPECT_EQ(dieMessage([&] { checkObfuscationField("H1", c); }), kNoDie);
  c.Jmax = "10";
  EXPECT_EQ(dieMessage([&] { checkObfuscationField("Jmax", c); }),
            "Invalid Jmax \"10\": must not be below Jmin (40)");
  c.S2 = "71";
  EXPECT_EQ(dieMessage([&] { checkObfuscationField("S2", c); }),
            "Invalid S2 \"71\": must not be S1 + 56 (71)");
  c.H2 = "1111";
  EXPECT_EQ(dieMessage([&] { checkObfuscationField("H2", c); }),
            "Invalid H2 \"1111\": must differ from H1");
}

// What an earlier version stored, checkMTU's range or not, is what the interface runs with
// next: such a value gives the nearest usable MTU, and says so once.
TEST(Settings, StoredMTU) {
  struct Case {
    std::string Stored, Used;
    bool Warns;
  } cases[] = {
      {"1420", "1420", false}, {"", "1420", false},       {" 1380 ", "1380", false},
      {"576", "576", false},   {"9000", "9000", false},   {"500", "576", true},
      {"60", "576", true},     {"-1", "576", true},       {"9001", "9000", true},
      {"65535", "9000", true}, {"jumbo", "1420", true},   {"14x0", "1420", true},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.MTU = c.Stored;
    for (int pass = 0; pass < 2; pass++) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(storedMTU(cfg), c.Used) << quote(c.Stored) << " pass " << pass;
      std::string err = testing::internal::GetCapturedStderr();
      std::string want = c.Warns && pass == 0
                             ? "WARN: SERVER_MTU " + quote(c.Stored) +
                                   " of awg_config is not a number from 576 to 9000: using " +
                                   c.Used + " until server-set --mtu sets another\n"
                             : "";
      EXPECT_EQ(err, want) << quote(c.Stored) << " pass " << pass;
    }
  }
}

namespace {

// A 2.0 server as init-server stores it.
Config goodV2() {
  Config c;
  c.Version = "2";
  c.MTU = "1420";
  c.Jc = "4";
  c.Jmin = "40";
  c.Jmax = "70";
  c.S1 = "15";
  c.S2 = "71";  // S1 + 56: only 1.0 refuses it
  c.S3 = "20";
  c.S4 = "12";
  c.H1 = "100000-199999";
  c.H2 = "200000-299999";
  c.H3 = "5-99999";
  c.H4 = "300000-300000";
  c.I1 = "<b 0x01020304><r 16>";
  c.Signature = "custom";
  return c;
}

}  // namespace

// The stored text of each 2.0 field is read by the one check of obfuscation.h, which names the
// field; a junk field of "0" is no junk, as a 1.0 server's was.
TEST(Settings, ObfuscationV2Table) {
  expectObfuscationCases(goodV2(), {
      {{}, ""},
      {{{&Config::Jc, "0"}, {&Config::Jmin, "0"}, {&Config::Jmax, "0"}}, ""},
      {{{&Config::Jc, ""}, {&Config::Jmin, ""}, {&Config::Jmax, ""}}, ""},
      {{{&Config::Jmin, "0"}}, "Jmin"},  // junk of 0 bytes stops the handshake
      {{{&Config::Jmin, "70"}}, ""},     // inclusive in 2.0
      {{{&Config::Jmin, "71"}}, "Jmax"},
      {{{&Config::S3, "65444"}}, "S3"},
      {{{&Config::S4, "845"}}, "S4"},  // 1420 - 845 < 576
      {{{&Config::S4, "844"}}, ""},
      {{{&Config::H2, "199999-299999"}}, "H2"},  // a shared end overlaps
      {{{&Config::H3, "1-99999"}}, "H3"},        // WireGuard's own types
      {{{&Config::H4, "300000-200000"}}, "H4"},
      {{{&Config::H1, "100-200-300"}}, "H1"},
      {{{&Config::I1, "<r -1>"}}, "I1"},
      {{{&Config::I2, "<b 0xabc>"}}, "I2"},
      {{{&Config::I5, "<r 0>"}}, "I5"},
      {{{&Config::Version, "1"}}, "S3"},  // 1.0 has no S3
      {{{&Config::Version, "3"}}, "AWG_VERSION"},
  });
}

TEST(Settings, ConfigVersion) {
  const std::pair<std::string, int> cases[] = {{"", 1}, {"1", 1}, {"2", 2}};
  for (const auto& [text, want] : cases) {
    Config c;
    c.Version = text;
    EXPECT_EQ(configVersion(c), want) << text;
  }
  for (const char* text : {"2.0", " 2", "0", "v2"}) {
    Config c;
    c.Version = text;
    EXPECT_EQ(dieMessage([&] { configVersion(c); }),
              "Invalid AWG_VERSION " + quote(text) + ": expected 1 or 2");
  }
}

// The record stored and read back is the same record, and a 1.0 record leaves no 2.0 field.
TEST(Settings, StoreThenReadObfuscation) {
  ObfuscationSet v2 = configObfuscation(goodV2());
  Config c;
  c.MTU = "1420";
  storeObfuscation(c, v2);
  EXPECT_EQ(c.Version, "2");
  EXPECT_EQ(c.H1, "100000-199999");
  EXPECT_EQ(c.H4, "300000");
  EXPECT_EQ(configObfuscation(c), v2);

  Config one = goodObfuscation();
  ObfuscationSet v1 = configObfuscation(one);
  storeObfuscation(c, v1);
  c.Signature = "quic";
  storeObfuscation(c, v1);
  for (const std::string& v : {c.Version, c.S3, c.S4, c.I1, c.Signature}) EXPECT_EQ(v, "");
  EXPECT_EQ(c.H1, "1111");
  EXPECT_EQ(configObfuscation(c), v1);
}

// The MTU every file carries: lowered by S4 for 2.0 only.
TEST(Settings, WrittenMTU) {
  Config v2 = goodV2();
  Config v1 = goodObfuscation();
  const struct {
    const Config* C;
    std::string MTU, Want;
  } cases[] = {{&v2, "1420", "1408"}, {&v2, "1380", "1368"}, {&v1, "1420", "1420"},
               {&v1, "", ""}};
  for (const auto& k : cases) EXPECT_EQ(writtenMTU(*k.C, k.MTU), k.Want) << k.MTU;
}

TEST(Settings, ApplySignature) {
  const struct {
    std::string Choice, Name;
    bool I1Set;
  } cases[] = {{"quic", "quic", true},   {"dns", "dns", true},    {"stun", "stun", true},
               {"none", "none", false},  {" stun ", "stun", true},
               {"custom:<b 0xc0ff><r 8>", "custom", true}};
  for (const auto& k : cases) {
    Config c = goodV2();
    applySignature(c, k.Choice);
    EXPECT_EQ(c.Signature, k.Name) << k.Choice;
    EXPECT_EQ(!c.I1.empty(), k.I1Set) << k.Choice;
    EXPECT_EQ(dieMessage([&] { checkObfuscation(c); }), kNoDie) << k.Choice;
  }
  Config c = goodV2();
  EXPECT_TRUE(hasPrefix(dieMessage([&] { applySignature(c, "custom:<x 1>"); }),
                        "Invalid signature \"custom:<x 1>\": "));
  EXPECT_EQ(c.I1, goodV2().I1);  // a refused choice changes nothing
}

TEST(Settings, IsolateSwitch) {
  struct Case {
    std::string Value, Want;  // Want "!" for a refusal
  } cases[] = {
      {"on", "1"},  {"ON", "1"}, {" yes ", "1"}, {"y", "1"},   {"off", ""}, {"No", ""},
      {"n", ""},    {"", "!"},   {"1", "!"},     {"true", "!"}, {"on\n", "!"}, {"o n", "!"},
      {"on\x01", "!"},
  };
  for (const Case& c : cases) {
    std::string got;
    std::string msg = dieMessage([&] { got = checkIsolate(c.Value); });
    if (c.Want == "!") {
      EXPECT_EQ(msg.rfind("Invalid Isolate ", 0), 0u) << c.Value << ": " << msg;
    } else {
      EXPECT_EQ(msg, kNoDie) << c.Value;
      EXPECT_EQ(got, c.Want) << c.Value;
    }
  }
}
