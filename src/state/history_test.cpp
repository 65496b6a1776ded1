#include "state/history.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "base/paths.h"
#include "base/util.h"
#include "state/stats.h"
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


// The tables as the tool creates them, for snapshots written by hand.
const char kTablesSQL[] =
    "CREATE TABLE days(public_key TEXT NOT NULL, day INTEGER NOT NULL, rx INTEGER NOT NULL,"
    " tx INTEGER NOT NULL, PRIMARY KEY(public_key, day)) WITHOUT ROWID;"
    "CREATE TABLE peers(public_key TEXT PRIMARY KEY, last_seen INTEGER NOT NULL) WITHOUT ROWID;";
const std::string kKey1(43, 'A'), kKey2(43, 'B'), kStranger(43, 'C');
const std::string kK1 = kKey1 + "=", kK2 = kKey2 + "=", kK3 = kStranger + "=";
const int64_t kToday = kNewYearsEve / kDay;

// Rows for the restored clients kK1 and kK2 and for a stranger, written as the tool does.
std::string goodRows() {
  return "INSERT INTO days VALUES('" + kK1 + "', " + std::to_string(kToday) + ", 100, 10);" +
         "INSERT INTO days VALUES('" + kK2 + "', " + std::to_string(kToday) + ", 200, 20);" +
         "INSERT INTO peers VALUES('" + kK1 + "', 1000);";
}

// What a restore must leave alone when it refuses: the rows recorded before it.
struct HistoryState {
  std::vector<HistoryDay> K1, Server;
  std::map<std::string, int64_t> Seen;
  bool operator==(const HistoryState&) const = default;
};
HistoryState historyState() {
  return {loadHistory(kK1, 2, kNewYearsEve), loadHistory("", 2, kNewYearsEve), lastSeen()};
}

TEST_F(HistoryDir, RestoreRefusesAHostileSnapshotAndKeepsTheHistory) {
  const std::string max = "9223372036854775807";
  std::string good = sqliteFile(std::string(kTablesSQL) + goodRows());
  std::string wal = sqliteFile(std::string("PRAGMA journal_mode=WAL;") + kTablesSQL);
  struct Case {
    const char* Name;
    std::string Snapshot;
    std::string Want;  // in the reason given
    HistoryBudget Budget = {};
  } cases[] = {
      {"a view that never ends",
       sqliteFile("CREATE TABLE peers(public_key TEXT PRIMARY KEY, last_seen INTEGER NOT NULL)"
                  " WITHOUT ROWID; CREATE VIEW days AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL"
                  " SELECT n + 1 FROM r) SELECT '" + kK1 + "' AS public_key, n AS day, n AS rx,"
                  " n AS tx FROM r;"),
       "its schema holds \"view\" \"days\""},
      {"a trigger", sqliteFile(std::string(kTablesSQL) +
                               "CREATE TRIGGER t AFTER INSERT ON days BEGIN DELETE FROM peers; END;"),
       "\"trigger\" \"t\""},
      {"days defined otherwise",
       sqliteFile("CREATE TABLE days(public_key, day, rx, tx);"
                  "CREATE TABLE peers(public_key TEXT PRIMARY KEY, last_seen INTEGER NOT NULL)"
                  " WITHOUT ROWID;"),
       "\"table\" \"days\""},
      {"a count in text", sqliteFile(std::string(kTablesSQL) + goodRows() +
                                     "INSERT INTO days VALUES('" + kK1 + "', 5, 'lots', 1);"),
       "a row of days is not a public key, a day and two byte counts"},
      {"a negative count", sqliteFile(std::string(kTablesSQL) + goodRows() +
                                      "INSERT INTO days VALUES('" + kK1 + "', 5, -1, 1);"),
       "a row of days is not"},
      {"a key that is no text", sqliteFile(std::string(kTablesSQL) + goodRows() +
                                           "INSERT INTO days VALUES(X'00', 5, 1, 1);"),
       "a row of days is not"},
      {"a time in text", sqliteFile(std::string(kTablesSQL) + goodRows() +
                                    "INSERT INTO peers VALUES('" + kK2 + "', 'soon');"),
       "a row of peers is not a public key and a time"},
      {"counts that overflow a sum",
       sqliteFile(std::string(kTablesSQL) + goodRows() + "INSERT INTO days VALUES('" + kK3 +
                  "', 5, " + max + ", 1);"),
       "add up to more than a count can hold"},
      {"write-ahead-log mode", wal, "it is in write-ahead-log mode"},
      {"not SQLite", "DROP TABLE days;" + std::string(200, ' '), "it is not an SQLite database"},
      {"cut short", good.substr(0, 100) + std::string(4000, '\0'),
       "\"database disk image is malformed\""},
      {"more rows than the budget", good, "it holds more rows than it may", {1 << 20, 2}},
      {"slower than the budget", good, "reading it takes too long",
       {1 << 20, 1000, std::chrono::milliseconds(0)}},
      {"larger than the budget", good, "it is larger than 1000 bytes", {1000}},
  };
  recordHistory({{kK1, 7, 7, 700}, {kK3, 9, 9, 900}}, kNewYearsEve);
  HistoryState before = historyState();
  for (const Case& c : cases) {
    std::string err = restoreHistory(c.Snapshot, {kK1, kK2}, kNewYearsEve, c.Budget);
    EXPECT_NE(err.find(c.Want), std::string::npos) << c.Name << ": " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << c.Name << ": " << err;
    EXPECT_EQ(historyState(), before) << c.Name;
  }
  EXPECT_EQ(dirEntries(Dir), (std::vector<std::string>{"awg_history.db", "awg_history.db-shm",
                                                       "awg_history.db-wal"}))
      << "no snapshot file is left";
}

TEST_F(HistoryDir, RestoreKeepsTheRestoredClientsDaysWithinTheWindow) {
  auto row = [](const std::string& key, int64_t day, int rx) {
    return "INSERT INTO days VALUES('" + key + "', " + std::to_string(day) + ", " +
           std::to_string(rx) + ", 1);";
  };
  std::string snapshot = sqliteFile(
      std::string(kTablesSQL) + row(kK1, kToday, 100) + row(kK1, kToday - kHistoryDays + 1, 40) +
      row(kK1, kToday - kHistoryDays, 2000) + row(kK1, kToday + 1, 3000) + row(kK2, kToday, 5) +
      row(kK3, kToday, 7000) + "INSERT INTO peers VALUES('" + kK1 + "', 1000);" +
      "INSERT INTO peers VALUES('" + kK3 + "', 3000);");
  recordHistory({{kK2, 99, 99, 99}}, kNewYearsEve);  // replaced, not added to
  ASSERT_EQ(restoreHistory(snapshot, {kK1, kK2}, kNewYearsEve), "");
  std::vector<HistoryDay> k1 = loadHistory(kK1, kHistoryDays, kNewYearsEve);
  int64_t sum = 0;
  for (const HistoryDay& d : k1) sum += d.Rx;
  EXPECT_EQ(sum, 140) << "the days outside the window, past and future, are left out";
  EXPECT_EQ(k1.front().Rx, 40);
  EXPECT_EQ(loadHistory("", 1, kNewYearsEve)[0], (HistoryDay{"2026-12-31", 105, 2}))
      << "a peer that is not a restored client is left out";
  EXPECT_EQ(lastSeen(), (std::map<std::string, int64_t>{{kK1, 1000}}));

  // What the tool's own snapshot holds comes back whole.
  std::string own = historySnapshot();
  recordHistory({{kK1, 1, 1, 5000}}, kNewYearsEve);
  ASSERT_EQ(restoreHistory(own, {kK1, kK2}, kNewYearsEve), "");
  EXPECT_EQ(loadHistory("", 1, kNewYearsEve)[0], (HistoryDay{"2026-12-31", 105, 2}));
  EXPECT_EQ(lastSeen(), (std::map<std::string, int64_t>{{kK1, 1000}}));
}

// A snapshot file is its owner's alone from its first moment; one left by a backup killed
// while making it is removed by the next snapshot. The file exists only while a snapshot is
// made, so the kill is tried until it catches one.
TEST_F(HistoryDir, SnapshotLeftByAKilledBackupIsOwnerOnlyAndRemovedNextTime) {
  for (int k = 0; k < 2000; k++) recordHistory({{"k" + std::to_string(k), 1, 1, 1}}, kNewYearsEve);
  mode_t oldMask = ::umask(022);
  ScopeGuard restoreMask([oldMask] { ::umask(oldMask); });
  std::string left;
  for (int attempt = 0; attempt < 50 && left.empty(); attempt++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
      for (;;) historySnapshot();
    std::string name = Dir + "/awg_history.snapshot-" + std::to_string(pid);
    for (int i = 0; i < 100000 && !std::filesystem::exists(name); i++) sched_yield();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (std::filesystem::exists(name)) left = name;
  }
  ASSERT_FALSE(left.empty()) << "no kill caught a snapshot being made";
  EXPECT_EQ(fileMode(left), 0600u);
  EXPECT_FALSE(historySnapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(left));
}

// Only what a process that is gone left: a running process's snapshot is its own.
TEST_F(HistoryDir, SnapshotsOfRunningProcessesAndOtherFilesStay) {
  recordHistory({{"k1", 1, 1, 1}}, kNewYearsEve);
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  struct Case {
    std::string Name;
    bool Stays;
  } cases[] = {
      {"awg_history.snapshot-" + std::to_string(gone), false},
      {"awg_history.snapshot-" + std::to_string(gone) + "-journal", false},
      {"awg_history.snapshot-1", true},  // init runs in every process namespace
      {"awg_history.snapshot-" + std::to_string(getppid()), true},
      {"awg_history.snapshot-x", true},
      {"awg_history.snapshot-99999999999999999999", true},
      {"awg_history.dbx", true},
  };
  for (const Case& c : cases) spit(Dir + "/" + c.Name, "x");
  EXPECT_FALSE(historySnapshot().empty());
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(Dir + "/" + c.Name), c.Stays) << c.Name;
}

}  // namespace
