#include "history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "paths.h"
#include "stats.h"
#include "test_support.h"

namespace {

const int64_t kDay = 86400;
// 2026-12-31 23:59:00 UTC: a minute before a day, a month and a year end.
const int64_t kNewYearsEve = 1798761540;

// Every path of the tool in a fresh program directory, its data directory made.
struct HistoryDir : ::testing::Test {
  ScopedProgramDir Prog;
  std::string Dir = dataDir;
  void SetUp() override { std::filesystem::create_directory(dataDir); }
};

TEST(HistoryDate, UTCDaysAcrossBoundaries) {
  struct Case {
    int64_t T;
    const char* Want;
  } cases[] = {
      {0, "1970-01-01"},
      {kNewYearsEve, "2026-12-31"},
      {kNewYearsEve + 60, "2027-01-01"},
      {1803859200 - 1, "2027-02-28"},  // the second before March 2027
      {1803859200, "2027-03-01"},
      {1709164800, "2024-02-29"},  // a leap day
  };
  for (const Case& c : cases) EXPECT_EQ(utcDate(c.T), c.Want) << c.T;
}

TEST_F(HistoryDir, NoDatabaseReadsAsZeroDays) {
  std::vector<HistoryDay> days = loadHistory("k1", 3, kNewYearsEve);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0], (HistoryDay{"2026-12-29", 0, 0}));
  EXPECT_EQ(days[2], (HistoryDay{"2026-12-31", 0, 0}));
  EXPECT_TRUE(lastSeen().empty());
  EXPECT_FALSE(std::filesystem::exists(Dir + "/awg_history.db")) << "a reader creates nothing";
}

TEST_F(HistoryDir, SamplesAddUpPerUTCDayAndPerClient) {
  recordHistory({{"k1", 100, 10, kNewYearsEve - 5}, {"k2", 7, 0, 0}}, kNewYearsEve - 30);
  recordHistory({{"k1", 50, 5, kNewYearsEve}}, kNewYearsEve);
  recordHistory({{"k1", 1, 2, kNewYearsEve + 61}}, kNewYearsEve + 61);  // after midnight

  std::vector<HistoryDay> k1 = loadHistory("k1", 2, kNewYearsEve + 61);
  ASSERT_EQ(k1.size(), 2u);
  EXPECT_EQ(k1[0], (HistoryDay{"2026-12-31", 150, 15}));
  EXPECT_EQ(k1[1], (HistoryDay{"2027-01-01", 1, 2}));

  std::vector<HistoryDay> server = loadHistory("", 2, kNewYearsEve + 61);
  EXPECT_EQ(server[0], (HistoryDay{"2026-12-31", 157, 15}));
  EXPECT_EQ(server[1], (HistoryDay{"2027-01-01", 1, 2}));

  std::map<std::string, int64_t> seen = lastSeen();
  EXPECT_EQ(seen["k1"], kNewYearsEve + 61);
  EXPECT_EQ(seen.count("k2"), 0u) << "no handshake, no last seen";

  struct stat st;
  ASSERT_EQ(stat((Dir + "/awg_history.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryDir, LastSeenNeverGoesBack) {
  recordHistory({{"k1", 1, 1, 5000}}, 6000);
  recordHistory({{"k1", 1, 1, 0}}, 7000);     // interface restarted: no handshake yet
  recordHistory({{"k1", 1, 1, 4000}}, 8000);  // an older value from a stale reader
  EXPECT_EQ(lastSeen()["k1"], 5000);
}

// The handshakes another process writes (the enforce timer, a restore) show in this one's
// next reading, however often it read them before.
TEST_F(HistoryDir, LastSeenFollowsOtherProcesses) {
  struct Case {
    const char* Name;
    std::function<void()> Elsewhere;
    std::map<std::string, int64_t> Want;
  } cases[] = {
      {"a later handshake", [] { recordHistory({{"k1", 1, 1, 9000}}, 9100); },
       {{"k1", 9000}, {"k2", 200}}},
      {"a client seen for the first time", [] { recordHistory({{"k3", 0, 0, 300}}, 9100); },
       {{"k1", 100}, {"k2", 200}, {"k3", 300}}},
      {"a client deleted", [] { deleteHistory("k2"); }, {{"k1", 100}}},
      {"nothing", [] {}, {{"k1", 100}, {"k2", 200}}},
  };
  for (const Case& c : cases) {
    ScopedProgramDir prog;
    std::filesystem::create_directory(dataDir);
    recordHistory({{"k1", 1, 1, 100}, {"k2", 1, 1, 200}}, 1000);
    ASSERT_EQ(lastSeen().size(), 2u) << c.Name;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      c.Elsewhere();  // on a connection of the child's own
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.Name;
    EXPECT_EQ(lastSeen(), c.Want) << c.Name;
  }
}

TEST_F(HistoryDir, DaysPastRetentionAreDropped) {
  int64_t start = kNewYearsEve;
  recordHistory({{"k1", 1, 0, 0}}, start);
  recordHistory({{"k1", 2, 0, 0}}, start + kDay);
  int64_t later = start + kHistoryDays * kDay;  // the first day is now 401 days old
  recordHistory({{"k1", 4, 0, 0}}, later);
  std::vector<HistoryDay> all = loadHistory("k1", kHistoryDays, later);
  ASSERT_EQ(all.size(), static_cast<size_t>(kHistoryDays));
  int64_t sum = 0;
  for (const HistoryDay& d : all) sum += d.Rx;
  EXPECT_EQ(sum, 6) << "the day outside the window is gone, the one inside is kept";
  EXPECT_EQ(all.front().Rx, 2);
  EXPECT_EQ(all.back().Rx, 4);
}

TEST_F(HistoryDir, DeleteForgetsOneClientOnly) {
  recordHistory({{"k1", 10, 1, 100}, {"k2", 20, 2, 200}}, kNewYearsEve);
  deleteHistory("k1");
  EXPECT_EQ(loadHistory("k1", 1, kNewYearsEve)[0], (HistoryDay{"2026-12-31", 0, 0}));
  EXPECT_EQ(loadHistory("k2", 1, kNewYearsEve)[0], (HistoryDay{"2026-12-31", 20, 2}));
  EXPECT_EQ(lastSeen(), (std::map<std::string, int64_t>{{"k2", 200}}));
}

// The samples that fold counters into the totals also write the history: traffic at first
// sight is not counted, a reset of the totals leaves the history alone, a delete clears it.
TEST_F(HistoryDir, SamplesFeedHistoryResetKeepsItDeleteClearsIt) {
  int64_t now = time(nullptr);
  sampleStats({{"k1", livePeer("k1", 1000, 1000, now)}});
  sampleStats({{"k1", livePeer("k1", 1500, 1100, now)}});
  resetStats("k1", 1500, 1100);
  sampleStats({{"k1", livePeer("k1", 1600, 1200, now)}});
  EXPECT_EQ(loadHistory("k1", 1, now)[0].Rx, 600);
  EXPECT_EQ(loadHistory("k1", 1, now)[0].Tx, 200);
  EXPECT_EQ(lastSeen()["k1"], now);
  deleteStats("k1");
  EXPECT_EQ(loadHistory("k1", 1, now)[0].Rx, 0);
  EXPECT_TRUE(lastSeen().empty());
}

// A writer killed in the middle of its transactions leaves a database that opens, with every
// finished sample in it.
TEST_F(HistoryDir, KillDuringWritesKeepsFinishedSamples) {
  recordHistory({{"k0", 1, 0, 0}}, kNewYearsEve);  // the schema exists before the child runs
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    for (int i = 0;; i++) {
      std::vector<HistoryDelta> d;
      for (int k = 0; k < 50; k++) d.push_back({"k" + std::to_string(k), 1, 1, 0});
      recordHistory(d, kNewYearsEve);
      if (i == 20) (void)!write(pipefd[1], "x", 1);
    }
  }
  close(pipefd[1]);
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(pipefd[0]);
  // Every client had the same samples: whole transactions show as equal sums.
  std::vector<HistoryDay> server = loadHistory("", 1, kNewYearsEve);
  int64_t k0 = loadHistory("k0", 1, kNewYearsEve)[0].Rx;
  EXPECT_GE(k0, 21);
  EXPECT_EQ(loadHistory("k49", 1, kNewYearsEve)[0].Rx, k0 - 1)
      << "k0 had one sample more, from before the fork";
  EXPECT_EQ(server[0].Rx, k0 + 49 * (k0 - 1));
}

}  // namespace
