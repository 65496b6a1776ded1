// Live peer counters from `awg show IFACE dump`, online state, and the cumulative
// per-peer traffic totals of awg_stats.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/registry.h"

struct PeerStat {
  std::string PublicKey;
  std::string Endpoint;  // empty when the dump shows "(none)"
  int64_t LatestHandshake = 0;  // 0 means never
  int64_t TransferRx = 0;
  int64_t TransferTx = 0;
  std::string Keepalive;
  std::string AllowedIPs;  // as the dump lists them, comma-separated; "(none)" when none
  // A handshake at most 150 s before now (or in the future).
  bool Online(int64_t now) const;
  bool Online() const;
};

struct StatRecord {
  std::string PublicKey;
  int64_t Since = 0, UpdatedAt = 0, TotalRx = 0, TotalTx = 0, LastRx = 0, LastTx = 0;
  // The traffic of one UTC calendar month, kept only for a client with a monthly quota:
  // MonthStart is the first second of that month (0: not kept), MonthRx and MonthTx the
  // bytes counted in it. Samples in a later month start it again from zero; a reset of the
  // totals leaves it alone.
  int64_t MonthStart = 0, MonthRx = 0, MonthTx = 0;
  bool operator==(const StatRecord&) const = default;
};

struct StatsStore {
  std::map<std::string, StatRecord> Peers;
};

// The stored totals as this process last knew them. Generation counts the changes of the
// statistics file that this process made or saw; Store is the content after the last of them.
struct StatsView {
  uint64_t Generation = 0;
  std::shared_ptr<const StatsStore> Store;
};

// Guards the statistics file within this process; the functions below that do not end
// in "Locked" take it themselves, plus an advisory lock on a file beside the statistics
// file for other processes.
extern std::mutex statsLock;

std::map<std::string, PeerStat> peerStats(const std::string& iface);
std::map<std::string, PeerStat> parseDump(const std::string& dump);
// The new total of one direction.
int64_t accumulate(int64_t total, int64_t last, int64_t live);
bool parseStats(const std::string& text, StatsStore& out);
// The two ways parseStats reads: by hand for the plain shape statsJSON writes (false for any
// other text, valid or not), and with the JSON library for everything.
bool parsePlainStats(std::string_view text, StatsStore& out);
bool parseStatsJSON(const std::string& text, StatsStore& out);
std::string statsJSON(const StatsStore& s);
// False, with a warning, when the file exists but cannot be read: such a file is not "no
// totals yet", and saving over it would write every total as 0. A missing file is an empty
// store; an invalid one is moved aside to .bad and read as empty.
bool loadStatsLocked(StatsStore& out);
// False, with a warning, when the file could not be written.
bool saveStatsLocked(const StatsStore& s);
bool saveStatsLocked(StatsStore&& s);  // the same, s moved into what this process keeps
// The stored totals now (no Store when the file cannot be read). Take it before a reading of
// the counters that is folded with it.
StatsView statsView();
// Folds live, a reading of the counters, into the stored totals and returns them. The stored
// totals only ever move forward: the reading is kept only when the file has not changed since
// before, taken before the reading began, so it is later than every reading kept so far. Else
// it is folded onto before's totals and returned, and nothing is written: a reading that
// overlapped a kept one may be older than it, and its counters would look like a reset. A
// before without totals (the file could not be read then) keeps only the peers that have no
// record, starting from this reading's counters as at first sight.
std::map<std::string, StatRecord> sampleStats(const std::map<std::string, PeerStat>& live,
                                              const StatsView& before);
// sampleStats, the totals shared: a reading that changes nothing copies nothing.
std::shared_ptr<const StatsStore> foldedStats(const std::map<std::string, PeerStat>& live,
                                              const StatsView& before);
// sampleStats for a reading known to be later than every one kept, as on the command line: it
// is always kept.
std::map<std::string, StatRecord> sampleStats(const std::map<std::string, PeerStat>& live);
// A new reading of iface's counters, into live, folded as sampleStats does.
std::map<std::string, StatRecord> sampleInterface(const std::string& iface,
                                                  std::map<std::string, PeerStat>& live);
// Replaces the stored totals by s, a restored server's, with each record's last counters taken
// from live, the interface's counters now (0 for a peer not in it): a later reading then counts
// only what moves after this one. False, with a warning, when the file could not be written.
bool replaceStats(StatsStore s, const std::map<std::string, PeerStat>& live);
// The stored totals now, read under the statistics locks (an invalid file is set aside and
// read as empty); nullptr when the file cannot be read. It says nothing of why: it follows a
// sample, which has.
std::shared_ptr<const StatsStore> storedStats();
StatRecord resetStats(const std::string& pub, int64_t rx, int64_t tx);
void deleteStats(const std::string& pub);
// Starts keeping the month's traffic of pub, or stops keeping it; writes nothing when that is
// already so. A month started mid-month holds the traffic the history has of its days so far;
// rx and tx are pub's live counters, the starting point when it has no record yet. Returns the
// record as then stored: one without PublicKey when there is none or the file cannot be read.
StatRecord keepMonthStats(const std::string& pub, bool keep, int64_t rx, int64_t tx);
// pub is being put on the interface by this tool, so its counters start at zero: the next
// reading counts everything they hold, where a peer first seen otherwise counts only from the
// counters it then shows. Keeps its totals; writes nothing when that is already so.
void countFromZero(const std::string& pub);

// Reads the live peers of iface into live and folds them into the stored totals, returning
// those (sampleInterface). before is the registry as loaded before the peers were read: a client
// missing from the registry afterwards was deleted meanwhile, by this server or on the command
// line, and the totals this sample may have brought back for it are dropped again.
std::map<std::string, StatRecord> sampleLive(const std::string& iface,
                                             const std::vector<Client>& before,
                                             std::map<std::string, PeerStat>& live);
// Drops the totals of those keys of before that are gone from the registry now.
// The registry as loaded before; nothing to do when it is still the registry loaded now.
void dropDeletedStats(const std::shared_ptr<const std::vector<Client>>& before,
                      std::map<std::string, StatRecord>* totals);
void dropDeletedStats(const std::vector<Client>& before, std::map<std::string, StatRecord>* totals);
