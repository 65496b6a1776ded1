#include "ops/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/util.h"
#include "test_support.h"

namespace {

std::string readAll(const std::string& path) {
  std::string data;
  std::string err = readFile(path, data);
  return err.empty() ? data : "<" + err + ">";
}

Config sampleConfig() {
  Config c;
  c.Network = "10.0.0.0/24";
  c.Interface = "awg0";
  c.Port = "51820";
  c.PublicIP = "203.0.113.7";
  c.ServerPriv = "srvpriv=";
  c.ServerPub = "srvpub=";
  c.DNS = "1.1.1.1, 8.8.8.8";
  c.MTU = "1380";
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

TEST(ClientSanitize, Table) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"my phone", "my_phone"},
      {"my+phone", "my_phone"},
      {"Phone-1.2_x", "Phone-1.2_x"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "___"},        // three two-byte letters
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "___"},  // three three-byte letters
      {"a\xf0\x9f\x98\x80z", "a_z"},              // one four-byte character
      {"a\xff" "b", "a_b"},                        // invalid byte
      {"\xc3", "_"},                               // sequence cut short
      {"\xc3(", "__"},                             // lead byte without continuation
      {"\xc0\xaf", "__"},                          // overlong form, two invalid bytes
      {"\xed\xa0\x80", "___"},                     // surrogate, three invalid bytes
      {"../etc/x", ".._etc_x"},
      {"a\nb\rc", "a_b_c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.In), c.Want) << "input " << quote(c.In);
}

TEST(ClientConfig, ExactText) {
  Config c = sampleConfig();
  ClientKeys k{"cpriv=", "cpub=", "cpsk="};
  const std::string want =
      "# Client: my_phone\n"
      "# ID: 12\n"
      "\n"
      "[Interface]\n"
      "PrivateKey = cpriv=\n"
      "Address = 10.0.0.13/32\n"
      "DNS = 1.1.1.1, 8.8.8.8\n"
      "MTU = 1380\n"
      "\n"
      "Jc = 4\n"
      "Jmin = 40\n"
      "Jmax = 70\n"
      "S1 = 15\n"
      "S2 = 92\n"
      "H1 = 1111\n"
      "H2 = 2222\n"
      "H3 = 3333\n"
      "H4 = 4444\n"
      "\n"
      "[Peer]\n"
      "PublicKey = srvpub=\n"
      "PresharedKey = cpsk=\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\n"
      "Endpoint = 203.0.113.7:51820\n"
      "PersistentKeepalive = 25\n";
  EXPECT_EQ(clientConfigText(c, 12, "my_phone", "10.0.0.13", k), want);

  c.PublicIP = "2001:db8::2";
  c.Port = "443";
  std::string v6 = clientConfigText(c, 12, "my_phone", "10.0.0.13", k);
  EXPECT_NE(v6.find("\nEndpoint = [2001:db8::2]:443\n"), std::string::npos) << v6;

  c.MTU = "";  // no default stands in for an empty MTU
  std::string empty = clientConfigText(c, 12, "my_phone", "10.0.0.13", k);
  EXPECT_NE(empty.find("\nMTU = \n"), std::string::npos) << empty;
}

TEST(ClientConfig, SettingsChangeTheirLinesOnly) {
  Config cfg = sampleConfig();
  Client plain;
  plain.ID = 12;
  plain.Name = "my_phone";
  plain.IP = "10.0.0.13";
  plain.PrivateKey = "cpriv=";
  plain.PublicKey = "cpub=";
  plain.PSKKey = "cpsk=";
  const std::string today = clientConfigText(cfg, 12, "my_phone", "10.0.0.13", {"cpriv=", "cpub=", "cpsk="});
  EXPECT_EQ(clientConfigText(cfg, plain), today) << "a client without settings";
  struct Case {
    const char* Name;
    std::function<void(Client&)> Set;
    std::string From, To;  // the one line that changes; To empty: the line goes
  } cases[] = {
      {"allowed IPs", [](Client& c) { c.AllowedIPs = "10.0.0.0/24, fd00::/64"; },
       "AllowedIPs = 0.0.0.0/0, ::/0\n", "AllowedIPs = 10.0.0.0/24, fd00::/64\n"},
      {"DNS", [](Client& c) { c.DNS = "9.9.9.9"; }, "DNS = 1.1.1.1, 8.8.8.8\n", "DNS = 9.9.9.9\n"},
      {"keepalive", [](Client& c) { c.Keepalive = 60; }, "PersistentKeepalive = 25\n",
       "PersistentKeepalive = 60\n"},
      {"no keepalive", [](Client& c) { c.Keepalive = 0; }, "PersistentKeepalive = 25\n", ""},
      {"the default keepalive", [](Client& c) { c.Keepalive = -1; }, "", ""},
      {"a rate is the server's alone", [](Client& c) { c.RateDown = c.RateUp = 1000000; }, "", ""},
      {"reachable is the server's alone", [](Client& c) { c.Reachable = true; }, "", ""},
  };
  for (const Case& c : cases) {
    Client cl = plain;
    c.Set(cl);
    std::string want = today;
    if (!c.From.empty()) want.replace(want.find(c.From), c.From.size(), c.To);
    EXPECT_EQ(clientConfigText(cfg, cl), want) << c.Name;
  }
}

TEST(ClientConfig, IPv6AddressOnlyWhenTheTunnelCarriesIt) {
  struct Case {
    std::string Network6, IP, Address;
  } cases[] = {
      {"", "10.0.0.13", "Address = 10.0.0.13/32\n"},
      {"fd4c:2b1a:93e0::/64", "10.0.0.13", "Address = 10.0.0.13/32, fd4c:2b1a:93e0::d/128\n"},
      {"2001:db8:1::/64", "10.0.0.254", "Address = 10.0.0.254/32, 2001:db8:1::fe/128\n"},
  };
  ClientKeys k{"cpriv=", "cpub=", "cpsk="};
  for (const Case& c : cases) {
    Config cfg = sampleConfig();
    std::string before = clientConfigText(cfg, 12, "my_phone", c.IP, k);
    cfg.Network6 = c.Network6;
    std::string text = clientConfigText(cfg, 12, "my_phone", c.IP, k);
    EXPECT_NE(text.find("\n" + c.Address), std::string::npos) << text;
    EXPECT_NE(text.find("\nAllowedIPs = 0.0.0.0/0, ::/0\n"), std::string::npos) << text;
    size_t at = before.find("\nAddress = ");
    // Only the address line differs.
    EXPECT_EQ(text.substr(0, at), before.substr(0, at));
    EXPECT_EQ(text.substr(text.find("\nDNS = ")), before.substr(before.find("\nDNS = ")));
  }
}

TEST(ClientConfig, ServerWithoutJunkGivesNoJunkLines) {
  Config c = sampleConfig();
  c.Jc = c.Jmin = "0";
  std::string text = clientConfigText(c, 12, "my_phone", "10.0.0.13", {"p=", "q=", "r="});
  EXPECT_NE(text.find("MTU = 1380\n\nJmax = 70\nS1 = 15\n"), std::string::npos) << text;
}

TEST(ClientConfig, EndpointText) {
  struct Case {
    const char *Host, *Want;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7:443"},
      {"vpn.example.com", "vpn.example.com:443"},
      {"2001:db8::2", "[2001:db8::2]:443"},
      {"::ffff:203.0.113.7", "[::ffff:203.0.113.7]:443"},
  };
  for (const Case& c : cases) EXPECT_EQ(endpointText(c.Host, "443"), c.Want) << c.Host;
}

namespace {

std::vector<Client> twoListed() {
  std::vector<Client> list(2);
  list[0].ID = 1;
  list[0].Name = "phone";
  list[0].IP = "10.0.0.2";
  list[0].IsEnabled = "ACTIVE";
  list[0].Comment = "not shown";
  list[1].ID = 12;
  list[1].Name = "laptop";
  list[1].IP = "10.0.0.13";
  list[1].IsEnabled = "DISABLED";
  return list;
}

}  // namespace

TEST(ClientList, TableLayout) {
  std::vector<Client> list = twoListed();
  EXPECT_EQ(clientTableText(clientRows(list)),
            "ID  NAME    IP         STATUS\n"
            "1   phone   10.0.0.2   ACTIVE\n"
            "12  laptop  10.0.0.13  DISABLED\n");

  // Width counts characters, not bytes.
  std::vector<Client> wide(1);
  wide[0].ID = 3;
  wide[0].Name = "\xc3\xa9t\xc3\xa9";
  wide[0].IP = "10.0.0.4";
  wide[0].IsEnabled = "ACTIVE";
  EXPECT_EQ(clientTableText(clientRows(wide)),
            "ID  NAME  IP        STATUS\n"
            "3   \xc3\xa9t\xc3\xa9   10.0.0.4  ACTIVE\n");
}

TEST(ClientList, IPv6ColumnOnlyWhenTheTunnelCarriesIt) {
  std::vector<Client> list = twoListed();
  struct Case {
    std::string Network6, Want;
  } cases[] = {
      {"",
       "ID  NAME    IP         STATUS\n"
       "1   phone   10.0.0.2   ACTIVE\n"
       "12  laptop  10.0.0.13  DISABLED\n"},
      {"fd4c:2b1a:93e0::/64",
       "ID  NAME    IP         IP6                STATUS\n"
       "1   phone   10.0.0.2   fd4c:2b1a:93e0::2  ACTIVE\n"
       "12  laptop  10.0.0.13  fd4c:2b1a:93e0::d  DISABLED\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(clientTableText(clientRows(list), c.Network6), c.Want);
}

TEST(ClientParseID, Table) {
  struct Case {
    std::vector<std::string> Args;
    int64_t Want;  // -1: dies with "Invalid ID"
  } cases[] = {
      {{"3"}, 3},
      {{"3", "extra"}, 3},
      {{"0"}, 0},
      {{"+5"}, 5},
      {{"9223372036854775807"}, 9223372036854775807LL},
      {{"-1"}, -1},
      {{"3x"}, -1},
      {{" 3"}, -1},
      {{""}, -1},
      {{"9223372036854775808"}, -1},
      {{}, -1},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.Args) args += quote(a) + " ";
    int64_t got = -2;
    std::string msg = dieMessage([&] { got = parseID(c.Args); });
    if (c.Want < 0) {
      EXPECT_EQ(msg, "Invalid ID") << "args " << args;
    } else {
      EXPECT_EQ(msg, "<no die>") << "args " << args;
      EXPECT_EQ(got, c.Want) << "args " << args;
    }
  }
}

// A stand-in awg that answers the three key commands; FAKE_AWG_FAIL names those to fail.
// With FAKE_AWG_MEET set to a directory, genkey and genpsk each wait there up to 5 s for the
// other to have started, and fail without it.
const char* kFakeAwg =
    "#!/bin/sh\n"
    "case \" $FAKE_AWG_FAIL \" in *\" $1 \"*) exit 3 ;; esac\n"
    "meet() {\n"
    "  [ -n \"$FAKE_AWG_MEET\" ] || return 0\n"
    "  : > \"$FAKE_AWG_MEET/$1\"; i=0\n"
    "  while [ ! -e \"$FAKE_AWG_MEET/$2\" ]; do\n"
    "    i=$((i+1)); [ $i -gt 500 ] && exit 4; sleep 0.01\n"
    "  done\n"
    "}\n"
    "case \"$1\" in\n"
    "  genkey) meet genkey genpsk; printf '  cpriv=  \\n' ;;\n"
    "  pubkey) k=$(cat); printf 'pub-of[%s]\\n' \"$k\" ;;\n"
    "  genpsk) meet genpsk genkey; printf 'cpsk=\\n' ;;\n"
    "  *) exit 9 ;;\n"
    "esac\n";

TEST(ClientKeys, FromAwg) {
  TempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  writeExecutable(dir.Path + "/awg", kFakeAwg);
  ScopedPath path(dir.Path);

  unsetenv("FAKE_AWG_FAIL");
  ClientKeys k = generateClientKeys();
  EXPECT_EQ(k.Priv, "cpriv=");
  EXPECT_EQ(k.Pub, "pub-of[cpriv=]");  // the trimmed key on stdin, nothing more
  EXPECT_EQ(k.Psk, "cpsk=");

  // Each failure named as if the three had run in turn: the first of them in that order.
  struct Case {
    std::string Fail, Want;
  } cases[] = {
      {"genkey", "awg genkey failed: exit status 3"},
      {"pubkey", "awg pubkey failed: exit status 3"},
      {"genpsk", "awg genpsk failed: exit status 3"},
      {"genpsk genkey", "awg genkey failed: exit status 3"},
      {"genpsk pubkey", "awg pubkey failed: exit status 3"},
  };
  for (const auto& c : cases) {
    setenv("FAKE_AWG_FAIL", c.Fail.c_str(), 1);
    EXPECT_EQ(dieMessage([] { generateClientKeys(); }), c.Want) << "failing " << c.Fail;
  }
  unsetenv("FAKE_AWG_FAIL");
}

TEST(ClientKeys, GenpskRunsBesideGenkey) {
  TempDir dir, meet;
  ASSERT_FALSE(dir.Path.empty());
  writeExecutable(dir.Path + "/awg", kFakeAwg);
  ScopedPath path(dir.Path);
  ScopedEnv meeting("FAKE_AWG_MEET", meet.Path);
  unsetenv("FAKE_AWG_FAIL");
  std::string msg = dieMessage([] {
    ClientKeys k = generateClientKeys();
    EXPECT_EQ(k.Psk, "cpsk=");
  });
  EXPECT_EQ(msg, kNoDie) << "one after the other, genkey would have waited for genpsk in vain";
}

// The data directory and registry moved under dir while it lives.
struct RegistryIn {
  std::string OldData = dataDir, OldRegistry = registryFile;
  explicit RegistryIn(const std::string& dir) {
    dataDir = dir;
    registryFile = dataDir + "/awg_clients.json";
    EXPECT_TRUE(mkdirAll(dataDir, 0755).empty());
  }
  ~RegistryIn() {
    dataDir = OldData;
    registryFile = OldRegistry;
  }
};

// Client files in a temporary client directory, with a stand-in qrencode that logs its
// arguments and leaves an image unless FAKE_QR_FAIL is set.
struct ClientFiles : testing::Test {
  TempDir Dir;
  std::string OldClientDir;
  std::unique_ptr<ScopedPath> Path;
  void SetUp() override {
    ASSERT_FALSE(Dir.Path.empty());
    ASSERT_TRUE(mkdirAll(Dir.Path + "/bin", 0755).empty());
    ASSERT_TRUE(mkdirAll(Dir.Path + "/clients", 0755).empty());
    writeExecutable(Dir.Path + "/bin/qrencode",
                    "#!/bin/sh\n"
                    "echo \"$@\" >> \"$(dirname \"$0\")/qrencode.log\"\n"
                    "[ -n \"$FAKE_QR_FAIL\" ] && exit 2\n"
                    "case \"$6\" in */\"$FAKE_QR_FAIL_FOR\".conf) exit 3;; esac\n"
                    "printf png > \"$4\"\n");
    Path = std::make_unique<ScopedPath>(Dir.Path + "/bin");
    OldClientDir = clientDir;
    clientDir = Dir.Path + "/clients";
    unsetenv("FAKE_QR_FAIL");
    unsetenv("FAKE_QR_FAIL_FOR");
  }
  void TearDown() override {
    clientDir = OldClientDir;
    unsetenv("FAKE_QR_FAIL");
    unsetenv("FAKE_QR_FAIL_FOR");
  }
};

TEST_F(ClientFiles, ConfigAndImage) {
  Config c = sampleConfig();
  ClientKeys k{"cpriv=", "cpub=", "cpsk="};
  testing::internal::CaptureStdout();
  std::string msg = dieMessage([&] { createClientConfig(c, 1, "my_phone", "10.0.0.2", k); });
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(msg, "<no die>");
  EXPECT_EQ(out, "INFO: Client config created: my_phone.conf\n");

  std::string conf = clientDir + "/my_phone.conf";
  EXPECT_EQ(readAll(conf), clientConfigText(c, 1, "my_phone", "10.0.0.2", k));
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readAll(clientDir + "/my_phone.png"), "png");
  EXPECT_EQ(fileMode(clientDir + "/my_phone.png"), 0600u);
  // qrencode draws into a temporary file beside the image, which then takes its place.
  std::vector<std::string> qr = split(trim(readAll(Dir.Path + "/bin/qrencode.log")), ' ');
  ASSERT_EQ(qr.size(), 6u);
  EXPECT_EQ(qr[0] + qr[1] + qr[2], "-s8-o");
  EXPECT_EQ(dirName(qr[3]), clientDir);
  EXPECT_TRUE(hasPrefix(baseName(qr[3]), ".my_phone.png-")) << qr[3];
  EXPECT_EQ(qr[4] + " " + qr[5], "-r " + conf);
  EXPECT_EQ(dirEntries(clientDir), (std::vector<std::string>{"my_phone.conf", "my_phone.png"}));
}

TEST_F(ClientFiles, QrencodeFailure) {
  setenv("FAKE_QR_FAIL", "1", 1);
  Config c = sampleConfig();
  ClientKeys k{"cpriv=", "cpub=", "cpsk="};
  EXPECT_EQ(dieMessage([&] { createClientConfig(c, 1, "phone", "10.0.0.2", k); }),
            "qrencode failed: exit status 2");
  // Neither file is left: a failed create leaves the client directory as it was.
  EXPECT_EQ(dirEntries(clientDir), std::vector<std::string>{});
}

TEST_F(ClientFiles, PlantedLinksAreRefusedAndLeftAlone) {
  Config c = sampleConfig();
  ClientKeys k{"cpriv=", "cpub=", "cpsk="};
  std::string target = Dir.Path + "/shadow";
  spit(target, "root:x:0:0\n");
  for (const char* planted : {"victim.conf", "victim.png"}) {
    std::string link = clientDir + "/" + planted;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string msg = dieMessage([&] { createClientConfig(c, 1, "victim", "10.0.0.2", k); });
    EXPECT_EQ(msg, "Failed to write client config: write " + link +
                       ": is a symbolic link, not followed")
        << planted;
    EXPECT_EQ(readAll(target), "root:x:0:0\n") << planted;
    EXPECT_EQ(dirEntries(clientDir), std::vector<std::string>{planted}) << planted;
    ::unlink(link.c_str());
  }
}

TEST_F(ClientFiles, RewriteEveryClient) {
  RegistryIn registry(Dir.Path + "/data");
  spit(registryFile, R"([
    {"id": 1, "name": "phone", "ip": "10.0.0.2", "public_key": "pub1=", "private_key": "priv1=",
     "psk_key": "psk1=", "is_enabled": "ACTIVE"},
    {"id": 3, "name": "tab", "ip": "10.0.0.4", "public_key": "pub3=", "private_key": "priv3=",
     "psk_key": "psk3=", "is_enabled": "DISABLED"}])");
  spit(clientDir + "/phone.conf", "old\n");

  Config c = sampleConfig();
  c.ServerPub = "newserver=";
  c.H1 = "98765";
  int n = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(dieMessage([&] { n = rewriteClientFiles(c); }), kNoDie);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 2);
  // Each keeps its own keys and address; a disabled client's files too, for when it is enabled.
  EXPECT_EQ(readAll(clientDir + "/phone.conf"),
            clientConfigText(c, 1, "phone", "10.0.0.2", {"priv1=", "pub1=", "psk1="}));
  EXPECT_EQ(readAll(clientDir + "/tab.conf"),
            clientConfigText(c, 3, "tab", "10.0.0.4", {"priv3=", "pub3=", "psk3="}));
  EXPECT_EQ(readAll(clientDir + "/tab.png"), "png");
  std::string qrLog = readAll(Dir.Path + "/bin/qrencode.log");
  EXPECT_EQ(std::count(qrLog.begin(), qrLog.end(), '\n'), 2) << qrLog;

  spit(registryFile, "[]");
  EXPECT_EQ(rewriteClientFiles(c), 0);
}

TEST_F(ClientFiles, RewriteManyClientsAtOnce) {
  RegistryIn registry(Dir.Path + "/data");
  const int kClients = 60;
  auto registryText = [&](const std::string& badKeyOf) {
    std::string t = "[";
    for (int i = 1; i <= kClients; i++) {
      std::string name = format("c%02d", i);
      t += format("%s{\"id\": %d, \"name\": \"%s\", \"ip\": \"10.0.0.%d\", \"public_key\": \"pub%d=\", "
                  "\"private_key\": \"%s\", \"psk_key\": \"psk%d=\", \"is_enabled\": \"ACTIVE\"}",
                  i > 1 ? "," : "", i, name.c_str(), i + 1, i,
                  name == badKeyOf ? "priv\\nPostUp = id" : format("priv%d=", i).c_str(), i);
    }
    return t + "]";
  };
  struct Case {
    const char* What;
    std::string SymlinkConf, QrFailFor, BadKeyOf;
    std::string Want;  // the die message, or kNoDie
  } cases[] = {
      {"all rewritten", "", "", "", kNoDie},
      {"one qrencode fails", "", "c41", "", "qrencode failed: exit status 3"},
      {"the first failure in registry order is the one reported", "c07", "c41", "",
       "Failed to write client config: write " + Dir.Path +
           "/clients/c07.conf: is a symbolic link, not followed"},
      {"a line break refused before any file is written", "", "", "c55", "PrivateKey"},
  };
  Config c = sampleConfig();
  for (const Case& cs : cases) {
    for (const std::string& e : dirEntries(clientDir)) ::unlink((clientDir + "/" + e).c_str());
    ::unlink((Dir.Path + "/bin/qrencode.log").c_str());
    spit(registryFile, registryText(cs.BadKeyOf));
    if (!cs.SymlinkConf.empty())
      ASSERT_EQ(::symlink((Dir.Path + "/elsewhere").c_str(), (clientDir + "/" + cs.SymlinkConf + ".conf").c_str()), 0);
    if (!cs.QrFailFor.empty()) setenv("FAKE_QR_FAIL_FOR", cs.QrFailFor.c_str(), 1);
    int n = -1;
    std::string msg = dieMessage([&] { n = rewriteClientFiles(c); });
    unsetenv("FAKE_QR_FAIL_FOR");
    if (cs.Want == kNoDie || cs.Want == "PrivateKey") {
      EXPECT_NE(msg.find(cs.Want), std::string::npos) << cs.What << ": " << msg;
    } else {
      EXPECT_EQ(msg, cs.Want) << cs.What;
    }
    if (cs.Want == kNoDie) {
      EXPECT_EQ(n, kClients) << cs.What;
      for (int i = 1; i <= kClients; i++) {
        std::string name = format("c%02d", i);
        EXPECT_EQ(readAll(clientDir + "/" + name + ".conf"),
                  clientConfigText(c, i, name, format("10.0.0.%d", i + 1),
                                   {format("priv%d=", i), format("pub%d=", i), format("psk%d=", i)}))
            << name;
        EXPECT_EQ(readAll(clientDir + "/" + name + ".png"), "png") << name;
      }
    }
    if (cs.Want == "PrivateKey") {
      EXPECT_FALSE(fileExists(Dir.Path + "/bin/qrencode.log")) << cs.What;
      EXPECT_EQ(dirEntries(clientDir), std::vector<std::string>{}) << cs.What;
    }
    // No temporary file is left behind, whatever failed.
    for (const std::string& e : dirEntries(clientDir))
      EXPECT_NE(e[0], '.') << cs.What << ": " << e;
  }
}

TEST_F(ClientFiles, LineBreakRefusedBeforeWriting) {
  struct Case {
    std::string Field;
    std::function<void(Config&, ClientKeys&)> Set;
  } cases[] = {
      {"DNS", [](Config& c, ClientKeys&) { c.DNS = "1.1.1.1\nPostUp = id"; }},
      {"MTU", [](Config& c, ClientKeys&) { c.MTU = "1420\r"; }},
      {"H4", [](Config& c, ClientKeys&) { c.H4 = "4\n"; }},
      {"ServerPub", [](Config& c, ClientKeys&) { c.ServerPub = "a\nb"; }},
      {"PublicIP", [](Config& c, ClientKeys&) { c.PublicIP = "1.2.3.4\n"; }},
      {"Port", [](Config& c, ClientKeys&) { c.Port = "1\n2"; }},
      {"PrivateKey", [](Config&, ClientKeys& k) { k.Priv = "x\ny"; }},
      {"PresharedKey", [](Config&, ClientKeys& k) { k.Psk = "x\ry"; }},
  };
  for (const auto& cs : cases) {
    Config c = sampleConfig();
    ClientKeys k{"cpriv=", "cpub=", "cpsk="};
    cs.Set(c, k);
    std::string msg = dieMessage([&] { createClientConfig(c, 1, "phone", "10.0.0.2", k); });
    EXPECT_NE(msg.find(cs.Field), std::string::npos) << cs.Field << ": " << msg;
    EXPECT_FALSE(fileExists(clientDir + "/phone.conf")) << cs.Field;
    EXPECT_FALSE(fileExists(Dir.Path + "/bin/qrencode.log")) << cs.Field;
  }
}

}  // namespace

namespace {

// The data directory and registry in a temporary directory.
struct ClientRegistry : testing::Test {
  TempDir Dir;
  std::string OldDataDir, OldRegistry;
  void SetUp() override {
    ASSERT_FALSE(Dir.Path.empty());
    OldDataDir = dataDir;
    OldRegistry = registryFile;
    dataDir = Dir.Path + "/data";
    registryFile = dataDir + "/awg_clients.json";
    ASSERT_TRUE(mkdirAll(dataDir, 0755).empty());
  }
  void TearDown() override {
    dataDir = OldDataDir;
    registryFile = OldRegistry;
  }
  void seed(const std::string& text) {
    spit(registryFile, text);
  }
};

TEST_F(ClientRegistry, ListEmptyAndFull) {
  seed("[]");
  testing::internal::CaptureStdout();
  listClients();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No clients registered\n");

  seed(R"([{"id": 1, "name": "phone", "ip": "10.0.0.2", "is_enabled": "ACTIVE"},
           {"id": 12, "name": "laptop", "ip": "10.0.0.13", "is_enabled": "DISABLED"}])");
  testing::internal::CaptureStdout();
  listClients();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ID  NAME    IP         STATUS\n"
            "1   phone   10.0.0.2   ACTIVE\n"
            "12  laptop  10.0.0.13  DISABLED\n");
}

TEST_F(ClientRegistry, Comment) {
  seed(R"([{"id": 1, "name": "phone", "ip": "10.0.0.2", "is_enabled": "ACTIVE"},
           {"id": 2, "name": "tab", "ip": "10.0.0.3", "is_enabled": "DISABLED"}])");
  testing::internal::CaptureStdout();
  Client got = setClientComment(2, "line one\nline <two>");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: Client 2 (tab): comment updated\n");
  EXPECT_EQ(got.Comment, "line one\nline <two>");
  EXPECT_EQ(got.Name, "tab");
  std::vector<Client> list = loadRegistry();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], got);
  EXPECT_EQ(list[0].Comment, "");

  testing::internal::CaptureStdout();
  EXPECT_EQ(setClientComment(2, "").Comment, "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(registryFile).find("comment"), std::string::npos);

  EXPECT_EQ(dieMessage([] { setClientComment(7, "x"); }), "Client with ID 7 not found");
}

}  // namespace

// A 2.0 client: the MTU less S4, then every 2.0 line the apps read, signature packets last.
TEST(ClientConfig, V2Text) {
  Config c = sampleConfig();
  c.Version = "2";
  c.MTU = "1380";
  c.S3 = "34";
  c.S4 = "17";
  c.H1 = "100000-199999";
  c.H2 = "200000-299999";
  c.H3 = "300000-399999";
  c.H4 = "400000-499999";
  c.I1 = "<b 0xc0ff><r 20>";
  c.I3 = "<t>";
  c.Signature = "custom";
  std::string text = clientConfigText(c, 12, "my_phone", "10.0.0.13", {"p=", "q=", "r="});
  EXPECT_NE(text.find("DNS = 1.1.1.1, 8.8.8.8\nMTU = 1363\n\nJc = 4\nJmin = 40\nJmax = 70\n"
                      "S1 = 15\nS2 = 92\nS3 = 34\nS4 = 17\nH1 = 100000-199999\n"
                      "H2 = 200000-299999\nH3 = 300000-399999\nH4 = 400000-499999\n"
                      "I1 = <b 0xc0ff><r 20>\nI3 = <t>\n\n[Peer]\n"),
            std::string::npos)
      << text;
}
