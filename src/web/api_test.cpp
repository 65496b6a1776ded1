#include "web/api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "ops/operation.h"
#include "state/registry.h"
#include "test_support.h"
#include "web/reply.h"
#include "web/router.h"

TEST(UnitApi, DecodeBodyMatchesNamesRegardlessOfCase) {
  struct Case {
    const char* Body;
    bool OK;
    const char* Name;
    const char* Comment;
  } cases[] = {
      {R"({"name":"phone"})", true, "phone", ""},
      {R"({"NAME":"phone"})", true, "phone", ""},
      {R"({"Name":"a","name":"b"})", true, "b", ""},
      {R"({"name":"b","Name":"a"})", true, "b", ""},
      {R"({"nAmE":"a","NAME":"c"})", true, "c", ""},
      {R"({"name":"a","comment":"c","other":5})", true, "a", "c"},
      {R"({"name":null})", true, "", ""},
      {"null", true, "", ""},
      {R"({})", true, "", ""},
      {R"(  {"name":"a"} trailing garbage)", true, "a", ""},
      {R"({"name":"a"}{"name":"b"})", true, "a", ""},
      {R"({"name":"<&>"})", true, "<&>", ""},
      {"nope", false, "", ""},
      {"", false, "", ""},
      {R"({"name":"a")", false, "", ""},
      {R"({"name":5})", false, "", ""},
      {R"({"NAME":true})", false, "", ""},
      {R"(["name"])", false, "", ""},
      {R"("name")", false, "", ""},
      {"42", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string name, comment;
    bool ok = decodeBody(c.Body, {{"name", &name}, {"comment", &comment}});
    EXPECT_EQ(ok, c.OK) << c.Body;
    if (!c.OK) continue;
    EXPECT_EQ(name, c.Name) << c.Body;
    EXPECT_EQ(comment, c.Comment) << c.Body;
  }
}

TEST(UnitApi, DecodeBodyInitParams) {
  std::string iface, network, port, publicIP, dns, mtu;
  ASSERT_TRUE(decodeBody(
      R"({"Interface":"awg1","network":"10.9.0.0/24","PORT":"51000","Public_IP":"1.2.3.4","dns":"","mtu":"1380"})",
      {{"interface", &iface},
       {"network", &network},
       {"port", &port},
       {"public_ip", &publicIP},
       {"dns", &dns},
       {"mtu", &mtu}}));
  EXPECT_EQ(iface, "awg1");
  EXPECT_EQ(network, "10.9.0.0/24");
  EXPECT_EQ(port, "51000");
  EXPECT_EQ(publicIP, "1.2.3.4");
  EXPECT_EQ(dns, "");
  EXPECT_EQ(mtu, "1380");

  // The Kelvin sign and the long s fold to k and s, so they match those letters too.
  ASSERT_TRUE(decodeBody("{\"networ\xe2\x84\xaa\":\"10.1.0.0/24\",\"dn\xc5\xbf\":\"9.9.9.9\"}",
                         {{"network", &network}, {"dns", &dns}}));
  EXPECT_EQ(network, "10.1.0.0/24");
  EXPECT_EQ(dns, "9.9.9.9");
}

TEST(UnitApi, SyncBodyIsLenient) {
  struct Case {
    const char* Body;
    bool Restart;
  } cases[] = {
      {R"({"restart":true})", true},
      {R"({"RESTART":true})", true},
      {R"({"restart":false})", false},
      {R"({"restart":"yes"})", false},
      {R"({"restart":1})", false},
      {R"({"restart":true,"Restart":"x"})", true},
      {R"({"restart":true} junk)", true},
      {R"({"restart":true)", false},
      {"", false},
      {"nope", false},
      {"[true]", false},
      {"null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeSyncBody(c.Body), c.Restart) << c.Body;
}

TEST(UnitApi, ClientOutMemberOrderAndEscapes) {
  Client c;
  c.ID = 3;
  c.Name = "my_phone";
  c.IP = "10.0.0.4";
  c.PublicKey = "PUB=";
  c.PrivateKey = "PRIVATE-SECRET";
  c.PSKKey = "PSK-SECRET";
  c.IsEnabled = "ACTIVE";
  c.CreatedAt = 1700000000;
  c.Comment = "<b>&";
  std::string bare;
  appendClientJSON(bare, c, nullptr, nullptr);
  EXPECT_EQ(
      bare,
      R"({"id":3,"name":"my_phone","ip":"10.0.0.4","public_key":"PUB=","is_enabled":"ACTIVE",)"
      R"("created_at":1700000000,"comment":"\u003cb\u003e\u0026","online":false,"endpoint":"",)"
      R"("latest_handshake":0,"transfer_rx":0,"transfer_tx":0,"total_rx":0,"total_tx":0,)"
      R"("stats_since":0})");

  // The IPv6 address follows "ip", and only when there is one.
  std::string dual;
  appendClientJSON(dual, c, nullptr, nullptr, 0, "fd4c:2b1a:93e0::4");
  EXPECT_EQ(dual, std::string(bare).insert(bare.find(",\"public_key\""),
                                           R"(,"ip6":"fd4c:2b1a:93e0::4")"));

  PeerStat live;
  live.PublicKey = "PUB=";
  live.Endpoint = "203.0.113.5:4000";
  live.LatestHandshake = nowUnix();
  live.TransferRx = 100;
  live.TransferTx = 200;
  StatRecord totals;
  totals.PublicKey = "PUB=";
  totals.Since = 1600000000;
  totals.TotalRx = 1000;
  totals.TotalTx = 2000;
  c.Comment = "";
  std::string got = "[";  // appended to what is there
  appendClientJSON(got, c, &live, &totals);
  ASSERT_EQ(got[0], '[');
  got.erase(0, 1);
  EXPECT_EQ(
      got, R"({"id":3,"name":"my_phone","ip":"10.0.0.4","public_key":"PUB=","is_enabled":"ACTIVE",)"
           R"("created_at":1700000000,"comment":"","online":true,"endpoint":"203.0.113.5:4000",)"
           R"("latest_handshake":)" +
               std::to_string(live.LatestHandshake) +
               R"(,"transfer_rx":100,"transfer_tx":200,"total_rx":1000,"total_tx":2000,)"
               R"("stats_since":1600000000,"last_seen":)" +
               std::to_string(live.LatestHandshake) + "}");
  EXPECT_EQ(got.find("SECRET"), std::string::npos);

  // The latest handshake ever seen: the live one when newer, the stored one while the
  // interface shows none, and nothing when neither is known.
  struct Case {
    int64_t Live, Stored;
    std::string Want;
  } cases[] = {
      {500, 400, R"(,"last_seen":500})"},
      {0, 400, R"(,"last_seen":400})"},
      {300, 400, R"(,"last_seen":400})"},
      {0, 0, R"(,"stats_since":1600000000})"},
  };
  for (const Case& k : cases) {
    live.LatestHandshake = k.Live;
    std::string out;
    appendClientJSON(out, c, &live, &totals, k.Stored);
    EXPECT_EQ(out.substr(out.size() - k.Want.size()), k.Want) << k.Live << " " << k.Stored;
  }
}

TEST(UnitApi, WriteJSONSortsAdHocObjects) {
  Reply rep;
  writeJSON(rep, 200, nlohmann::json{{"status", "synced"}, {"restarted", false}});
  EXPECT_EQ(rep.Status, 200);
  EXPECT_EQ(rep.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rep.Body, "{\"restarted\":false,\"status\":\"synced\"}\n");
  writeJSON(rep, 200, ojson::array());
  EXPECT_EQ(rep.Body, "[]\n");
}

TEST(UnitApi, HTurnsFailuresIntoJSONErrors) {
  bool wasWeb = webMode;
  webMode = true;
  struct Case {
    const char* Name;
    Handler Fn;
    int Status;
    const char* Body;
  } cases[] = {
      {"die", [](const Request&, Reply&) { die("Client with ID %d not found", 9); }, 400,
       "{\"error\":\"Client with ID 9 not found\"}\n"},
      {"exception", [](const Request&, Reply&) { throw std::runtime_error("boom <x>"); }, 400,
       "{\"error\":\"boom \\u003cx\\u003e\"}\n"},
      {"partial reply dropped",
       [](const Request&, Reply& rep) {
         rep.setHeader("Content-Disposition", "attachment");
         rep.Body = "half";
         die("late");
       },
       400, "{\"error\":\"late\"}\n"},
      {"own error reply kept",
       [](const Request&, Reply& rep) { writeErr(rep, 409, "server already initialized"); }, 409,
       "{\"error\":\"server already initialized\"}\n"},
  };
  for (const Case& c : cases) {
    Reply rep;
    h(c.Fn)(Request{}, rep);
    EXPECT_EQ(rep.Status, c.Status) << c.Name;
    EXPECT_EQ(rep.Body, c.Body) << c.Name;
    EXPECT_EQ(rep.header("Content-Disposition"), "") << c.Name;
    EXPECT_EQ(rep.header("Content-Type"), "application/json; charset=utf-8") << c.Name;
  }
  webMode = wasWeb;
}

TEST(UnitApi, HReleasesLockBeforeReplying) {
  ScopedProgramDir dir;
  WebModeOn web;
  Handler fn = [](const Request&, Reply&) {
    runOperation(kLocked, [](const Prepared&) { die("failed"); });
  };
  Reply rep;
  h(fn)(Request{}, rep);
  bool lockedDuringReply = !opLock.try_lock();
  if (!lockedDuringReply) opLock.unlock();
  EXPECT_FALSE(lockedDuringReply);
  EXPECT_EQ(rep.Status, 400);
  EXPECT_EQ(rep.Body, "{\"error\":\"failed\"}\n");
}

TEST(UnitApi, BusyOperationAnswers503) {
  ScopedProgramDir dir;
  WebModeOn web;
  std::chrono::milliseconds old = operationWait;
  operationWait = std::chrono::milliseconds(100);
  bool ran = false;
  Reply rep;
  {
    std::lock_guard<std::timed_mutex> busy(opLock);
    h([&](const Request&, Reply&) { runOperation(kLocked, [&](const Prepared&) { ran = true; }); })(
        Request{}, rep);
  }
  operationWait = old;
  EXPECT_FALSE(ran);
  EXPECT_EQ(rep.Status, 503);
  EXPECT_EQ(rep.Body, "{\"error\":\"another operation is running\"}\n");
}

TEST(UnitApi, RegisterAPIHasEveryRouteInOrder) {
  Router r;
  registerAPI(r);
  const char* want[][2] = {
      {"GET", "/api/setup-status"},
      {"GET", "/api/status"},
      {"GET", "/api/clients"},
      {"POST", "/api/clients"},
      {"DELETE", "/api/clients/{id}"},
      {"POST", "/api/clients/{id}/enable"},
      {"POST", "/api/clients/{id}/disable"},
      {"POST", "/api/clients/{id}/comment"},
      {"POST", "/api/clients/{id}/stats/reset"},
      {"GET", "/api/clients/{id}/config"},
      {"GET", "/api/clients/{id}/qr"},
      {"POST", "/api/server/start"},
      {"POST", "/api/server/stop"},
      {"POST", "/api/server/restart"},
      {"POST", "/api/server/sync"},
      {"POST", "/api/install-deps"},
      {"POST", "/api/init-server"},
      {"GET", "/metrics"},
      {"GET", "/api/history"},
      {"GET", "/api/clients/{id}/history"},
      {"POST", "/api/clients/{id}/limits"},
      {"POST", "/api/clients/{id}/rename"},
      {"GET", "/api/backup"},
      {"POST", "/api/restore"},
      {"POST", "/api/server/settings"},
      {"POST", "/api/clients/{id}/settings"},
  };
  ASSERT_EQ(r.Routes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(r.Routes[i].Method, want[i][0]) << i;
    EXPECT_EQ(r.Routes[i].Pattern, want[i][1]) << i;
  }
}

// The registry and the statistics file in a temporary program directory.
class UnitApiFiles : public ::testing::Test {
 protected:
  ScopedProgramDir Prog;
  std::string Dir = Prog.Dir;
  void SetUp() override { std::filesystem::create_directory(dataDir); }
  static Client client(int64_t id, const std::string& pub) {
    Client c;
    c.ID = id;
    c.Name = "c" + std::to_string(id);
    c.PublicKey = pub;
    c.IsEnabled = "ACTIVE";
    return c;
  }
};

TEST_F(UnitApiFiles, DropDeletedStatsKeepsRegisteredAndUnknownPeers) {
  std::vector<Client> before = {client(1, "A="), client(2, "B="), client(3, "D=")};
  saveRegistry({client(1, "A=")});
  std::map<std::string, PeerStat> live;
  for (const char* k : {"A=", "B=", "C="}) live[k] = PeerStat{k, "", 0, 5, 6, "off", ""};
  std::map<std::string, StatRecord> totals = sampleStats(live);
  ASSERT_EQ(totals.size(), 3u);

  dropDeletedStats(before, &totals);
  // B= was registered before and is gone now; C= never was a client and keeps its totals.
  std::vector<std::string> kept, stored;
  for (const auto& [k, r] : totals) kept.push_back(k);
  StatsStore s;
  std::string text;
  ASSERT_EQ(readFile(statsFile, text), "");
  ASSERT_TRUE(parseStats(text, s));
  for (const auto& [k, r] : s.Peers) stored.push_back(k);
  EXPECT_EQ(kept, (std::vector<std::string>{"A=", "C="}));
  EXPECT_EQ(stored, (std::vector<std::string>{"A=", "C="}));
}

TEST_F(UnitApiFiles, DropDeletedStatsWithoutRegistryChangesNothing) {
  std::map<std::string, PeerStat> live = {{"B=", PeerStat{"B=", "", 0, 1, 2, "off", ""}}};
  sampleStats(live);
  bool wasWeb = webMode;
  webMode = true;  // a missing registry raises as it would in the server
  dropDeletedStats({client(2, "B=")}, nullptr);
  webMode = wasWeb;
  std::string text;
  StatsStore s;
  ASSERT_EQ(readFile(statsFile, text), "");
  ASSERT_TRUE(parseStats(text, s));
  EXPECT_EQ(s.Peers.count("B="), 1u);
}

// Status requests racing each other while new samples replace the one they read count the
// online peers of a whole sample each.
TEST_F(UnitApiFiles, StatusCountsOnlineFromASampleItHolds) {
  WebModeOn web;
  spit(configFile, "SERVER_INTERFACE=\"awg0\"\n");
  saveRegistry({client(1, "A=")});
  TempDir bin;
  {
    std::ofstream dump(bin.path("dump"));
    dump << "priv\tpub\t51820\toff\n";
    for (int i = 0; i < 300; i++)
      dump << "P" << i << "=\t(none)\t(none)\t10.0." << i / 250 << "." << i % 250 << "/32\t"
           << (i % 2 ? static_cast<long long>(time(nullptr)) : 0) << "\t1\t1\toff\n";
  }
  std::ofstream(bin.path("awg")) << "#!/bin/sh\nexec cat " << bin.path("dump") << "\n";
  std::filesystem::permissions(bin.path("awg"), std::filesystem::perms::owner_all);
  ScopedPath path(bin.Path);
  Router r;
  registerAPI(r);
  std::vector<std::thread> ts;
  std::vector<std::string> bodies(8);
  for (size_t t = 0; t < bodies.size(); t++)
    ts.emplace_back([&r, &bodies, t] {
      for (int i = 0; i < 40; i++) {
        Request req;
        req.Method = "GET";
        req.Path = "/api/status";
        Reply rep;
        r.serve(req, rep);
        if (rep.Status != 200 || rep.Body.find("\"online_clients\":150") == std::string::npos) {
          bodies[t] = std::to_string(rep.Status) + " " + rep.Body;
          return;
        }
      }
    });
  for (auto& t : ts) t.join();
  for (const std::string& b : bodies) EXPECT_EQ(b, "");
}
