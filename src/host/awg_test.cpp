#include "host/awg.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/console.h"
#include "base/files.h"
#include "base/text.h"
#include "test_support.h"

namespace {

std::string fixture(const std::string& name) {
  std::string path = joinPath(joinPath(dirName(__FILE__), "testdata"), name);
  std::string data;
  std::string err = readFile(path, data);
  EXPECT_EQ(err, "") << path;
  return data;
}

Config sampleConfig() {
  Config c;
  c.Network = "10.8.0.0/24";
  c.Interface = "awg0";
  c.Port = "51820";
  c.ServerPriv = "cHJpdmF0ZS1rZXktZm9yLXRlc3RzLW9ubHktMDAwMDA=";
  c.ServerPub = "c2VydmVyLXB1YmxpYy1rZXktMDAwMDAwMDAwMDAwMDA=";
  c.Jc = "4";
  c.Jmin = "40";
  c.Jmax = "70";
  c.S1 = "52";
  c.S2 = "61";
  c.H1 = "1111111111";
  c.H2 = "2222222222";
  c.H3 = "3333333333";
  c.H4 = "4444444444";
  return c;
}

}  // namespace

TEST(UnitAwg, HeaderMatchesFixture) {
  Config c = sampleConfig();
  EXPECT_EQ(awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, "1420"),
            fixture("awg_header.conf"));
}

TEST(UnitAwg, JunkLineOnlyForNonZero) {
  struct Case {
    const char *Key, *Value, *Want;
  } cases[] = {
      {"Jc", "4", "Jc = 4\n"},   {"Jc", "0", ""},         {"Jmin", "0", ""},
      {"Jmax", "0", ""},         {"Jmin", "1", "Jmin = 1\n"}, {"Jmax", "65535", "Jmax = 65535\n"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(junkLine(k.Key, k.Value), k.Want) << k.Key << " " << k.Value;
}

TEST(UnitAwg, HeaderOfServerWithoutJunk) {
  Config c = sampleConfig();
  c.Jc = c.Jmin = c.Jmax = "0";
  std::string text = awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, "1420");
  EXPECT_NE(text.find("SaveConfig = false\n\nS1 = 52\n"), std::string::npos) << text;
}

// Networks larger than a /24 let the kernel's route for the Address line stand for every peer;
// a /24 or smaller keeps the header it always had.
TEST(UnitAwg, RouteTableOffOnlyBeyondA24) {
  const struct {
    std::string Network;
    bool Off;
  } cases[] = {{"10.8.0.0/24", false}, {"10.8.0.0/28", false}, {"10.8.0.0/30", false},
               {"10.8.0.0/23", true},  {"10.8.0.0/16", true},  {"10.8.0", false}};
  for (const auto& k : cases) {
    Config c = sampleConfig();
    c.Network = k.Network;
    std::string text = awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, "1420");
    EXPECT_EQ(text.find("SaveConfig = false\nTable = off\n\n") != std::string::npos, k.Off) << k.Network;
    EXPECT_EQ(text.find("Table") != std::string::npos, k.Off) << k.Network;
  }
}

TEST(UnitAwg, PeerBlockMatchesFixture) {
  EXPECT_EQ(peerBlock("my_phone", "cHVibGljLWtleS1mb3ItdGVzdHMtb25seS0wMDAwMDA=",
                      "cHNrLWZvci10ZXN0cy1vbmx5LTAwMDAwMDAwMDAwMDA=", "10.8.0.2"),
            fixture("awg_peer.conf"));
}

TEST(UnitAwg, RulesetMatchesFixture) {
  std::string text = nftRulesText("awg0", "eth0", 1380);
  EXPECT_EQ(text, fixture("awg_rules.nft"));
  std::vector<std::string> lines = split(text, '\n');
  ASSERT_EQ(lines.size(), 24u);  // 23 lines and the empty rest after the last line feed
  EXPECT_NE(lines[8].find("WG\xE2\x86\x92" "external"), std::string::npos);
}

TEST(UnitAwg, RulesetWithoutDefaultRouteQuotesEmptyName) {
  std::vector<std::string> lines = split(nftRulesText("wg1", "", 1240), '\n');
  ASSERT_GE(lines.size(), 23u);
  EXPECT_EQ(lines[0], "table inet awg_wg1 {");
  EXPECT_EQ(lines[11], "        iif \"wg1\" oif \"\" masquerade");
  EXPECT_EQ(lines[18], "        iif \"wg1\" tcp flags syn / syn,rst tcp option maxseg size set 1240");
  EXPECT_EQ(lines[20], "        iif \"wg1\" oif \"\" ip ttl set 64");
}

TEST(UnitAwg, ServerIP) {
  struct Case {
    std::string Network, Want;
  } cases[] = {
      {"10.8.0.0/24", "10.8.0.1"},
      {"10.8.0.0", "10.8.0.1"},
      {"10.9.5.77/16", "10.9.5.1"},
      {"10.0.0.0/24", "10.0.0.1"},
      {"a.b.c.d/8/9", "a.b.c.1"},
      {"10.0.0.0/30", "10.0.0.1"},
      {"10.0.0.4/30", "10.0.0.5"},
      {"10.0.0.128/25", "10.0.0.129"},
      {"10.8.0.0/16", "10.8.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverIP(c.Network), c.Want) << c.Network;
}

TEST(UnitAwg, ServerIPRefusesOtherShapes) {
  for (std::string network : {"10.8.0/24", "10.8.0.0.0/24", "", "/24", "10.8.0.0./24"}) {
    EXPECT_EQ(dieMessage([&] { serverIP(network); }), "Invalid network: " + network)
        << network;
  }
  webMode = true;
  EXPECT_THROW(serverIP("10.8.0/24"), dieError);
  webMode = false;
}

TEST(UnitAwg, NetworkBase) {
  EXPECT_EQ(networkBase("10.8.0.0/24"), "10.8.0.0");
  EXPECT_EQ(networkBase("10.8.0.0"), "10.8.0.0");
  EXPECT_EQ(networkBase("10.8.0.0/24/7"), "10.8.0.0");
}

TEST(UnitAwg, Paths) {
  EXPECT_EQ(awgConfPath("awg0"), "/etc/amnezia/amneziawg/awg0.conf");
  EXPECT_EQ(nftRulesPath("awg0"), "/etc/amnezia/amneziawg/awg0-rules.nft");
}

TEST(UnitAwg, ConfTextKeepsActiveClientsInOrder) {
  Config c = sampleConfig();
  std::vector<Client> clients = {
      {1, "one", "10.8.0.2", "pub1", "priv1", "psk1", "ACTIVE", 0, "note"},
      {2, "two", "10.8.0.3", "pub2", "priv2", "psk2", "DISABLED", 0, ""},
      {3, "three", "10.8.0.4", "pub3", "priv3", "psk3", "ACTIVE", 0, ""},
      {4, "four", "10.8.0.5", "pub4", "priv4", "psk4", "active", 0, ""},
  };
  std::string want = awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, "1420") +
                     peerBlock("one", "pub1", "psk1", "10.8.0.2") +
                     peerBlock("three", "pub3", "psk3", "10.8.0.4");
  EXPECT_EQ(confText(c, "10.8.0.1", "1420", clients), want);
  EXPECT_EQ(want.find("note"), std::string::npos);
}

TEST(UnitAwg, ConfTextOfEmptyRegistryIsHeader) {
  Config c = sampleConfig();
  std::string text = confText(c, "10.8.0.1", c.mtuOr("1420"), {});
  EXPECT_EQ(text, fixture("awg_header.conf"));
  EXPECT_TRUE(text.ends_with("\nPostDown = nft delete table inet awg_%i 2>/dev/null || true\n"));
}

// A stored MTU an earlier version let through no longer stops a rebuild half-way: the
// interface file gets the MTU the ruleset is written for.
TEST(UnitAwg, RebuildRunsOnTheUsableMTU) {
  struct Case {
    std::string Stored, Used;
  } cases[] = {{"1380", "1380"}, {"", "1420"}, {"499", "576"}, {"9216", "9000"}, {"x", "1420"}};
  for (const Case& k : cases) {
    Config c = sampleConfig();
    c.MTU = k.Stored;
    testing::internal::CaptureStderr();
    std::string text, msg = dieMessage([&] { text = rebuiltConfText(c, {}); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(msg, kNoDie) << k.Stored;
    EXPECT_EQ(text, awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, k.Used)) << k.Stored;
  }
}

TEST(UnitAwg, LineBreakInPortRefusedBeforeWriting) {
  Config c = sampleConfig();
  c.Port = "51820\nPostUp = touch /tmp/owned";
  EXPECT_EQ(dieMessage([&] { awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, "1420"); }),
            "Invalid listen port: the value must be a single line");
  // The rebuild stops at its checks, before it looks at or writes any file.
  EXPECT_EQ(dieMessage([&] { rebuiltConfText(c, {}); }),
            "Invalid SERVER_PUBLIC_PORT: the value must be a single line");
}

TEST(UnitAwg, ConfigValuesNameTheField) {
  struct Case {
    std::string Field;
    std::string Config::*Member;
  } cases[] = {
      {"SERVER_NETWORK", &Config::Network}, {"SERVER_PUBLIC_PORT", &Config::Port},
      {"SERVER_PRIVATE_KEY", &Config::ServerPriv}, {"SERVER_MTU", &Config::MTU},
      {"AWG_JC", &Config::Jc}, {"AWG_JMIN", &Config::Jmin}, {"AWG_JMAX", &Config::Jmax},
      {"AWG_S1", &Config::S1}, {"AWG_S2", &Config::S2}, {"AWG_H1", &Config::H1},
      {"AWG_H2", &Config::H2}, {"AWG_H3", &Config::H3}, {"AWG_H4", &Config::H4},
  };
  EXPECT_EQ(dieMessage([] { requireConfigValues(sampleConfig()); }), kNoDie);
  for (const Case& k : cases) {
    for (const char* brk : {"\n", "\r"}) {
      Config c = sampleConfig();
      c.*k.Member += brk;
      c.*k.Member += "x";
      EXPECT_EQ(dieMessage([&] { requireConfigValues(c); }),
                "Invalid " + k.Field + ": the value must be a single line")
          << k.Field;
    }
  }
}

TEST(UnitAwg, PeerValuesMustBeSingleLine) {
  struct Case {
    std::string Name, Pub, Psk, IP, Field;
  } cases[] = {
      {"a\nb", "p", "k", "10.8.0.2", "client name"},
      {"a", "p\r", "k", "10.8.0.2", "public key"},
      {"a", "p", "k\nAllowedIPs = 0.0.0.0/0", "10.8.0.2", "preshared key"},
      {"a", "p", "k", "10.8.0.2\n", "client address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dieMessage([&] { peerBlock(c.Name, c.Pub, c.Psk, c.IP); }),
              "Invalid " + c.Field + ": the value must be a single line")
        << c.Field;
  }
}

TEST(UnitAwg, InterfaceNames) {
  for (std::string ok : {"awg0", "wg-1.x", "a_b", "x..y"}) {
    EXPECT_EQ(dieMessage([&] { requireIfaceName("SERVER_INTERFACE", ok); }), kNoDie) << ok;
  }
  const std::string bad[] = {"", ".", "..", "a/b", "../etc", "a\"b", "a b", "a\tb",
                             std::string("a\x01", 2), "a\nb", "a\x7f", "all",
                             "interfaces", "-h", "--help"};
  for (const std::string& name : bad) {
    std::string msg = dieMessage([&] { requireIfaceName("SERVER_INTERFACE", name); });
    EXPECT_TRUE(hasPrefix(msg, "Invalid SERVER_INTERFACE " + quote(name) + ":")) << msg;
  }
  EXPECT_NE(dieMessage([] { awgConfPath("../x"); }), kNoDie);
  EXPECT_NE(dieMessage([] { nftRulesText("a\"b", "eth0", 1380); }), kNoDie);
  EXPECT_NE(dieMessage([] { nftRulesText("awg0", "eth0\n", 1380); }), kNoDie);
}

// A stand-in awg on PATH: "show" logs its arguments and exits with showStatus, "set" logs
// its arguments, copies what it reads as the preshared key (its standard input for
// /dev/stdin) and exits with setStatus, saying "awg: set failed" on stderr when that is not
// 0. TMPDIR points at an empty directory, to see that no key file is made anywhere.
struct FakeAwg {
  TempDir Bin, Tmp, Seen;
  ScopedEnv Path, TmpDir;
  FakeAwg(int showStatus, int setStatus) : Path("PATH", ""), TmpDir("TMPDIR", "") {
    writeExecutable(joinPath(Bin.Path, "awg"),
                    "#!/bin/sh\n"
                    "case \"$1\" in\n"
                    "show)\n"
                    "  echo \"$@\" >> " + Seen.Path + "/shows\n"
                    "  exit " + std::to_string(showStatus) + " ;;\n"
                    "set)\n"
                    "  echo \"$@\" >> " + Seen.Path + "/args\n"
                    "  if [ \"$5\" = preshared-key ]; then cat \"$6\" > " + Seen.Path + "/psk; fi\n"
                    "  [ " + std::to_string(setStatus) + " = 0 ] || echo 'awg: set failed' >&2\n"
                    "  exit " + std::to_string(setStatus) + " ;;\n"
                    "esac\n"
                    "exit 2\n");
    setenv("PATH", (Bin.Path + ":/usr/bin:/bin").c_str(), 1);
    setenv("TMPDIR", Tmp.Path.c_str(), 1);
  }
  std::string seen(const std::string& name) { return slurp(joinPath(Seen.Path, name)); }
};

// awgPeerAdd with the stderr it wrote, and its die message or kNoDie.
std::pair<std::string, std::string> peerAdd(const std::string& iface) {
  testing::internal::CaptureStderr();
  std::string msg = dieMessage([&] { awgPeerAdd(iface, "PUB=", "PSK=", "10.8.0.7"); });
  return {testing::internal::GetCapturedStderr(), msg};
}

TEST(UnitAwg, PeerAddHandsTheKeyOverStandardInput) {
  FakeAwg awg(0, 0);
  EXPECT_EQ(dieMessage([] { awgPeerAdd("awg0", "PUB=", "PSK-no-newline=", "10.8.0.7"); }), kNoDie);
  EXPECT_EQ(awg.seen("args"), "set awg0 peer PUB= preshared-key /dev/stdin allowed-ips 10.8.0.7/32\n");
  EXPECT_EQ(awg.seen("psk"), "PSK-no-newline=");
  EXPECT_EQ(awg.seen("shows"), "") << "an interface that takes the peer is up: no awg show";
  EXPECT_TRUE(dirEntries(awg.Tmp.Path).empty());
}

TEST(UnitAwg, FailingPeerAdd) {
  FakeAwg awg(0, 1);
  auto [err, msg] = peerAdd("awg0");
  EXPECT_EQ(msg, "awg set (peer add) failed: exit status 1");
  EXPECT_EQ(err, "awg: set failed\n") << "awg's own complaint, the interface being up";
  EXPECT_EQ(awg.seen("shows"), "show awg0\n");
  EXPECT_EQ(awg.seen("psk"), "PSK=");
  EXPECT_TRUE(dirEntries(awg.Tmp.Path).empty());
}

TEST(UnitAwg, PeerAddWhileDownOnlyWarns) {
  FakeAwg awg(1, 1);  // awg set fails on a missing interface, and changes nothing
  auto [err, msg] = peerAdd("awg0");
  EXPECT_EQ(msg, kNoDie);
  EXPECT_EQ(err, "WARN: Interface awg0 is down — peer will be active on next start\n")
      << "the failed set's complaint is not shown";
  EXPECT_EQ(awg.seen("shows"), "show awg0\n");
  EXPECT_FALSE(awgIfaceUp("awg0"));
}

TEST(UnitAwg, PeerRemove) {
  {
    FakeAwg awg(0, 0);
    awgPeerRemove("awg0", "PUB=");
    EXPECT_EQ(awg.seen("args"), "set awg0 peer PUB= remove\n");
  }
  {
    FakeAwg awg(0, 3);
    EXPECT_EQ(dieMessage([] { awgPeerRemove("awg0", "PUB="); }),
              "awg set (peer remove) failed: exit status 3");
  }
  {
    FakeAwg awg(1, 0);
    EXPECT_EQ(dieMessage([] { awgPeerRemove("awg0", "PUB="); }), kNoDie);
    EXPECT_EQ(awg.seen("args"), "");
  }
}

// Only "no such interface" means down. "lo" always exists under /sys/class/net; no
// interface is called "awgmissing0".
TEST(UnitAwg, InterfaceStateFailsClosed) {
  struct Case {
    const char* Name;
    int ShowStatus;  // -1: awg is not on PATH at all
    const char* Iface;
    IfaceState::Kind Want;
  } cases[] = {
      {"awg answers up", 0, "lo", IfaceState::kUp},
      {"awg says no such device", 1, "lo", IfaceState::kDown},
      {"awg fails otherwise, interface exists", 3, "lo", IfaceState::kUnknown},
      {"awg fails otherwise, no interface", 3, "awgmissing0", IfaceState::kDown},
      {"awg missing, interface exists", -1, "lo", IfaceState::kUnknown},
      {"awg missing, no interface", -1, "awgmissing0", IfaceState::kDown},
  };
  for (const Case& c : cases) {
    FakeAwg awg(c.ShowStatus < 0 ? 0 : c.ShowStatus, 0);
    std::unique_ptr<ScopedEnv> noAwg;
    if (c.ShowStatus < 0) noAwg = std::make_unique<ScopedEnv>("PATH", "/nonexistent");
    IfaceState st = awgIfaceState(c.Iface);
    EXPECT_EQ(st.Is, c.Want) << c.Name;
    if (c.Want != IfaceState::kUnknown) continue;
    EXPECT_NE(st.Err, "") << c.Name;
    // Revocation stops before it changes anything; a live add whose set failed says it
    // cannot tell why, and nothing of awg's.
    std::string iface = c.Iface;
    std::string msg = dieMessage([&] { awgPeerRemove(iface, "PUB="); });
    EXPECT_EQ(msg, "Cannot tell whether lo is up (awg show lo: " + st.Err + ") — nothing changed")
        << c.Name;
    EXPECT_EQ(awg.seen("args"), "") << c.Name;
    if (c.ShowStatus < 0) continue;  // no awg to fail the set
    FakeAwg failing(c.ShowStatus, 1);
    auto [err, addMsg] = peerAdd(iface);
    EXPECT_EQ(addMsg, "Cannot tell whether lo is up (awg show lo: " + st.Err + ") — peer not added live")
        << c.Name;
    EXPECT_EQ(err, "") << c.Name;
  }
}

namespace {

Config sampleV2() {
  Config c = sampleConfig();
  c.Version = "2";
  c.S3 = "24";
  c.S4 = "10";
  c.H1 = "100000-199999";
  c.H2 = "200000-299999";
  c.H3 = "300000-399999";
  c.H4 = "400000-499999";
  c.I1 = "<b 0x0001><r 12>";
  c.Signature = "custom";
  return c;
}

}  // namespace

// A 2.0 interface: the MTU less S4, the 2.0 lines in the apps' order, no signature packets
// (only clients open a handshake), and no line for a junk field that is none.
TEST(UnitAwg, HeaderOfV2Server) {
  const struct {
    std::string Jc, Want;
  } cases[] = {
      {"4", "MTU = 1410\nSaveConfig = false\n\nJc = 4\nJmin = 40\nJmax = 70\nS1 = 52\nS2 = 61\n"
            "S3 = 24\nS4 = 10\nH1 = 100000-199999\nH2 = 200000-299999\nH3 = 300000-399999\n"
            "H4 = 400000-499999\n\nPostUp"},
      {"", "MTU = 1410\nSaveConfig = false\n\nJmin = 40\nJmax = 70\nS1 = 52\n"},
      {"0", "MTU = 1410\nSaveConfig = false\n\nJmin = 40\nJmax = 70\nS1 = 52\n"},
  };
  for (const auto& k : cases) {
    Config c = sampleV2();
    c.Jc = k.Jc;
    std::string text = awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, "1420");
    EXPECT_NE(text.find(k.Want), std::string::npos) << text;
    EXPECT_EQ(text.find("I1"), std::string::npos) << text;
  }
  Config bad = sampleV2();
  bad.H2 = "150000-250000";
  EXPECT_TRUE(hasPrefix(dieMessage([&] { awgConfHeader(bad, bad.ServerPriv, "10.8.0.1", bad.Port,
                                                      "1420"); }),
                        "Invalid H2 \"150000-250000\": overlaps H1"));
}

TEST(UnitAwg, TunnelIPv6AddressesBesideTheIPv4Ones) {
  struct Case {
    std::string Network6, Address, Allowed;
  } cases[] = {
      {"", "Address = 10.8.0.1/24\n", "AllowedIPs = 10.8.0.2/32\n"},
      {"fd4c:2b1a:93e0::/64", "Address = 10.8.0.1/24, fd4c:2b1a:93e0::1/64\n",
       "AllowedIPs = 10.8.0.2/32, fd4c:2b1a:93e0::2/128\n"},
      {"2001:db8:1::/112", "Address = 10.8.0.1/24, 2001:db8:1::1/112\n",
       "AllowedIPs = 10.8.0.2/32, 2001:db8:1::2/128\n"},
  };
  for (const Case& k : cases) {
    Config c = sampleConfig();
    c.Network6 = k.Network6;
    Client cl;
    cl.Name = "phone";
    cl.PublicKey = "PUB=";
    cl.PSKKey = "PSK=";
    cl.IP = "10.8.0.2";
    cl.IsEnabled = "ACTIVE";
    std::string text = confText(c, "10.8.0.1", "1420", {cl});
    EXPECT_NE(text.find("\n" + k.Address), std::string::npos) << k.Network6 << "\n" << text;
    EXPECT_NE(text.find("\n" + k.Allowed), std::string::npos) << k.Network6 << "\n" << text;
    if (k.Network6.empty()) {
      EXPECT_EQ(text, awgConfHeader(c, c.ServerPriv, "10.8.0.1", c.Port, "1420") +
                          peerBlock("phone", "PUB=", "PSK=", "10.8.0.2"));
    }
  }
}
