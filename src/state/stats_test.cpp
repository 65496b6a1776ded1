#include "state/stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "state/history.h"
#include "test_support.h"

namespace {

// Points dataDir and statsFile at a fresh temporary directory for one test.
struct StatsDir : ::testing::Test {
  ScopedProgramDir Prog;
  std::string Dir = Prog.Dir;
  void SetUp() override { std::filesystem::create_directory(dataDir); }
  std::vector<std::string> dataFiles() const { return dirEntries(dataDir); }
};

// The store as loadStatsLocked reads it, which must succeed.
StatsStore loaded() {
  StatsStore s;
  EXPECT_TRUE(loadStatsLocked(s));
  return s;
}

std::string recordText(const StatRecord& r) {
  std::ostringstream o;
  o << r.PublicKey << " since=" << r.Since << " updated=" << r.UpdatedAt << " total=" << r.TotalRx
    << "/" << r.TotalTx << " last=" << r.LastRx << "/" << r.LastTx;
  return o.str();
}

TEST(StatsParseDump, Shapes) {
  const std::string iface = "PRIVKEY=\tPUBKEY=\t51820\toff\n";
  struct Case {
    const char* Name;
    std::string Dump;
    std::vector<PeerStat> Want;
  };
  const Case cases[] = {
      {"empty output", "", {}},
      {"interface line only", iface, {}},
      {"interface line with blank lines", "\n\n" + iface + "\n  \n", {}},
      {"one peer with endpoint",
       iface + "peerA=\tpsk=\t203.0.113.5:4242\t10.8.0.2/32\t1700000000\t5000\t7000\t25\n",
       {{"peerA=", "203.0.113.5:4242", 1700000000, 5000, 7000, "25", "10.8.0.2/32"}}},
      {"AmneziaWG's interface line: port, Jc..H4, then fwmark",
       "PRIVKEY=\tPUBKEY=\t51820\t10\t20\t199\t117\t118\t1400370384\t880680364\t938254384\t922070353"
       "\toff\npeerG=\tpsk=\t203.0.113.2:58276\t10.0.0.2/32\t1797939572\t308\t335\toff\n",
       {{"peerG=", "203.0.113.2:58276", 1797939572, 308, 335, "off", "10.0.0.2/32"}}},
      {"AmneziaWG 2.0's interface line: Jc..S4, H ranges, I1-I5 (spaces inside), then fwmark",
       "PRIVKEY=\tPUBKEY=\t443\t4\t40\t70\t11\t22\t33\t8\t100-200\t300-400\t5\t600-700"
       "\t<b 0xc3> <r 16>\t(null)\t(null)\t(null)\t(null)\toff\n"
       "peerH=\tpsk=\t203.0.113.2:4500\t10.0.0.3/32\t1797939600\t92\t148\t25\n",
       {{"peerH=", "203.0.113.2:4500", 1797939600, 92, 148, "25", "10.0.0.3/32"}}},
      {"(none) endpoint and off keepalive",
       iface + "peerB=\t(none)\t(none)\t10.8.0.3/32\t0\t0\t0\toff\n",
       {{"peerB=", "", 0, 0, 0, "off", "10.8.0.3/32"}}},
      {"unparsable numbers count as 0",
       iface + "peerC=\tpsk=\t1.2.3.4:5\t10.8.0.4/32\tsoon\t12x\t-\toff\n",
       {{"peerC=", "1.2.3.4:5", 0, 0, 0, "off", "10.8.0.4/32"}}},
      {"short line skipped, blank line skipped, spaces split",
       iface + "short=\tpsk=\t(none)\t10.8.0.5/32\t0\t0\t0\n\n" +
           "peerD=  psk=   (none)  10.8.0.6/32   5   6   7   off   extra  more\n",
       {{"peerD=", "", 5, 6, 7, "off", "10.8.0.6/32"}}},
      {"a later line with the same key replaces an earlier one",
       iface + "peerE=\tpsk=\t(none)\t10.8.0.7/32\t1\t2\t3\toff\n" +
           "peerE=\tpsk=\t9.9.9.9:1\t10.8.0.7/32\t4\t5\t6\t15\n" +
           "peerF=\tpsk=\t(none)\t10.8.0.8/32\t-1\t9223372036854775807\t0\toff",
       {{"peerE=", "9.9.9.9:1", 4, 5, 6, "15", "10.8.0.7/32"},
        {"peerF=", "", -1, 9223372036854775807LL, 0, "off", "10.8.0.8/32"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = parseDump(c.Dump);
    ASSERT_EQ(got.size(), c.Want.size());
    for (const PeerStat& w : c.Want) {
      auto it = got.find(w.PublicKey);
      ASSERT_NE(it, got.end()) << w.PublicKey;
      const PeerStat& g = it->second;
      EXPECT_EQ(g.PublicKey, w.PublicKey);
      EXPECT_EQ(g.Endpoint, w.Endpoint);
      EXPECT_EQ(g.LatestHandshake, w.LatestHandshake);
      EXPECT_EQ(g.TransferRx, w.TransferRx);
      EXPECT_EQ(g.TransferTx, w.TransferTx);
      EXPECT_EQ(g.Keepalive, w.Keepalive);
      EXPECT_EQ(g.AllowedIPs, w.AllowedIPs);
    }
  }
}

TEST_F(StatsDir, PeerStatsRunsTheDump) {
  // A stand-in awg on PATH that logs its arguments and prints a dump, or fails when the
  // interface is "down".
  std::string bin = Dir + "/bin";
  std::filesystem::create_directory(bin);
  spit(bin + "/awg",
       "#!/bin/sh\n"
       "echo \"$@\" >> " + Dir + "/calls\n"
       "[ \"$2\" = down ] && exit 1\n"
       "printf 'priv\\tpub\\t51820\\toff\\nK1\\t(none)\\t1.2.3.4:5\\t10.8.0.2/32\\t7\\t8\\t9\\toff\\n'\n");
  std::filesystem::permissions(bin + "/awg", std::filesystem::perms::owner_all);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto up = peerStats("awg0");
  auto down = peerStats("down");
  auto none = peerStats("");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up["K1"].Endpoint, "1.2.3.4:5");
  EXPECT_EQ(up["K1"].TransferTx, 9);
  EXPECT_TRUE(down.empty());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(slurp(Dir + "/calls"), "show awg0 dump\nshow down dump\n");
}

TEST(StatsOnline, Window) {
  const int64_t now = 1700000000;
  struct Case {
    const char* Name;
    int64_t Handshake;
    bool Want;
  };
  const Case cases[] = {
      {"never", 0, false},
      {"just now", now, true},
      {"150 s ago", now - 150, true},
      {"151 s ago", now - 151, false},
      {"an hour ago", now - 3600, false},
      {"in the future", now + 600, true},
  };
  for (const Case& c : cases) {
    PeerStat p;
    p.LatestHandshake = c.Handshake;
    EXPECT_EQ(p.Online(now), c.Want) << c.Name;
  }
  PeerStat recent;
  recent.LatestHandshake = static_cast<int64_t>(time(nullptr)) - 10;
  EXPECT_TRUE(recent.Online());
  recent.LatestHandshake = static_cast<int64_t>(time(nullptr)) - 1000;
  EXPECT_FALSE(recent.Online());
}

TEST(StatsAccumulate, Directions) {
  struct Case {
    int64_t Total, Last, Live, Want;
  };
  const Case cases[] = {
      {0, 5000, 8000, 3000},      // counter grew
      {3000, 8000, 1200, 4200},   // interface restarted: the whole live counter
      {100, 700, 700, 100},       // unchanged
      {0, 0, 900, 900},           // after a reset of a peer that was not live
      {50, 10, 0, 50},            // restarted, nothing sent yet
  };
  for (const Case& c : cases)
    EXPECT_EQ(accumulate(c.Total, c.Last, c.Live), c.Want)
        << c.Total << " " << c.Last << " " << c.Live;
}

TEST(StatsFormat, ExactText) {
  StatsStore s;
  EXPECT_EQ(statsJSON(s), "{\n  \"peers\": {}\n}");
  s.Peers["b<key>"] = {"b<key>", 10, 20, 30, 40, 50, 60};
  s.Peers["Akey"] = {"Akey", 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(statsJSON(s),
            "{\n"
            "  \"peers\": {\n"
            "    \"Akey\": {\n"
            "      \"public_key\": \"Akey\",\n"
            "      \"since\": 1,\n"
            "      \"updated_at\": 2,\n"
            "      \"total_rx\": 3,\n"
            "      \"total_tx\": 4,\n"
            "      \"last_rx\": 5,\n"
            "      \"last_tx\": 6\n"
            "    },\n"
            "    \"b\\u003ckey\\u003e\": {\n"
            "      \"public_key\": \"b\\u003ckey\\u003e\",\n"
            "      \"since\": 10,\n"
            "      \"updated_at\": 20,\n"
            "      \"total_rx\": 30,\n"
            "      \"total_tx\": 40,\n"
            "      \"last_rx\": 50,\n"
            "      \"last_tx\": 60\n"
            "    }\n"
            "  }\n"
            "}");
}

// The statistics file as the JSON library writes the same members in the same order.
std::string libraryStatsText(const StatsStore& s) {
  ojson peers = ojson::object();
  for (const auto& [key, r] : s.Peers) {
    ojson rec = {{"public_key", r.PublicKey}, {"since", r.Since},       {"updated_at", r.UpdatedAt},
                 {"total_rx", r.TotalRx},     {"total_tx", r.TotalTx}, {"last_rx", r.LastRx},
                 {"last_tx", r.LastTx}};
    if (r.MonthStart != 0) {
      rec["month_start"] = r.MonthStart;
      rec["month_rx"] = r.MonthRx;
      rec["month_tx"] = r.MonthTx;
    }
    peers[key] = rec;
  }
  return jsonText(ojson{{"peers", peers}}, 2);
}

TEST(StatsFormat, SameTextAsTheJSONLibrary) {
  StatRecord month{"m", 1, 2, 3, 4, 5, 6};
  month.MonthStart = 1700000000;
  month.MonthRx = 7;
  month.MonthTx = -8;
  const std::vector<std::vector<StatRecord>> stores = {
      {},
      {{"k1+/=", 1700000000, 1700000100, 9223372036854775807LL, 0, 5, 6}},
      {{"a\"b\\c", -1, 0, 0, -9223372036854775807LL - 1, 0, 1}, month},
      {{"\xc3\xa4\xe6\x97\xa5", 0, 0, 0, 0, 0, 0}, {"bad\xff\x01byte", 1, 1, 1, 1, 1, 1}},
      {{"<&>", 3, 3, 3, 3, 3, 3}, {"", 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& records : stores) {
    StatsStore s;
    for (const StatRecord& r : records) s.Peers[r.PublicKey] = r;
    EXPECT_EQ(statsJSON(s), libraryStatsText(s)) << records.size() << " records";
  }
}

TEST(StatsFormat, RoundTrip) {
  StatsStore s;
  s.Peers["k1+/="] = {"k1+/=", 1700000000, 1700000100, 9223372036854775807LL, 0, 5, 6};
  s.Peers["k&2"] = {"k&2", -1, 0, 0, -7, 0, 1};
  StatsStore back;
  ASSERT_TRUE(parseStats(statsJSON(s), back));
  EXPECT_EQ(back.Peers, s.Peers);
}

TEST(StatsFormat, Reading) {
  struct Case {
    const char* Name;
    const char* Text;
    bool Ok;
    size_t Peers;
  };
  const Case cases[] = {
      {"null", "null", true, 0},
      {"empty object", "{}", true, 0},
      {"null peers", "{\"peers\": null}", true, 0},
      {"unknown keys ignored", "{\"x\": 1, \"peers\": {\"k\": {\"total_rx\": 5, \"y\": \"z\"}}}",
       true, 1},
      {"null record", "{\"peers\": {\"k\": null}}", true, 1},
      {"empty file", "", false, 0},
      {"not JSON", "garbage{", false, 0},
      {"array", "[]", false, 0},
      {"peers not an object", "{\"peers\": [1]}", false, 0},
      {"text counter", "{\"peers\": {\"k\": {\"total_rx\": \"5\"}}}", false, 0},
      {"fractional counter", "{\"peers\": {\"k\": {\"total_rx\": 1.5}}}", false, 0},
      {"counter beyond 64 bits", "{\"peers\": {\"k\": {\"total_rx\": 18446744073709551615}}}",
       false, 0},
      {"numeric key", "{\"peers\": {\"k\": {\"public_key\": 5}}}", false, 0},
  };
  for (const Case& c : cases) {
    StatsStore s;
    EXPECT_EQ(parseStats(c.Text, s), c.Ok) << c.Name;
    EXPECT_EQ(s.Peers.size(), c.Peers) << c.Name;
  }
  StatsStore s;
  ASSERT_TRUE(parseStats("{\"peers\": {\"k\": {\"total_rx\": 5, \"last_tx\": 9}}}", s));
  EXPECT_EQ(s.Peers["k"], (StatRecord{"", 0, 0, 5, 0, 0, 9}));
}

// The hand reader takes what statsJSON writes and whatever else it can read exactly as the
// library does; every other text it leaves to the library, which decides.
TEST(StatsFormat, PlainReaderReadsAsTheLibraryDoes) {
  StatsStore written;
  written.Peers["k1+/="] = {"k1+/=", 1700000000, 1700000100, 9223372036854775807LL, 0, 5, 6};
  written.Peers["k2"] = {"k2", -1, 0, 0, -9223372036854775807LL - 1, 0, 1, 1700000000, 7, 8};
  written.Peers["k3"] = {"other", 0, 0, 0, 0, 0, 0};
  struct Case {
    std::string Text;
    bool Plain;  // read by hand; else left to the library
  };
  const Case cases[] = {
      {statsJSON(written), true},
      {statsJSON(StatsStore()), true},
      {"{\"peers\":{\"b\":{},\"a\":{\"total_rx\":1}}}", true},  // keys out of order
      {"{\"peers\": {\"k\": {\"total_rx\": 5}, \"k\": {\"total_tx\": 6}}}", true},  // last wins
      {"{\"peers\": {\"k\": {\"total_rx\": 5, \"total_rx\": null, \"public_key\": \"p\","
       " \"public_key\": null}}}", true},
      {"{\"peers\": {\"k\": {\"month_rx\": 5, \"x\": \"y\", \"z\": -0, \"w\": null}}}", true},
      {" \n{ \"peers\" : { } } \n", true},
      {"{\"peers\": {\"k\": {\"total_rx\": -9223372036854775808}}}", true},
      {"{\"peers\": {\"k\": {\"flag\": true, \"other\": false}}}", true},  // not ours
      // Left to the library: other shapes, escapes, other values and numbers, invalid text.
      {"null", false},
      {"{}", false},
      {"{\"peers\": null}", false},
      {"{\"peers\": {\"k\": null}}", false},
      {"{\"x\": 1, \"peers\": {}}", false},
      {"{\"peers\": {}, \"peers\": {\"k\": {}}}", false},
      {"{\"peers\": {\"k\\u0041\": {}}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": 1.5}}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": 1e3}}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": 01}}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": 9223372036854775808}}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": \"5\"}}}", false},
      {"{\"peers\": {\"k\": {\"public_key\": 5}}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": true}}}", false},
      {"{\"peers\": {\"k\": {\"public_key\": false}}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": 5}}", false},
      {"{\"peers\": {\"k\": {\"total_rx\": 5}}} x", false},
      {"{\"peers\": {\"caf\xc3\xa9\": {}}}", false},
  };
  for (const Case& c : cases) {
    StatsStore plain, library;
    bool read = parsePlainStats(c.Text, plain);
    EXPECT_EQ(read, c.Plain) << c.Text;
    bool valid = parseStatsJSON(c.Text, library);
    if (read) {
      EXPECT_TRUE(valid) << c.Text;
      EXPECT_EQ(plain.Peers, library.Peers) << c.Text;
    }
    StatsStore either;
    EXPECT_EQ(parseStats(c.Text, either), valid) << c.Text;
    EXPECT_EQ(either.Peers, library.Peers) << c.Text;
  }
  StatsStore back;
  ASSERT_TRUE(parsePlainStats(statsJSON(written), back));
  EXPECT_EQ(back.Peers, written.Peers);
}

// A month's traffic means nothing without the month it belongs to: it is read as no month
// kept, so what was read is what is written back.
TEST(StatsFormat, MonthCountersWithoutTheirMonthAreDropped) {
  StatsStore s;
  ASSERT_TRUE(parseStats("{\"peers\": {\"k\": {\"month_rx\": 5000, \"month_tx\": 7}}}", s));
  EXPECT_EQ(s.Peers["k"].MonthRx, 0);
  EXPECT_EQ(s.Peers["k"].MonthTx, 0);
  StatsStore again;
  ASSERT_TRUE(parseStats(statsJSON(s), again));
  EXPECT_EQ(again.Peers, s.Peers);
}

TEST_F(StatsDir, LoadMissingAndNull) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(loaded().Peers.empty());
  spit(statsFile, "null");
  EXPECT_TRUE(loaded().Peers.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slurp(statsFile), "null");
}

// Reading /proc/self/mem at offset 0 fails with EIO: a file that is there but cannot be read
// now. Its totals are neither read as zeros nor saved over.
TEST_F(StatsDir, UnreadableFileSkipsTheSample) {
  spit(statsFile, "{\"peers\": {\"k\": {\"total_rx\": 5}}}");
  std::string kept = statsFile + ".real";
  ASSERT_EQ(std::rename(statsFile.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/mem", statsFile.c_str()), 0);
  testing::internal::CaptureStderr();
  StatsStore s;
  EXPECT_FALSE(loadStatsLocked(s));
  std::map<std::string, StatRecord> totals = sampleStats({{"k", livePeer("k", 10, 20)}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(totals.empty());
  EXPECT_EQ(err, "WARN: Failed to read stats: read " + statsFile + ": Input/output error\n"
                 "WARN: Failed to read stats: read " + statsFile + ": Input/output error\n");
  EXPECT_EQ(dirEntries(dataDir), (std::vector<std::string>{"awg_stats.json", "awg_stats.json.real",
                                                           "awg_stats.lock"}));
}

TEST(Stats, AccumulateSaturates) {
  struct Case {
    int64_t Total, Last, Live, Want;
  } cases[] = {
      {10, 5, 8, 13},
      {10, 5, 2, 12},  // the counters started again from zero
      {INT64_MAX - 1, 0, 5, INT64_MAX},
      {INT64_MAX, 0, INT64_MAX, INT64_MAX},
      {0, 0, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accumulate(c.Total, c.Last, c.Live), c.Want) << c.Total << " " << c.Last << " " << c.Live;
}

TEST_F(StatsDir, EveryLoadReadsTheFileAsItIsNow) {
  const std::string a = "{\"peers\": {\"k\": {\"total_rx\": 5}}}";
  const std::string b = "{\"peers\": {\"k\": {\"total_rx\": 6}}}";
  for (const std::string* text : {&a, &b, &a}) {
    spit(statsFile, *text);
    EXPECT_EQ(loaded().Peers["k"].TotalRx, text == &a ? 5 : 6);
  }
  spit(statsFile, "{");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(loaded().Peers.empty());
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StatsDir, InvalidFileMovedAside) {
  for (const char* text : {"not json at all", ""}) {
    spit(statsFile + ".bad", "older backup");
    spit(statsFile, text);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loaded().Peers.empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARN: Stats file " + statsFile + " is invalid — backing it up as " + statsFile +
                  ".bad and starting fresh\n")
        << text;
    EXPECT_FALSE(std::filesystem::exists(statsFile)) << text;
    EXPECT_EQ(slurp(statsFile + ".bad"), text);
  }
}

TEST_F(StatsDir, SaveIsAtomicAndPrivate) {
  StatsStore s;
  s.Peers["k"] = {"k", 1, 2, 3, 4, 5, 6};
  saveStatsLocked(s);
  EXPECT_EQ(slurp(statsFile), statsJSON(s));
  struct stat st;
  ASSERT_EQ(stat(statsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"awg_stats.json"});
  StatsStore back = loaded();
  EXPECT_EQ(back.Peers, s.Peers);
}

TEST_F(StatsDir, SaveCreatesDataDir) {
  std::filesystem::remove_all(dataDir);
  dataDir = Dir + "/a/b";
  statsFile = dataDir + "/awg_stats.json";
  saveStatsLocked(StatsStore());
  EXPECT_EQ(slurp(statsFile), "{\n  \"peers\": {}\n}");
}

TEST_F(StatsDir, SaveFailuresOnlyWarn) {
  // The statistics path is a directory: the rename fails, the temporary file goes.
  std::filesystem::create_directory(statsFile);
  spit(statsFile + "/keep", "x");
  testing::internal::CaptureStderr();
  saveStatsLocked(StatsStore());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("WARN: Failed to write stats: ", 0), 0u) << err;
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"awg_stats.json"});

  // The data directory cannot be made.
  std::string blocker = Dir + "/file";
  spit(blocker, "x");
  dataDir = blocker + "/data";
  statsFile = dataDir + "/awg_stats.json";
  testing::internal::CaptureStderr();
  saveStatsLocked(StatsStore());
  EXPECT_EQ(sampleStats({{"k", livePeer("k", 1, 2)}}).size(), 1u);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("WARN: Failed to create data dir for stats: ", 0), 0u) << err;
}

TEST_F(StatsDir, SampleCounts) {
  auto first = sampleStats({{"A", livePeer("A", 5000, 7000)}});
  ASSERT_EQ(first.size(), 1u);
  const StatRecord a = first["A"];
  EXPECT_EQ(a.PublicKey, "A");
  EXPECT_EQ(a.TotalRx, 0);
  EXPECT_EQ(a.TotalTx, 0);
  EXPECT_EQ(a.LastRx, 5000);
  EXPECT_EQ(a.LastTx, 7000);
  EXPECT_EQ(a.Since, a.UpdatedAt);
  EXPECT_GT(a.Since, 0);
  EXPECT_EQ(loaded().Peers, first);

  struct Step {
    int64_t Rx, Tx, TotalRx, TotalTx;
  };
  const Step steps[] = {
      {8000, 9000, 3000, 2000},  // grew by 3000 and 2000
      {1200, 100, 4200, 2100},   // interface restarted
      {1500, 100, 4500, 2100},   // one direction only
  };
  for (const Step& st : steps) {
    auto got = sampleStats({{"A", livePeer("A", st.Rx, st.Tx)}})["A"];
    SCOPED_TRACE(recordText(got));
    EXPECT_EQ(got.TotalRx, st.TotalRx);
    EXPECT_EQ(got.TotalTx, st.TotalTx);
    EXPECT_EQ(got.LastRx, st.Rx);
    EXPECT_EQ(got.LastTx, st.Tx);
    EXPECT_EQ(got.Since, a.Since);
    EXPECT_EQ(loaded().Peers["A"], got);
  }
}

TEST_F(StatsDir, UnchangedSampleWritesNothing) {
  // Compact text, which any save would replace with the indented form.
  const std::string stored =
      "{\"peers\":{\"A\":{\"public_key\":\"A\",\"since\":10,\"updated_at\":42,\"total_rx\":7,"
      "\"total_tx\":8,\"last_rx\":100,\"last_tx\":200},\"Gone\":{\"public_key\":\"Gone\","
      "\"total_rx\":1}}}";
  spit(statsFile, stored);
  auto got = sampleStats({{"A", livePeer("A", 100, 200)}});
  EXPECT_EQ(slurp(statsFile), stored);
  EXPECT_EQ(got["A"], (StatRecord{"A", 10, 42, 7, 8, 100, 200}));
  ASSERT_EQ(got.count("Gone"), 1u);  // peers that are not live are returned too
  EXPECT_EQ(got["Gone"].TotalRx, 1);

  got = sampleStats({});
  EXPECT_EQ(slurp(statsFile), stored);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(StatsDir, ResetThenSample) {
  sampleStats({{"A", livePeer("A", 100, 100)}});
  sampleStats({{"A", livePeer("A", 600, 700)}});
  StatRecord r = resetStats("A", 0, 0);
  EXPECT_EQ(r.PublicKey, "A");
  EXPECT_EQ(r.TotalRx + r.TotalTx + r.LastRx + r.LastTx, 0);
  EXPECT_EQ(r.Since, r.UpdatedAt);
  EXPECT_EQ(loaded().Peers["A"], r);

  auto got = sampleStats({{"A", livePeer("A", 900, 400)}})["A"];
  EXPECT_EQ(got.TotalRx, 900);
  EXPECT_EQ(got.TotalTx, 400);
  EXPECT_EQ(got.Since, r.Since);

  // A reset with the live counters counts from the present moment.
  resetStats("A", 900, 400);
  got = sampleStats({{"A", livePeer("A", 950, 420)}})["A"];
  EXPECT_EQ(got.TotalRx, 50);
  EXPECT_EQ(got.TotalTx, 20);
}

TEST_F(StatsDir, ReplacedTotalsCountFromTheLiveCounters) {
  sampleStats({{"old", livePeer("old", 10, 10)}});
  StatsStore restored;
  for (const char* pub : {"A", "B"}) {
    StatRecord r;
    r.PublicKey = pub;
    r.TotalRx = 1000;
    r.TotalTx = 2000;
    r.LastRx = r.LastTx = 123;  // another interface's
    restored.Peers[pub] = r;
  }
  ASSERT_TRUE(
      replaceStats(restored, {{"A", livePeer("A", 5000, 7000)}, {"C", livePeer("C", 9, 9)}}));
  StatsStore s = loaded();
  EXPECT_EQ(s.Peers.size(), 2u) << "only the restored records";
  struct {
    const char* Pub;
    int64_t LiveRx, LiveTx;  // the next reading
    int64_t WantRx, WantTx;  // the totals after it
  } cases[] = {
      {"A", 5000, 7000, 1000, 2000},  // on the running interface: nothing counted twice
      {"A", 5100, 7200, 1100, 2200},
      {"B", 40, 50, 1040, 2050},  // not live: its peer starts from zero
  };
  for (const auto& c : cases) {
    StatRecord got = sampleStats({{c.Pub, livePeer(c.Pub, c.LiveRx, c.LiveTx)}})[c.Pub];
    EXPECT_EQ(got.TotalRx, c.WantRx) << c.Pub << " " << c.LiveRx;
    EXPECT_EQ(got.TotalTx, c.WantTx) << c.Pub << " " << c.LiveTx;
  }
}

TEST_F(StatsDir, Delete) {
  const std::string stored = "{\"peers\":{\"A\":{\"public_key\":\"A\",\"total_rx\":1}}}";
  spit(statsFile, stored);
  deleteStats("B");
  EXPECT_EQ(slurp(statsFile), stored);
  deleteStats("A");
  EXPECT_EQ(slurp(statsFile), "{\n  \"peers\": {}\n}");
}

TEST_F(StatsDir, LockFileIsPrivate) {
  resetStats("A", 0, 0);
  struct stat st;
  ASSERT_EQ(stat((dataDir + "/awg_stats.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StatsDir, ConcurrentResetsAreAllKept) {
  const int kProcs = 6, kThreads = 3, kEach = 15;
  // Every child waits for the pipe to close, so all of them start together.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) > 0) {
      }
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; t++)
        ts.emplace_back([p, t] {
          for (int i = 0; i < kEach; i++)
            resetStats("p" + std::to_string(p) + "t" + std::to_string(t) + "i" + std::to_string(i),
                       i, i);
        });
      for (auto& t : ts) t.join();
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(loaded().Peers.size(), static_cast<size_t>(kProcs * kThreads * kEach));
}

}  // namespace

namespace {

// Sets the tool's clock for one scope.
struct FakeNow {
  explicit FakeNow(int64_t t) { set(t); }
  void set(int64_t t) { setenv("AWG_CORVANE_FAKE_NOW", std::to_string(t).c_str(), 1); }
  ~FakeNow() { unsetenv("AWG_CORVANE_FAKE_NOW"); }
};

const int64_t kJan = 1798761600;  // 2027-01-01 00:00:00 UTC
const int64_t kFeb = 1801440000;  // 2027-02-01 00:00:00 UTC

}  // namespace

// A reading is folded in one pass through the totals in key order: peers seen for the first
// time before, between and after the ones kept, a kept one the reading leaves out, and kept
// ones whose counters did not move all come out as a look-up per peer would make them.
TEST_F(StatsDir, AReadingFoldsWhereverItsKeysFallAmongTheKept) {
  FakeNow clock(kJan + 500);
  StatsStore kept;
  kept.Peers["b"] = {"b", kJan, kJan + 100, 1000, 2000, 10, 20};
  kept.Peers["d"] = {"d", kJan, kJan + 100, 5, 6, 7, 8};
  kept.Peers["f"] = {"f", kJan, kJan + 100, 1, 1, 1, 1};
  kept.Peers["h"] = {"h", kJan, kJan + 100, 3, 3, 3, 3};
  ASSERT_TRUE(saveStatsLocked(kept));
  std::map<std::string, PeerStat> live;
  for (auto [pub, rx, tx] : {std::tuple{"a", 50, 60}, {"b", 15, 25}, {"c", 70, 80}, {"d", 7, 8},
                             {"e", 1, 2}, {"h", 4, 3}, {"i", 9, 9}})
    live[pub] = livePeer(pub, rx, tx);
  std::map<std::string, StatRecord> want = {
      {"a", {"a", kJan + 500, kJan + 500, 0, 0, 50, 60}},
      {"b", {"b", kJan, kJan + 500, 1005, 2005, 15, 25}},
      {"c", {"c", kJan + 500, kJan + 500, 0, 0, 70, 80}},
      {"d", {"d", kJan, kJan + 100, 5, 6, 7, 8}},  // did not move
      {"e", {"e", kJan + 500, kJan + 500, 0, 0, 1, 2}},
      {"f", {"f", kJan, kJan + 100, 1, 1, 1, 1}},  // not in the reading
      {"h", {"h", kJan, kJan + 500, 4, 3, 4, 3}},
      {"i", {"i", kJan + 500, kJan + 500, 0, 0, 9, 9}},
  };
  EXPECT_EQ(sampleStats(live), want);
  EXPECT_EQ(loaded().Peers, want);
  // Nothing moved since: the same reading changes nothing and writes nothing.
  std::string before = slurp(statsFile);
  clock.set(kJan + 600);
  EXPECT_EQ(sampleStats(live), want);
  EXPECT_EQ(slurp(statsFile), before);
}

TEST_F(StatsDir, MonthKeptOnlyWhenAsked) {
  FakeNow clock(kJan + 100);
  sampleStats({{"A", livePeer("A", 100, 100)}, {"B", livePeer("B", 0, 0)}});
  sampleStats({{"A", livePeer("A", 200, 300)}, {"B", livePeer("B", 10, 0)}});
  EXPECT_EQ(slurp(statsFile).find("month"), std::string::npos) << "no month without a monthly quota";

  StatRecord a = keepMonthStats("A", true, 0, 0);
  std::string kept = slurp(statsFile);
  EXPECT_EQ(keepMonthStats("A", true, 0, 0), a);
  EXPECT_EQ(slurp(statsFile), kept) << "asking again changes nothing";
  EXPECT_EQ(loaded().Peers["A"], a);
  EXPECT_EQ((std::vector<int64_t>{a.MonthStart, a.MonthRx, a.MonthTx, a.TotalRx, a.TotalTx}),
            (std::vector<int64_t>{kJan, 100, 200, 100, 200}))
      << "the month holds the month's traffic so far";

  struct Step {
    int64_t Now, Rx, Tx, MonthStart, MonthRx, MonthTx, TotalRx, TotalTx;
  } steps[] = {
      {kJan + 200, 250, 300, kJan, 150, 200, 150, 200},
      {kFeb - 1, 260, 310, kJan, 160, 210, 160, 210},
      {kFeb, 300, 310, kFeb, 40, 0, 200, 210},  // the sample across the turn counts in February
      {kFeb + 5, 300, 310, kFeb, 40, 0, 200, 210},
      {kFeb + 9, 5, 5, kFeb, 45, 5, 205, 215},  // the interface restarted
  };
  for (const Step& st : steps) {
    clock.set(st.Now);
    StatRecord got = sampleStats({{"A", livePeer("A", st.Rx, st.Tx)}})["A"];
    EXPECT_EQ((std::vector<int64_t>{got.MonthStart, got.MonthRx, got.MonthTx, got.TotalRx, got.TotalTx}),
              (std::vector<int64_t>{st.MonthStart, st.MonthRx, st.MonthTx, st.TotalRx, st.TotalTx}))
        << "at " << st.Now;
    EXPECT_EQ(loaded().Peers["A"], got);
  }
  EXPECT_EQ(loaded().Peers["B"].MonthStart, 0) << "other peers are left alone";

  // A reset restarts the totals, not the month; the month goes when no longer asked for.
  StatRecord r = resetStats("A", 5, 5);
  EXPECT_EQ((std::vector<int64_t>{r.TotalRx, r.MonthStart, r.MonthRx, r.MonthTx}),
            (std::vector<int64_t>{0, kFeb, 45, 5}));
  keepMonthStats("A", false, 0, 0);
  EXPECT_EQ(slurp(statsFile).find("month"), std::string::npos);
}

TEST_F(StatsDir, MonthForAPeerNotSeenYet) {
  FakeNow clock(kJan + 100);
  keepMonthStats("N", true, 70, 80);
  sampleStats({{"N", livePeer("N", 100, 100)}});
  StatRecord n = loaded().Peers["N"];
  EXPECT_EQ((std::vector<int64_t>{n.TotalRx, n.TotalTx, n.MonthRx, n.MonthTx}),
            (std::vector<int64_t>{30, 20, 30, 20}))
      << "counted from the live counters given";
  std::string text = slurp(statsFile);
  StatsStore back;
  ASSERT_TRUE(parseStats(text, back));
  EXPECT_EQ(statsJSON(back), text) << "month members round-trip";
  keepMonthStats("Unknown", false, 0, 0);
  EXPECT_EQ(slurp(statsFile), text) << "nothing to stop, nothing written";
}

// A month started mid-month (a monthly quota given by hand, or a statistics file without
// months) takes the month's traffic so far from the daily history, and nothing older.
TEST_F(StatsDir, MonthStartedMidMonthTakesTheMonthsHistory) {
  struct Case {
    const char* Name;
    std::vector<std::pair<int64_t, HistoryDelta>> History;  // when, what
    int64_t MonthRx, MonthTx;
  } cases[] = {
      {"no history", {}, 0, 0},
      {"this month's days",
       {{kJan + 10, {"A", 100, 1, 0}}, {kJan + 5 * 86400, {"A", 20, 2, 0}},
        {kJan + 20 * 86400, {"A", 3, 4, 0}}},
       123, 7},
      {"the month before and other clients left out",
       {{kJan - 1, {"A", 5000, 5000, 0}}, {kJan + 10, {"A", 7, 8, 0}},
        {kJan + 10, {"B", 900, 900, 0}}},
       7, 8},
  };
  for (const Case& c : cases) {
    ScopedProgramDir prog;
    std::filesystem::create_directory(dataDir);
    for (const auto& [when, delta] : c.History) recordHistory({delta}, when);
    FakeNow clock(kJan + 20 * 86400 + 3600);
    sampleStats({{"A", livePeer("A", 40, 50)}});  // first sight
    StatRecord a = keepMonthStats("A", true, 0, 0);
    EXPECT_EQ((std::vector<int64_t>{a.MonthStart, a.MonthRx, a.MonthTx}),
              (std::vector<int64_t>{kJan, c.MonthRx, c.MonthTx}))
        << c.Name;
    StatRecord after = sampleStats({{"A", livePeer("A", 45, 60)}})["A"];
    EXPECT_EQ((std::vector<int64_t>{after.MonthRx, after.MonthTx}),
              (std::vector<int64_t>{c.MonthRx + 5, c.MonthTx + 10}))
        << c.Name << ": counted on from there, once";
  }
}

// A peer the tool puts on the interface counts all its traffic; one first seen otherwise counts
// from the counters it then shows.
TEST_F(StatsDir, PeersAddedByTheToolCountFromZero) {
  StatRecord old;
  old.PublicKey = "E";
  old.TotalRx = 1000, old.TotalTx = 2000, old.LastRx = 700, old.LastTx = 900;
  struct Case {
    const char* Name;
    bool Stored, Added;
    int64_t TotalRx, TotalTx;
  } cases[] = {
      {"created by the tool", false, true, 500, 600},
      {"enabled again by the tool", true, true, 1500, 2600},
      {"first seen otherwise", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    ScopedProgramDir prog;
    std::filesystem::create_directory(dataDir);
    if (c.Stored) {
      StatsStore s;
      s.Peers["E"] = old;
      ASSERT_TRUE(saveStatsLocked(s));
    }
    if (c.Added) countFromZero("E");
    sampleStats({{"E", livePeer("E", 500, 600)}});
    StatRecord e = loaded().Peers["E"];
    EXPECT_EQ((std::vector<int64_t>{e.TotalRx, e.TotalTx, e.LastRx, e.LastTx}),
              (std::vector<int64_t>{c.TotalRx, c.TotalTx, 500, 600}))
        << c.Name;
  }
  countFromZero("F");
  std::string text = slurp(statsFile);
  countFromZero("F");
  EXPECT_EQ(slurp(statsFile), text) << "already from zero: nothing written";
}

// A reading is kept only when the file did not change since the view taken before it began;
// else it is folded onto that view's totals and returned, and nothing is written.
TEST_F(StatsDir, AReadingIsKeptOnlyWhenNothingChangedSinceItBegan) {
  struct Case {
    const char* Name;
    std::function<void()> Meanwhile;  // while the reading of rx 400 ran
    int64_t Shown, KeptTotal, KeptLast;
  } cases[] = {
      {"nothing", [] {}, 300, 300, 400},
      // a later reading, kept first: 400 would read as a reset and count 400 again
      {"a reading kept", [] { sampleStats({{"A", livePeer("A", 500, 0)}}); }, 300, 400, 500},
      {"a reading that changed nothing", [] { sampleStats({{"A", livePeer("A", 100, 0)}}); }, 300,
       300, 400},
      {"a reset", [] { resetStats("A", 450, 0); }, 300, 0, 450},
      {"another process's write",
       [] {
         StatsStore s;
         s.Peers["A"] = StatRecord{"A", 1, 1, 7, 0, 420, 0};
         spit(statsFile, statsJSON(s));
       },
       300, 7, 420},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(statsFile);
    sampleStats({{"A", livePeer("A", 100, 0)}});  // first sight at 100
    StatsView before = statsView();
    c.Meanwhile();
    std::map<std::string, StatRecord> shown = sampleStats({{"A", livePeer("A", 400, 0)}}, before);
    StatRecord kept = loaded().Peers["A"];
    EXPECT_EQ(shown["A"].TotalRx, c.Shown) << c.Name;
    EXPECT_EQ(kept.TotalRx, c.KeptTotal) << c.Name;
    EXPECT_EQ(kept.LastRx, c.KeptLast) << c.Name;
  }
}

// A reading whose view had no totals (the file could not be read, or was invalid and set aside
// before the reading ended): the peers without a record start from its counters, as at first
// sight, and are kept; a peer with a record waits for the next reading.
TEST_F(StatsDir, AReadingWithoutAViewStartsThePeersWithoutARecord) {
  const std::string withA =
      "{\"peers\":{\"A\":{\"public_key\":\"A\",\"since\":10,\"total_rx\":7,\"last_rx\":100}}}";
  struct Case {
    const char* Name;
    std::string Stored;
    StatRecord WantA;  // B always starts from its counters
  } cases[] = {
      {"an invalid file", "{", StatRecord{"A", kJan, kJan, 0, 0, 500, 600}},
      {"a record of A", withA, StatRecord{"A", 10, 0, 7, 0, 100, 0}},
  };
  FakeNow clock(kJan);
  for (const Case& c : cases) {
    spit(statsFile, c.Stored);
    testing::internal::CaptureStderr();
    std::shared_ptr<const StatsStore> got =
        foldedStats({{"A", livePeer("A", 500, 600)}, {"B", livePeer("B", 30, 40)}}, StatsView{});
    testing::internal::GetCapturedStderr();
    std::map<std::string, StatRecord> want = {{"A", c.WantA},
                                              {"B", StatRecord{"B", kJan, kJan, 0, 0, 30, 40}}};
    EXPECT_EQ(got->Peers, want) << c.Name;
    EXPECT_EQ(loaded().Peers, want) << c.Name;
    std::string kept = slurp(statsFile);
    foldedStats({{"B", livePeer("B", 90, 90)}}, StatsView{});
    EXPECT_EQ(slurp(statsFile), kept) << c.Name << ": a peer with a record waits";
  }
}
