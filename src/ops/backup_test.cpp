#include "ops/backup.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "test_support.h"

namespace {

const char kKeyA[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char kKeyB[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const char kKeyC[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

Config sampleConfig() {
  Config c;
  c.Network = "10.0.0.0/24";
  c.Interface = "awg0";
  c.Port = "51820";
  c.PublicIP = "198.51.100.7";
  c.ServerPriv = kKeyA;
  c.ServerPub = kKeyB;
  c.DNS = "1.1.1.1";
  c.MTU = "1420";
  c.Jc = "5";
  c.Jmin = "20";
  c.Jmax = "100";
  c.S1 = "30";
  c.S2 = "40";
  c.H1 = "11";
  c.H2 = "22";
  c.H3 = "33";
  c.H4 = "44";
  return c;
}

Client sampleClient() {
  Client cl;
  cl.ID = 1;
  cl.Name = "phone";
  cl.IP = "10.0.0.2";
  cl.PublicKey = kKeyA;
  cl.PrivateKey = kKeyB;
  cl.PSKKey = kKeyC;
  cl.IsEnabled = "ACTIVE";
  cl.CreatedAt = 1700000000;
  return cl;
}

// The members of a valid backup of sampleConfig with the given clients.
std::vector<ArchiveMember> validMembers(const std::vector<Client>& clients) {
  std::vector<ArchiveMember> m = {
      {"awg_config", configText(sampleConfig(), 1700000000)},
      {"data/awg_clients.json", registryJSON(clients)},
  };
  for (const Client& cl : clients) {
    m.push_back({"awg_clients/" + cl.Name + ".conf", "[Interface]\n"});
    m.push_back({"awg_clients/" + cl.Name + ".png", std::string("\x89PNG\r\n\x1a\n", 8) + "x"});
  }
  return m;
}

// The archive bytes of members under a manifest made for them (then changed by edit).
std::string archiveOf(std::vector<ArchiveMember> members, size_t clients,
                      const std::function<void(std::string&)>& edit = nullptr) {
  std::string manifest = backupManifest(sampleConfig(), clients, 1700000000, members);
  if (edit) edit(manifest);
  members.insert(members.begin(), {"manifest.json", manifest});
  std::string out;
  EXPECT_EQ(writeArchive(members, 1700000000, out), "");
  return out;
}

void replaceOnce(std::string& s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

}  // namespace

TEST(UnitBackup, Sha256AndNames) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(defaultBackupName(1766403045), "awg-corvane-backup-20251222-113045.tar.gz");
}

TEST(UnitBackup, KeyText) {
  struct {
    std::string Key;
    bool Valid;
  } cases[] = {
      {kKeyA, true},
      {kKeyC, true},
      {"", false},
      {std::string(kKeyA).substr(0, 43), false},
      {std::string(kKeyA).substr(0, 43) + "A", false},  // no padding
      {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmn=", false},  // bits past 32 bytes
      {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3f mk=", false},
      {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3f\nmk=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKeyText(c.Key), c.Valid) << quote(c.Key);
}

TEST(UnitBackup, ArchiveRoundTripAndLimits) {
  std::vector<ArchiveMember> in = {{"a", "alpha"}, {"dir/b", ""}, {"c", std::string(70000, 'z')}};
  std::string bytes;
  ASSERT_EQ(writeArchive(in, 1700000000, bytes), "");
  std::vector<ArchiveMember> out;
  ASSERT_EQ(readArchive(bytes, ArchiveLimits{}, out), "");
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(out[i].Name, in[i].Name);
    EXPECT_EQ(out[i].Data, in[i].Data);
  }

  struct {
    ArchiveLimits Limits;
    const char* Want;
  } limits[] = {
      {{2, 1 << 20, 1 << 20}, "more than 2 members"},
      {{10, 69999, 1 << 20}, "member \"c\": larger than the limit"},
      {{10, 1 << 20, 70004}, "more than 70004 bytes in all"},
  };
  for (const auto& l : limits) {
    EXPECT_EQ(readArchive(bytes, l.Limits, out), l.Want);
  }
  EXPECT_NE(readArchive(bytes.substr(0, bytes.size() / 2), ArchiveLimits{}, out), "");
  EXPECT_NE(readArchive("not an archive", ArchiveLimits{}, out), "");
}

TEST(UnitBackup, VerifyAcceptsValidBackup) {
  std::vector<Client> clients = {sampleClient()};
  VerifiedBackup b;
  ASSERT_EQ(dieMessage([&] { b = verifyBackup(archiveOf(validMembers(clients), 1)); }),
            kNoDie);
  EXPECT_EQ(b.Cfg, sampleConfig());
  EXPECT_EQ(b.Clients, clients);
  EXPECT_EQ(b.CreatedAt, 1700000000);
  ASSERT_NE(b.member("awg_clients/phone.conf"), nullptr);
  EXPECT_EQ(*b.member("awg_clients/phone.conf"), "[Interface]\n");
  EXPECT_EQ(b.member("manifest.json"), nullptr);
}

TEST(UnitBackup, VerifyAcceptsTheClientsOfASixteen) {
  struct Case {
    size_t Clients;
    const char* Network;
  } cases[] = {{253, "10.0.0.0/24"}, {600, "10.8.0.0/16"}, {10000, "10.8.0.0/16"}};
  for (const Case& cs : cases) {
    Config cfg = sampleConfig();
    cfg.Network = cs.Network;
    std::vector<Client> clients;
    std::vector<ArchiveMember> m;
    for (size_t i = 0; i < cs.Clients; i++) {
      Client cl = sampleClient();
      cl.ID = static_cast<int64_t>(i) + 1;
      cl.Name = format("c%zu", i);
      cl.IP = format("10.%d.%zu.%zu", cs.Clients > 253 ? 8 : 0, (i + 2) / 256, (i + 2) % 256);
      cl.PublicKey = format("A%041zuA=", i);
      clients.push_back(cl);
      m.push_back({"awg_clients/" + cl.Name + ".conf", "[Interface]\n"});
      m.push_back({"awg_clients/" + cl.Name + ".png", std::string("\x89PNG\r\n\x1a\n", 8) + "x"});
    }
    m.insert(m.begin(), {{"awg_config", configText(cfg, 1700000000)},
                         {"data/awg_clients.json", registryJSON(clients)}});
    std::string manifest = backupManifest(cfg, clients.size(), 1700000000, m);
    m.insert(m.begin(), {"manifest.json", manifest});
    std::string bytes;
    ASSERT_EQ(writeArchive(m, 1700000000, bytes), "");
    VerifiedBackup b;
    EXPECT_EQ(dieMessage([&] { b = verifyBackup(bytes); }), kNoDie) << cs.Clients << " clients";
    EXPECT_EQ(b.Clients.size(), cs.Clients);
  }
}

TEST(UnitBackup, VerifyRefusals) {
  Client badKey = sampleClient();
  badKey.PSKKey = "not-a-key";
  Client badName = sampleClient();
  badName.Name = "a/b";
  Client badStatus = sampleClient();
  badStatus.IsEnabled = "active";
  auto withMember = [](ArchiveMember m) {
    std::vector<ArchiveMember> v = validMembers({sampleClient()});
    v.push_back(std::move(m));
    return v;
  };
  struct {
    const char* Name;
    std::string Bytes;
    const char* Want;  // a part of the refusal
  } cases[] = {
      {"unknown version",
       archiveOf(validMembers({sampleClient()}), 1,
                 [](std::string& m) {
                   replaceOnce(m, "\"format_version\": 1", "\"format_version\": 2");
                 }),
       "format version 2 is not known"},
      {"checksum", archiveOf(validMembers({sampleClient()}), 1, [](std::string& m) {
         replaceOnce(m, "\"sha256\": \"", "\"sha256\": \"0");
       }), "checksum of"},
      {"unlisted member",
       archiveOf(validMembers({sampleClient()}), 1,
                 [](std::string& m) {
                   replaceOnce(m, "awg_clients/phone.png", "awg_clients/other.png");
                 }),
       "is not in the manifest"},
      {"member outside the set", archiveOf(withMember({"etc/passwd", "x"}), 1),
       "member \"etc/passwd\" is not part of a backup"},
      {"client file of no client", archiveOf(withMember({"awg_clients/ghost.conf", "x"}), 1),
       "\"awg_clients/ghost.conf\" is not part of a backup"},
      {"not a PNG",
       [&] {
         std::vector<ArchiveMember> v = validMembers({sampleClient()});
         v[3].Data = "GIF89a";
         return archiveOf(v, 1);
       }(),
       "is not a PNG image"},
      {"malformed key", archiveOf(validMembers({badKey}), 1), "malformed key"},
      {"malformed name", archiveOf(validMembers({badName}), 1), "malformed or repeated"},
      {"status", archiveOf(validMembers({badStatus}), 1), "neither ACTIVE nor DISABLED"},
      {"invalid registry JSON",
       [&] {
         std::vector<ArchiveMember> v = validMembers({sampleClient()});
         v[1].Data = "[{\"id\": 1,";
         return archiveOf(v, 1);
       }(),
       "not a valid client registry"},
      {"client count", archiveOf(validMembers({sampleClient()}), 2), "client count"},
      {"no manifest",
       [] {
         std::string out;
         writeArchive(validMembers({}), 0, out);
         return out;
       }(),
       "has no manifest.json"},
      {"manifest not JSON", archiveOf(validMembers({}), 0, [](std::string& m) { m = "{"; }),
       "manifest.json is not valid JSON"},
  };
  for (const auto& c : cases) {
    std::string msg = dieMessage([&] { verifyBackup(c.Bytes); });
    EXPECT_TRUE(hasPrefix(msg, "Backup refused: ")) << c.Name << ": " << msg;
    EXPECT_NE(msg.find(c.Want), std::string::npos) << c.Name << ": " << msg;
  }
}

TEST(UnitBackup, VerifyChecksConfigValues) {
  struct {
    std::string Config::*Field;
    const char* Value;
    const char* Want;
  } cases[] = {
      {&Config::Port, "70000", "Port"},
      {&Config::Interface, "a/b", "Interface"},
      {&Config::DNS, "1.1.1.1;x", "DNS"},
      {&Config::ServerPriv, "short", "malformed server key"},
      {&Config::Jc, "-1", "AWG_JC is not a number"},
      {&Config::S2, "86", "S1 + 56"},  // S1 is 30
      {&Config::H2, "11", "must differ from H1"},
  };
  for (const auto& c : cases) {
    Config cfg = sampleConfig();
    cfg.*c.Field = c.Value;
    std::vector<ArchiveMember> v = validMembers({});
    v[0].Data = configText(cfg, 0);
    std::string msg = dieMessage([&] { verifyBackup(archiveOf(v, 0)); });
    EXPECT_NE(msg.find(c.Want), std::string::npos) << c.Value << ": " << msg;
  }
}

TEST(UnitBackup, VerifyChecksClientRecordsAsCreateMakesThem) {
  Client other = sampleClient();
  other.ID = 2;
  other.Name = "laptop";
  other.IP = "10.0.0.3";
  other.PublicKey = kKeyC;
  other.PSKKey = kKeyA;
  struct {
    const char* Name;
    std::function<void(Client&)> Edit;
    const char* Want;  // empty: accepted
  } cases[] = {
      {"as made", [](Client&) {}, ""},
      {"last host of the network", [](Client& c) { c.IP = "10.0.0.254"; }, ""},
      {"with a comment and limits",
       [](Client& c) {
         c.Comment = "Anna's\nphone";
         c.QuotaBytes = 1000;
         c.QuotaPeriod = "month";
         c.ExpiresAt = 1800000000;
         c.DisabledBy = "quota";
       },
       ""},
      {"NUL in the address", [](Client& c) { c.IP = std::string("10.0.0.2\0/0, 10.0.0.9", 21); },
       "registry client 2 (laptop): address \"10.0.0.2\\x00/0, 10.0.0.9\" is malformed"},
      {"prefix length", [](Client& c) { c.IP = "10.0.0.3/0"; }, "malformed"},
      {"leading zero", [](Client& c) { c.IP = "10.0.0.03"; }, "malformed"},
      {"outside the network", [](Client& c) { c.IP = "192.168.1.5"; },
       "address \"192.168.1.5\" is outside the network 10.0.0.1/24"},
      {"server's address", [](Client& c) { c.IP = "10.0.0.1"; }, "the server's own address"},
      {"network address", [](Client& c) { c.IP = "10.0.0.0"; }, "not a host address"},
      {"broadcast address", [](Client& c) { c.IP = "10.0.0.255"; }, "not a host address"},
      {"another client's address", [](Client& c) { c.IP = "10.0.0.2"; },
       "address \"10.0.0.2\" is given to another client too"},
      {"another client's key", [](Client& c) { c.PublicKey = kKeyA; }, "public key of another"},
      {"name create would not keep", [](Client& c) { c.Name = "my phone"; },
       "malformed or repeated"},
      {"comment untrimmed", [](Client& c) { c.Comment = " x"; }, "white space around it"},
      {"quota without period", [](Client& c) { c.QuotaBytes = 5; }, "malformed time or limit"},
      {"unknown disabled mark", [](Client& c) { c.DisabledBy = "admin"; },
       "malformed time or limit"},
      {"negative expiry", [](Client& c) { c.ExpiresAt = -1; }, "malformed time or limit"},
  };
  for (const auto& c : cases) {
    Client edited = other;
    c.Edit(edited);
    std::vector<Client> clients = {sampleClient(), edited};
    std::string msg = dieMessage([&] { verifyBackup(archiveOf(validMembers(clients), 2)); });
    if (*c.Want == '\0') {
      EXPECT_EQ(msg, kNoDie) << c.Name;
    } else {
      EXPECT_NE(msg.find(c.Want), std::string::npos) << c.Name << ": " << msg;
    }
  }
}
