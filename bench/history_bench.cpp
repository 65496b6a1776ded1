// The cost of one sample's history write with a full server (253 clients unless the second
// argument gives another count, every one with traffic and a handshake), beside its floor: the same day and last-seen rows upserted by bare
// SQLite through prepared statements in one transaction, in WAL mode with the same synchronous
// setting, on the same disk. Prints one JSON object.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "benchtime.h"
#include "state/history.h"

namespace {

int clients = 253;
// As many samples as make some 50,000 client rows, at least 5.
int samples() { return std::max(5, std::min(200, 50000 / clients)); }

std::vector<HistoryDelta> sample(int i) {
  std::vector<HistoryDelta> d;
  for (int k = 0; k < clients; k++)
    d.push_back({"key" + std::to_string(k), 1000 + i, 2000 + i, 1800000000 + i});
  return d;
}

// The floor: one transaction of plain upserts through prepared statements.
void floorSample(sqlite3* db, sqlite3_stmt* day, sqlite3_stmt* seen, int i) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (const HistoryDelta& h : sample(i)) {
    sqlite3_bind_text(day, 1, h.PublicKey.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(day, 2, 20800);
    sqlite3_bind_int64(day, 3, h.Rx);
    sqlite3_bind_int64(day, 4, h.Tx);
    sqlite3_step(day);
    sqlite3_reset(day);
    sqlite3_bind_text(seen, 1, h.PublicKey.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(seen, 2, h.Handshake);
    sqlite3_step(seen);
    sqlite3_reset(seen);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/history-bench";
  if (argc > 2) clients = std::max(1, std::atoi(argv[2]));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  dataDir = dir;

  sqlite3* db = nullptr;
  sqlite3_open((dir + "/floor.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE days(public_key TEXT NOT NULL, day INTEGER NOT NULL, rx INTEGER NOT NULL,"
               " tx INTEGER NOT NULL, PRIMARY KEY(public_key, day)) WITHOUT ROWID;"
               "CREATE TABLE peers(public_key TEXT PRIMARY KEY, last_seen INTEGER NOT NULL)"
               " WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *day = nullptr, *seen = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO days VALUES(?1, ?2, ?3, ?4) ON CONFLICT(public_key, day)"
                     " DO UPDATE SET rx = rx + ?3, tx = tx + ?4",
                     -1, &day, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO peers VALUES(?1, ?2) ON CONFLICT(public_key)"
                     " DO UPDATE SET last_seen = MAX(last_seen, ?2)",
                     -1, &seen, nullptr);

  std::vector<double> tool, floor;
  recordHistory(sample(0), 1800000000);  // the schema and the library, outside the figures
  floorSample(db, day, seen, 0);
  for (int i = 1; i <= samples(); i++) {
    tool.push_back(timeMs([&] { recordHistory(sample(i), 1800000000); }));
    floor.push_back(timeMs([&] { floorSample(db, day, seen, i); }));
  }
  sqlite3_finalize(day);
  sqlite3_finalize(seen);
  sqlite3_close(db);
  std::printf("{\"clients\":%d,\"samples\":%d,\"tool_ms\":%.3f,\"floor_ms\":%.3f}\n", clients,
              samples(), medianMs(tool), medianMs(floor));
  std::filesystem::remove_all(dir);
  return 0;
}
