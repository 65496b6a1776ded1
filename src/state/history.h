// Traffic history: per client (by public key) and per UTC day, the bytes received and sent
// and the latest handshake seen, kept for 400 days in dataDir/awg_history.db (SQLite in WAL
// mode, so a process killed mid-write leaves the history whole up to its last finished
// sample). libsqlite3 is loaded at first use: commands that never read or write history do
// not pay for it. History never stops an operation: failures warn and read as empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// How long days are kept, today included.
constexpr int kHistoryDays = 400;

// What one sample added for one peer. Handshake 0 means none seen.
struct HistoryDelta {
  std::string PublicKey;
  int64_t Rx = 0, Tx = 0, Handshake = 0;
};

struct HistoryDay {
  std::string Date;  // "YYYY-MM-DD", UTC
  int64_t Rx = 0, Tx = 0;
  bool operator==(const HistoryDay&) const = default;
};

// "YYYY-MM-DD" of the UTC day holding Unix time t.
std::string utcDate(int64_t t);

// Adds one sample's traffic to the UTC day of now and drops days past the retention, in
// one transaction.
void recordHistory(const std::vector<HistoryDelta>& deltas, int64_t now);
// The last `days` days up to and including today, oldest first, days without traffic as
// zero. An empty key sums every client: the whole server. Requires: 1 <= days <= kHistoryDays.
std::vector<HistoryDay> loadHistory(const std::string& publicKey, int days, int64_t now);
// The latest handshake ever seen per public key.
std::map<std::string, int64_t> lastSeen();
// Forgets everything about one client (when it is deleted).
void deleteHistory(const std::string& publicKey);
// The whole history as one SQLite file, a consistent copy for a backup; empty when there is
// none or it cannot be read. The copy is made in a file only its owner can read, named after
// this process; one that a killed process left is removed by the next snapshot or restore.
std::string historySnapshot();

// What reading a snapshot may cost at most: a snapshot in a backup is outside input.
struct HistoryBudget {
  size_t Bytes = 16u << 20;  // its size
  int64_t Rows = 1000000;    // rows read from it
  std::chrono::milliseconds Time{10000};  // from opening it to its last row
};
// Replaces the history with the rows of a snapshot made by historySnapshot, in one
// transaction. The snapshot is read through a read-only connection that runs none of its code,
// and only when its schema is exactly the one written here; every value is checked. Kept are
// the rows of the clients whose public keys are in keys, on days within kHistoryDays of now.
// Returns "" or why nothing was restored: the history is then as it was.
std::string restoreHistory(const std::string& snapshot, const std::set<std::string>& keys,
                           int64_t now, const HistoryBudget& budget = {});
