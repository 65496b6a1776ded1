#include "state/sharelinks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/paths.h"
#include "test_support.h"

namespace {

const int64_t kNow = 1800000000;

ShareLink linkFor(const std::string& token, int64_t client, const std::string& key) {
  ShareLink l;
  Sha256 d = shareDigest(token);
  l.Digest = digestHex(d);
  l.ID = shareID(d);
  l.ClientID = client;
  l.ClientKey = key;
  l.CreatedAt = kNow - 100;
  l.ExpiresAt = kNow + 3600;
  l.UsesLeft = 1;
  return l;
}

Client clientOf(int64_t id, const std::string& key, const char* status = "ACTIVE") {
  Client c;
  c.ID = id;
  c.Name = "c" + std::to_string(id);
  c.IP = "10.0.0." + std::to_string(id + 1);
  c.PublicKey = key;
  c.PrivateKey = c.PSKKey = key;
  c.IsEnabled = status;
  c.CreatedAt = kNow - 1000;
  return c;
}

TEST(ShareLinks, FileRoundTripsWithMode0600) {
  ScopedProgramDir prog;
  ShareLinks s;
  s.BaseURL = "https://vpn.example.com:8443";
  s.Links.push_back(linkFor("AAAAAAAAAAAAAAAAAAAAAA", 1, "k1"));
  ShareLink used = linkFor("BBBBBBBBBBBBBBBBBBBBBA", 2, "k2");
  used.UsesLeft = -1;
  used.LastUsedAt = kNow - 5;
  used.LastUsedFrom = "2001:db8::/64";
  s.Links.push_back(used);
  saveShareLinks(s);
  struct stat st;
  ASSERT_EQ(::stat(shareLinksFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadShareLinks(), s);
  EXPECT_EQ(loadShareLinks().Links.size(), 2u);
}

TEST(ShareLinks, ABrokenFileStopsEverythingButTheMarks) {
  ScopedProgramDir prog;
  makeStorage();
  ASSERT_TRUE(writeFileAtomic(shareLinksFile(), "{broken", 0600, "t-").empty());
  EXPECT_EQ(dieMessage([] { loadShareLinks(); }),
            "Share links file " + shareLinksFile() + " is invalid: not a JSON object");
  EXPECT_TRUE(shareLinksForMarks()->Links.empty());
}

TEST(ShareLinks, NoFileIsNoLinks) {
  ScopedProgramDir prog;
  EXPECT_TRUE(loadShareLinks().Links.empty());
  EXPECT_EQ(revokeClientShares(1), 0u);
  EXPECT_FALSE(fileExists(shareLinksFile())) << "a revoke without links writes no file";
}

TEST(ShareLinks, TokensAre128RandomBitsInBase64URL) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string t = newShareToken();
    EXPECT_TRUE(shareTokenShaped(t)) << t;
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  std::string t = newShareToken();
  EXPECT_NE(shareID(shareDigest(t)), t.substr(0, 8)) << "the short ID is never the token's start";
  EXPECT_EQ(shareID(shareDigest(t)).size(), 8u);
}

TEST(ShareLinks, TokenShape) {
  struct Case {
    std::string Text;
    bool Want;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", true},
      {"_-_-_-_-_-_-_-_-_-_-_w", true},
      {"AAAAAAAAAAAAAAAAAAAAAB", false},  // bits beyond the 128th
      {"AAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAA+A", false},
      {"AAAAAAAAAAAAAAAAAAAA.A", false},
      {std::string("AAAAAAAAAAAAAAAAAAAA\0A", 22), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shareTokenShaped(c.Text), c.Want) << c.Text;
}

TEST(ShareLinks, RefusesRecordsItCannotTrust) {
  std::string good = linkFor("AAAAAAAAAAAAAAAAAAAAAA", 1, "k").Digest;
  auto record = [&](const std::string& id, const std::string& digest, const std::string& rest) {
    return R"({"links":[{"id":")" + id + R"(","digest":")" + digest + R"(","client_id":1,"client_key":"k",)" +
           rest + "}]}";
  };
  std::string times = R"("created_at":1,"expires_at":2,"uses_left":1)";
  struct Case {
    std::string Text;
    std::string Why;  // "" for a file that is read
  } cases[] = {
      {record(good.substr(0, 8), good, times), ""},
      {"[]", "not a JSON object"},
      {record(good.substr(0, 8), good, R"("created_at":1,"expires_at":2)"), "link 1: "},
      {record("00000000", good, times), "link \"00000000\": its id is not the start of its digest"},
      {record(good.substr(0, 8), good.substr(0, 63), times), "its digest is not 64 lower-case hex digits"},
      {record(good.substr(0, 8), good, R"("created_at":5,"expires_at":5,"uses_left":1)"), "its times are out of order"},
      {record(good.substr(0, 8), good, R"("created_at":1,"expires_at":2,"uses_left":-2)"), "its uses left are below -1"},
  };
  for (const Case& c : cases) {
    ShareLinks out;
    std::string err;
    bool ok = parseShareLinks(c.Text, out, err);
    EXPECT_EQ(ok, c.Why.empty()) << c.Text << ": " << err;
    if (!c.Why.empty()) {
      EXPECT_NE(err.find(c.Why), std::string::npos) << c.Text << ": " << err;
    }
  }
  ShareLinks twice;
  twice.Links = {linkFor("AAAAAAAAAAAAAAAAAAAAAA", 1, "k"), linkFor("AAAAAAAAAAAAAAAAAAAAAA", 2, "k")};
  ShareLinks out;
  std::string err;
  EXPECT_FALSE(parseShareLinks(shareLinksJSON(twice), out, err));
  EXPECT_NE(err.find("its id appears twice"), std::string::npos) << err;
}

TEST(ShareLinks, WhichLinksServe) {
  ShareLink l = linkFor("AAAAAAAAAAAAAAAAAAAAAA", 1, "k");
  ShareLink spent = l;
  spent.UsesLeft = 0;
  spent.LastUsedAt = kNow - 60;
  spent.LastUsedFrom = "192.0.2.7";
  ShareLink unlimited = l;
  unlimited.UsesLeft = -1;
  struct Case {
    const char* What;
    ShareLink Link;
    int64_t Now;
    std::string From;
    bool Live, Active;
  } cases[] = {
      {"fresh", l, kNow, "192.0.2.7", true, true},
      {"a second before its expiry", l, l.ExpiresAt - 1, "192.0.2.7", true, true},
      {"at its expiry", l, l.ExpiresAt, "192.0.2.7", false, false},
      {"unlimited", unlimited, kNow, "", true, true},
      {"spent, same address within the window", spent, kNow, "192.0.2.7", true, false},
      {"spent, another address", spent, kNow, "192.0.2.8", false, false},
      {"spent, window closed", spent, spent.LastUsedAt + kShareUseWindow, "192.0.2.7", false, false},
      {"spent, no address", spent, kNow, "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shareLive(c.Link, c.Now, c.From), c.Live) << c.What;
    EXPECT_EQ(shareActive(c.Link, c.Now), c.Active) << c.What;
  }
}

TEST(ShareLinks, BoundToTheClientItWasMadeFor) {
  ShareLink l = linkFor("AAAAAAAAAAAAAAAAAAAAAA", 2, "k2");
  struct Case {
    const char* What;
    std::vector<Client> List;
    bool Serves;
  } cases[] = {
      {"active", {clientOf(1, "k1"), clientOf(2, "k2")}, true},
      {"disabled", {clientOf(2, "k2", "DISABLED")}, false},
      {"gone", {clientOf(1, "k1")}, false},
      {"another client under the same ID", {clientOf(2, "other")}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(shareClient(l, c.List) != nullptr, c.Serves) << c.What;
}

TEST(ShareLinks, FoundByDigestOnly) {
  ShareLinks s;
  s.Links = {linkFor("AAAAAAAAAAAAAAAAAAAAAA", 1, "k"), linkFor("BBBBBBBBBBBBBBBBBBBBBA", 2, "k"),
             linkFor("CCCCCCCCCCCCCCCCCCCCCA", 3, "k")};
  EXPECT_EQ(findShareByDigest(s, shareDigest("BBBBBBBBBBBBBBBBBBBBBA")), 1);
  EXPECT_EQ(findShareByDigest(s, shareDigest("CCCCCCCCCCCCCCCCCCCCCA")), 2);
  EXPECT_EQ(findShareByDigest(s, shareDigest("DDDDDDDDDDDDDDDDDDDDDA")), -1);
  EXPECT_EQ(findShareByDigest(s, shareDigest(s.Links[0].Digest)), -1) << "the digest is not a token";
}

TEST(ShareLinks, UsesAreCountedOncePerWindowAndAddress) {
  ScopedProgramDir prog;
  makeStorage();
  saveRegistry({clientOf(1, "k1")});
  ShareLinks s;
  const std::string token = "AAAAAAAAAAAAAAAAAAAAAA";
  s.Links = {linkFor(token, 1, "k1")};
  s.Links[0].UsesLeft = 2;
  saveShareLinks(s);
  struct Step {
    const char* What;
    int64_t Now;
    std::string From;
    bool Serves, Counted;
    int64_t UsesLeft;
  } steps[] = {
      {"the first fetch counts", kNow, "192.0.2.7", true, true, 1},
      {"the same window", kNow + 30, "192.0.2.7", true, false, 1},
      {"another address", kNow + 40, "192.0.2.8", true, true, 0},
      {"its window", kNow + 50, "192.0.2.8", true, false, 0},
      {"the first address, spent", kNow + 60, "192.0.2.7", false, false, 0},
      {"the window closed", kNow + 40 + kShareUseWindow, "192.0.2.8", false, false, 0},
  };
  for (const Step& st : steps) {
    ShareUse u;
    EXPECT_EQ(useShare(token, st.From, st.Now, u), st.Serves) << st.What;
    if (st.Serves) {
      EXPECT_EQ(u.Counted, st.Counted) << st.What;
      EXPECT_EQ(u.Holder.ID, 1) << st.What;
    }
    EXPECT_EQ(loadShareLinks().Links[0].UsesLeft, st.UsesLeft) << st.What;
  }
  EXPECT_EQ(loadShareLinks().Links[0].LastUsedFrom, "192.0.2.8");
  ShareUse u;
  EXPECT_FALSE(useShare("BAAAAAAAAAAAAAAAAAAAAA", "192.0.2.7", kNow, u));
}

TEST(ShareLinks, RevokedWithTheirClient) {
  ScopedProgramDir prog;
  ShareLinks s;
  s.Links = {linkFor("AAAAAAAAAAAAAAAAAAAAAA", 1, "k"), linkFor("BBBBBBBBBBBBBBBBBBBBBA", 2, "k"),
             linkFor("CCCCCCCCCCCCCCCCCCCCCA", 1, "k")};
  saveShareLinks(s);
  EXPECT_EQ(revokeClientShares(1), 2u);
  ShareLinks left = loadShareLinks();
  ASSERT_EQ(left.Links.size(), 1u);
  EXPECT_EQ(left.Links[0].ClientID, 2);
  EXPECT_EQ(revokeClientShares(3), 0u);
}

TEST(ShareLinks, BaseURLCheck) {
  struct Case {
    std::string Text, Want;
  } cases[] = {
      {"https://vpn.example.com", "https://vpn.example.com"},
      {"https://vpn.example.com:8443/", "https://vpn.example.com:8443"},
      {"http://[2001:db8::1]:8080", "http://[2001:db8::1]:8080"},
      {"HTTPS://203.0.113.5", "HTTPS://203.0.113.5"},
      {"ftp://vpn.example.com", ""},
      {"vpn.example.com", ""},
      {"https://", ""},
      {"https://vpn.example.com/path", ""},
      {"https://vpn.example.com?x=1", ""},
      {"https://user@vpn.example.com", ""},
      {"https://vpn example.com", ""},
      {"https://vpn.example.com\"><script>", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    std::string msg = dieMessage([&] { got = checkShareBase(c.Text); });
    if (c.Want.empty())
      EXPECT_EQ(msg, "Invalid share URL " + quote(c.Text) +
                         ": give the scheme and host the phones reach, e.g. https://vpn.example.com or "
                         "https://203.0.113.5:8443")
          << c.Text;
    else
      EXPECT_EQ(got, c.Want) << c.Text << ": " << msg;
  }
}

}  // namespace
