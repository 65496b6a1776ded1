#include "state/stats.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "base/calendar.h"
#include "base/console.h"
#include "base/files.h"
#include "base/json.h"
#include "base/lastdecoded.h"
#include "base/plainjson.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "state/history.h"
#include "state/registry.h"

std::mutex statsLock;

namespace {

const int64_t kOnlineWindow = 150;  // seconds since the latest handshake

// A dump field that is not a decimal integer counts as 0.
int64_t counterField(std::string_view s) {
  int64_t v = 0;
  return parseInt64(s, v) ? v : 0;
}

// One integer member of a record: absent or null is 0; anything but an integer that
// fits in 64 signed bits makes the file invalid.
bool intMember(const nlohmann::json& rec, const char* key, int64_t& out) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool parseRecord(const nlohmann::json& j, StatRecord& r) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto pub = j.find("public_key");
  if (pub != j.end() && !pub->is_null()) {
    if (!pub->is_string()) return false;
    r.PublicKey = pub->get<std::string>();
  }
  if (!(intMember(j, "since", r.Since) && intMember(j, "updated_at", r.UpdatedAt) &&
        intMember(j, "total_rx", r.TotalRx) && intMember(j, "total_tx", r.TotalTx) &&
        intMember(j, "last_rx", r.LastRx) && intMember(j, "last_tx", r.LastTx) &&
        intMember(j, "month_start", r.MonthStart) && intMember(j, "month_rx", r.MonthRx) &&
        intMember(j, "month_tx", r.MonthTx))) {
    return false;
  }
  // A month's traffic without the month it belongs to counts for no month.
  if (r.MonthStart == 0) r.MonthRx = r.MonthTx = 0;
  return true;
}

StatRecord freshRecord(const std::string& pub, int64_t now, int64_t rx, int64_t tx) {
  StatRecord r;
  r.PublicKey = pub;
  r.Since = now;
  r.UpdatedAt = now;
  r.LastRx = rx;
  r.LastTx = tx;
  return r;
}

// The advisory lock that serialises the statistics file's load-change-save with other
// processes (a command-line delete beside a running web server). Statistics must never
// stop an operation, so a lock that cannot be taken only warns. With no data directory
// yet there is no file to guard and no warning either.
FileLock lockStatsFile() {
  std::string path = joinPath(dataDir, "awg_stats.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    struct stat st;
    if (errno == ENOENT && ::stat(dataDir.c_str(), &st) != 0) return FileLock();
    warn("Failed to lock stats: %s", sysError("open", path, errno).c_str());
    return FileLock();
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    warn("Failed to lock stats: %s", sysError("flock", path, errno).c_str());
    ::close(fd);
    return FileLock();
  }
  return FileLock(fd);
}

// statsLock and then the file lock, released in the reverse order.
struct StatsGuard {
  std::lock_guard<std::mutex> Mu{statsLock};
  FileLock File = lockStatsFile();
};

}  // namespace

bool PeerStat::Online(int64_t now) const {
  if (LatestHandshake == 0) return false;
  return now - LatestHandshake <= kOnlineWindow;
}

bool PeerStat::Online() const { return Online(nowUnix()); }

std::map<std::string, PeerStat> parseDump(const std::string& dump) {
  // Read in place, a line and its fields at a time: the dump has a line per peer and the
  // web page asks for it every few seconds.
  std::map<std::string, PeerStat> out;
  std::string_view text = dump;
  size_t first = 0;
  while (first < text.size() && isSpace(text[first])) first++;
  bool header = true;  // the first line is the interface's own
  for (size_t at = first; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      continue;
    }
    std::string_view f[8];
    size_t n = 0;
    for (size_t i = 0; i < line.size() && n < 8;) {
      while (i < line.size() && isSpace(line[i])) i++;
      size_t b = i;
      while (i < line.size() && !isSpace(line[i])) i++;
      if (i > b) f[n++] = line.substr(b, i - b);
    }
    if (n < 8) continue;
    // Filled in place: a later line for the same key replaces the earlier one.
    PeerStat& p = out.try_emplace(std::string(f[0])).first->second;
    p.PublicKey = f[0];
    p.Endpoint = f[2] == "(none)" ? "" : f[2];
    p.AllowedIPs = f[3];
    p.LatestHandshake = counterField(f[4]);
    p.TransferRx = counterField(f[5]);
    p.TransferTx = counterField(f[6]);
    p.Keepalive = f[7];
  }
  return out;
}

std::map<std::string, PeerStat> peerStats(const std::string& iface) {
  if (iface.empty()) return {};
  RunOutput o = output("awg", {"show", iface, "dump"});
  if (o.Err) return {};
  return parseDump(o.Text);
}

int64_t accumulate(int64_t total, int64_t last, int64_t live) {
  // A live counter below the stored one means the interface came up again from zero. The
  // sum saturates: a hand-edited file may hold any int64.
  return saturatingAdd(total, live < last ? live : live - last);
}

namespace {

// Where member key of a record is kept; nullptr for a member that is not a number.
int64_t* recordNumber(StatRecord& r, std::string_view key) {
  static constexpr std::pair<std::string_view, int64_t StatRecord::*> kMembers[] = {
      {"since", &StatRecord::Since},           {"updated_at", &StatRecord::UpdatedAt},
      {"total_rx", &StatRecord::TotalRx},      {"total_tx", &StatRecord::TotalTx},
      {"last_rx", &StatRecord::LastRx},        {"last_tx", &StatRecord::LastTx},
      {"month_start", &StatRecord::MonthStart}, {"month_rx", &StatRecord::MonthRx},
      {"month_tx", &StatRecord::MonthTx}};
  for (const auto& [name, member] : kMembers)
    if (key == name) return &(r.*member);
  return nullptr;
}

// One record as parseRecord reads it: a later member of a name replaces an earlier one, null
// is the zero value, other members may hold any plain value. A value of the wrong kind returns
// false, and the library decides.
bool plainRecord(PlainJSON& in, StatRecord& r) {
  if (!in.eat('{')) return false;
  in.space();
  if (!in.eat('}')) {
    for (;;) {
      std::string_view key;
      PlainJSON::Value v;
      if (!in.key(key) || !in.value(v)) return false;
      if (key == "public_key") {
        if (v.K != PlainJSON::Value::kText && v.K != PlainJSON::Value::kNull) return false;
        r.PublicKey.assign(v.Text);
      } else if (int64_t* n = recordNumber(r, key)) {
        if (v.K != PlainJSON::Value::kInt && v.K != PlainJSON::Value::kNull) return false;
        *n = v.Int;
      }
      in.space();
      if (in.eat('}')) break;
      if (!in.eat(',')) return false;
      in.space();
    }
  }
  if (r.MonthStart == 0) r.MonthRx = r.MonthTx = 0;
  return true;
}

}  // namespace

bool parsePlainStats(std::string_view text, StatsStore& out) {
  PlainJSON in(text);
  std::string_view key;
  in.space();
  if (!in.eat('{')) return false;
  in.space();
  if (!in.key(key) || key != "peers" || !in.eat('{')) return false;
  std::map<std::string, StatRecord> peers;
  in.space();
  if (!in.eat('}')) {
    for (;;) {
      StatRecord r;
      if (!in.key(key) || !plainRecord(in, r)) return false;
      // statsJSON writes the keys in order: each goes at the end, and a key given twice
      // counts with its last record, as the library reads it.
      if (peers.empty() || peers.rbegin()->first < key)
        peers.emplace_hint(peers.end(), std::string(key), std::move(r));
      else
        peers[std::string(key)] = std::move(r);
      in.space();
      if (in.eat('}')) break;
      if (!in.eat(',')) return false;
      in.space();
    }
  }
  in.space();
  if (!in.eat('}')) return false;
  in.space();
  if (!in.atEnd()) return false;
  out.Peers = std::move(peers);
  return true;
}

bool parseStats(const std::string& text, StatsStore& out) {
  return parsePlainStats(text, out) || parseStatsJSON(text, out);
}

bool parseStatsJSON(const std::string& text, StatsStore& out) {
  out = StatsStore();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto peers = j.find("peers");
  if (peers == j.end() || peers->is_null()) return true;
  if (!peers->is_object()) return false;
  for (auto it = peers->begin(); it != peers->end(); ++it) {
    StatRecord r;
    if (!parseRecord(it.value(), r)) {
      out = StatsStore();
      return false;
    }
    out.Peers[it.key()] = r;
  }
  return true;
}

std::string statsJSON(const StatsStore& s) {
  // Written member by member: an ordered JSON object looks up each new key among those before
  // it, which made a save of many peers quadratic. The text is what jsonText(.., 2) gives.
  if (s.Peers.empty()) return "{\n  \"peers\": {}\n}";
  std::string t = "{\n  \"peers\": {";
  t.reserve(s.Peers.size() * 320);
  auto member = [&t](const char* name, int64_t v) {
    t += ",\n      \"";
    t += name;
    t += "\": ";
    t += itoa64(v);
  };
  const char* sep = "\n    ";
  for (const auto& [key, r] : s.Peers) {
    t += sep;
    sep = ",\n    ";
    appendJSONString(t, key);
    t += ": {\n      \"public_key\": ";
    appendJSONString(t, r.PublicKey);
    member("since", r.Since);
    member("updated_at", r.UpdatedAt);
    member("total_rx", r.TotalRx);
    member("total_tx", r.TotalTx);
    member("last_rx", r.LastRx);
    member("last_tx", r.LastTx);
    if (r.MonthStart != 0) {
      member("month_start", r.MonthStart);
      member("month_rx", r.MonthRx);
      member("month_tx", r.MonthTx);
    }
    t += "\n    }";
  }
  t += "\n  }\n}";
  return t;
}

namespace {

// The web server loads the statistics on every request; only valid texts are kept.
LastDecoded<StatsStore> lastDecoded;

// What statsView returns; viewMu guards it. Path is the statistics file it is of.
std::mutex viewMu;
StatsView current;
std::string currentPath;
// The content of a statistics file that does not exist, one for every load that finds none.
const std::shared_ptr<const StatsStore> kNoStats = std::make_shared<const StatsStore>();

// Makes store the content of the statistics file as this process knows it, as a change when
// it is not the content known so far.
void seeStats(std::shared_ptr<const StatsStore> store) {
  std::lock_guard<std::mutex> lock(viewMu);
  if (store == current.Store && currentPath == statsFile) return;
  current.Generation++;
  current.Store = std::move(store);
  currentPath = statsFile;
}

uint64_t generation() {
  std::lock_guard<std::mutex> lock(viewMu);
  return current.Generation;
}

// Whether folding p into r changes r, in the month that starts at month.
bool foldChanges(const StatRecord& r, const PeerStat& p, int64_t month) {
  return p.TransferRx != r.LastRx || p.TransferTx != r.LastTx ||
         (r.MonthStart != 0 && r.MonthStart != month);
}

// Moves at, an iterator of peers, on to the first record whose key is not below pub; then
// whether that is pub's record. The reading and the totals are both in key order, so a pass
// through the reading walks through the totals once, without a look-up per peer.
template <typename Records, typename It>
bool walkTo(Records& peers, It& at, const std::string& pub) {
  while (at != peers.end() && at->first < pub) ++at;
  return at != peers.end() && at->first == pub;
}

// Whether folding live into s would change anything.
bool readingChanges(const StatsStore& s, const std::map<std::string, PeerStat>& live, int64_t now) {
  int64_t month = monthStart(now);
  auto at = s.Peers.begin();
  for (const auto& [pub, p] : live) {
    if (!walkTo(s.Peers, at, pub) || foldChanges(at->second, p, month)) return true;
  }
  return false;
}

// Folds the reading live into s; false when nothing changed. The traffic it adds goes to
// history when that is not nullptr.
bool foldReading(StatsStore& s, const std::map<std::string, PeerStat>& live, int64_t now,
                 std::vector<HistoryDelta>* history) {
  int64_t month = monthStart(now);
  bool changed = false;
  auto it = s.Peers.begin();
  for (const auto& [pub, p] : live) {
    if (!walkTo(s.Peers, it, pub)) {
      // Traffic the counters already hold at first sight is not counted.
      it = s.Peers.emplace_hint(it, pub, freshRecord(pub, now, p.TransferRx, p.TransferTx));
      changed = true;
      if (history && p.LatestHandshake > 0) history->push_back({pub, 0, 0, p.LatestHandshake});
      continue;
    }
    StatRecord& r = it->second;
    int64_t rx = accumulate(r.TotalRx, r.LastRx, p.TransferRx);
    int64_t tx = accumulate(r.TotalTx, r.LastTx, p.TransferTx);
    if (!foldChanges(r, p, month)) continue;
    bool newMonth = r.MonthStart != 0 && r.MonthStart != month;
    if (history) history->push_back({pub, rx - r.TotalRx, tx - r.TotalTx, p.LatestHandshake});
    if (newMonth) {
      // Traffic of a sample that spans the turn of the month counts in the new one.
      r.MonthStart = month;
      r.MonthRx = r.MonthTx = 0;
    }
    if (r.MonthStart != 0) {
      r.MonthRx += rx - r.TotalRx;
      r.MonthTx += tx - r.TotalTx;
    }
    r.TotalRx = rx;
    r.TotalTx = tx;
    r.LastRx = p.TransferRx;
    r.LastTx = p.TransferTx;
    r.UpdatedAt = now;
    changed = true;
  }
  return changed;
}

}  // namespace

namespace {

// The stored totals as loadStatsLocked reads them, shared with the last load; nullptr, with
// err set, when the file cannot be read, or is invalid and is not to be set aside.
std::shared_ptr<const StatsStore> readStatsLocked(std::string& err, bool setAside = true) {
  auto loaded = lastDecoded.load(statsFile, [](const std::string& text) {
    auto parsed = std::make_shared<StatsStore>();
    return parseStats(text, *parsed) ? parsed : nullptr;
  });
  std::shared_ptr<const StatsStore> store = loaded.Value;
  err = loaded.Err;
  if (!store) {
    // No totals yet: there is no such file (ENOTDIR: a component of the path is a file).
    if (loaded.Errnum == ENOENT || loaded.Errnum == ENOTDIR) {
      err.clear();
      store = kNoStats;
    } else if (!err.empty()) {
      return nullptr;  // read as empty, the totals would be saved back as zeros
    } else if (!setAside) {
      err = "invalid";
      return nullptr;
    } else {
      warn("Stats file %s is invalid — backing it up as %s.bad and starting fresh",
           statsFile.c_str(), statsFile.c_str());
      std::rename(statsFile.c_str(), (statsFile + ".bad").c_str());
      store = kNoStats;
    }
  }
  seeStats(store);
  return store;
}

// readStatsLocked, warning when the file cannot be read.
std::shared_ptr<const StatsStore> loadStatsShared() {
  std::string err;
  std::shared_ptr<const StatsStore> store = readStatsLocked(err);
  if (!store) warn("Failed to read stats: %s", err.c_str());
  return store;
}

bool saveStatsShared(std::shared_ptr<const StatsStore> store);

// Folds live into s, the stored totals, and saves them.
void keepReading(const std::shared_ptr<StatsStore>& s, const std::map<std::string, PeerStat>& live,
                 int64_t now) {
  std::vector<HistoryDelta> history;
  // After the totals, and only once they are saved: a sample whose totals are not kept is
  // counted again by the next one, and a crash between the two loses a sample's history
  // rather than counting it twice.
  if (foldReading(*s, live, now, &history) && saveStatsShared(s)) recordHistory(history, now);
}

// The view before the reading could not be read (an invalid file it found is set aside by now):
// whether the reading is later than one kept meanwhile is unknown. Peers that have no record
// start one from this reading's counters, as at first sight, so that the next reading counts
// their traffic from here; the traffic of the others waits for the next reading.
std::shared_ptr<const StatsStore> keepFirstSight(std::shared_ptr<const StatsStore> stored,
                                                 const std::map<std::string, PeerStat>& live,
                                                 int64_t now) {
  std::map<std::string, PeerStat> unseen;
  for (const auto& [pub, p] : live)
    if (!stored->Peers.count(pub)) unseen.emplace(pub, p);
  if (unseen.empty()) return stored;
  auto s = std::make_shared<StatsStore>(*stored);
  keepReading(s, unseen, now);
  return s;
}

}  // namespace

bool loadStatsLocked(StatsStore& s) {
  std::shared_ptr<const StatsStore> store = loadStatsShared();
  s = store ? *store : StatsStore();
  return store != nullptr;
}

namespace {

// saveStatsLocked of store, which becomes what this process knows the file to hold, shared
// as it is: a file of thousands of peers is not copied once more.
bool saveStatsShared(std::shared_ptr<const StatsStore> store) {
  const StatsStore& s = *store;
  std::string text = statsJSON(s);
  std::string err = mkdirAll(dataDir, 0755);
  if (!err.empty()) {
    warn("Failed to create data dir for stats: %s", err.c_str());
    return false;
  }
  // The file then always holds the previous or the new content whole, with mode 0600.
  err = writeFileAtomic(statsFile, text, 0600, "stats-");
  if (!err.empty()) {
    warn("Failed to write stats: %s", err.c_str());
    return false;
  }
  lastDecoded.keep(std::move(text), store);
  seeStats(std::move(store));
  return true;
}

}  // namespace

bool saveStatsLocked(const StatsStore& s) {
  return saveStatsShared(std::make_shared<const StatsStore>(s));
}

bool saveStatsLocked(StatsStore&& s) {
  return saveStatsShared(std::make_shared<const StatsStore>(std::move(s)));
}

namespace {

// The view when the file holds what this process last knew it to hold: read without the locks,
// as the file is only ever replaced whole. False when it does not, or cannot be read.
bool knownView(StatsView& out) {
  // Only a text already decoded is known: none is decoded here.
  auto loaded = lastDecoded.load(statsFile, [](const std::string&) {
    return std::shared_ptr<const StatsStore>();
  });
  std::shared_ptr<const StatsStore> store = loaded.Value;
  if (!store && (loaded.Errnum == ENOENT || loaded.Errnum == ENOTDIR)) store = kNoStats;
  if (!store) return false;
  std::lock_guard<std::mutex> lock(viewMu);
  if (store != current.Store || currentPath != statsFile) return false;
  out = current;
  return true;
}

}  // namespace

StatsView statsView() {
  StatsView v;
  if (knownView(v)) return v;
  // Only this process's lock: the file is replaced whole, and a view must not wait for another
  // process's change to end (the reading that follows finds it).
  std::lock_guard<std::mutex> lock(statsLock);
  std::string err;
  // A file that cannot be read leaves the view without totals; the fold that follows warns,
  // and sets an invalid one aside.
  if (!readStatsLocked(err, false)) return StatsView{generation(), nullptr};
  std::lock_guard<std::mutex> view(viewMu);
  return current;
}

std::shared_ptr<const StatsStore> foldedStats(const std::map<std::string, PeerStat>& live,
                                              const StatsView& before) {
  int64_t now = nowUnix();
  StatsView known;
  // Nothing changed since before and the reading changes nothing: there is nothing to write.
  if (before.Store && knownView(known) && known.Generation == before.Generation &&
      !readingChanges(*known.Store, live, now))
    return known.Store;
  {
    StatsGuard guard;
    std::shared_ptr<const StatsStore> stored = loadStatsShared();
    if (!stored) return kNoStats;  // this sample is skipped; the next one counts it
    if (!before.Store) return keepFirstSight(stored, live, now);
    if (generation() == before.Generation) {
      if (!readingChanges(*stored, live, now)) return stored;
      auto s = std::make_shared<StatsStore>(*stored);
      keepReading(s, live, now);
      return s;
    }
  }
  // Whether this reading is older or newer than the one kept meanwhile is unknown; it is
  // later than every reading folded into before.
  auto s = std::make_shared<StatsStore>(*before.Store);
  foldReading(*s, live, now, nullptr);
  return s;
}

std::map<std::string, StatRecord> sampleStats(const std::map<std::string, PeerStat>& live,
                                              const StatsView& before) {
  return foldedStats(live, before)->Peers;
}

std::map<std::string, StatRecord> sampleStats(const std::map<std::string, PeerStat>& live) {
  StatsGuard guard;
  auto s = std::make_shared<StatsStore>();
  if (!loadStatsLocked(*s)) return {};
  keepReading(s, live, nowUnix());
  return s->Peers;
}

std::shared_ptr<const StatsStore> storedStats() {
  StatsGuard guard;
  std::string err;
  return readStatsLocked(err);
}

std::map<std::string, StatRecord> sampleInterface(const std::string& iface,
                                                  std::map<std::string, PeerStat>& live) {
  StatsView before = statsView();
  live = peerStats(iface);
  return sampleStats(live, before);
}

bool replaceStats(StatsStore s, const std::map<std::string, PeerStat>& live) {
  for (auto& [pub, r] : s.Peers) {
    auto p = live.find(pub);
    r.LastRx = p == live.end() ? 0 : p->second.TransferRx;
    r.LastTx = p == live.end() ? 0 : p->second.TransferTx;
  }
  StatsGuard guard;
  return saveStatsLocked(std::move(s));
}

StatRecord resetStats(const std::string& pub, int64_t rx, int64_t tx) {
  StatsGuard guard;
  StatsStore s;
  if (!loadStatsLocked(s)) die("Failed to reset the totals: the stats file cannot be read");
  StatRecord r = freshRecord(pub, nowUnix(), rx, tx);
  auto old = s.Peers.find(pub);
  if (old != s.Peers.end()) {
    r.MonthStart = old->second.MonthStart;
    r.MonthRx = old->second.MonthRx;
    r.MonthTx = old->second.MonthTx;
  }
  s.Peers[pub] = r;
  saveStatsLocked(s);
  return r;
}

void deleteStats(const std::string& pub) {
  StatsGuard guard;
  // The history goes with the client, also when it never had totals.
  deleteHistory(pub);
  StatsStore s;
  // An unreadable file keeps the totals for now; a later sample drops those of deleted clients.
  if (!loadStatsLocked(s) || s.Peers.erase(pub) == 0) return;
  saveStatsLocked(std::move(s));
}

namespace {

// What the history holds of pub's traffic in the UTC month of now, up to now.
HistoryDay monthHistory(const std::string& pub, int64_t now) {
  int days = static_cast<int>((now - monthStart(now)) / 86400) + 1;
  HistoryDay sum;
  for (const HistoryDay& d : loadHistory(pub, days, now)) {
    sum.Rx = saturatingAdd(sum.Rx, d.Rx);
    sum.Tx = saturatingAdd(sum.Tx, d.Tx);
  }
  return sum;
}

}  // namespace

StatRecord keepMonthStats(const std::string& pub, bool keep, int64_t rx, int64_t tx) {
  StatsGuard guard;
  StatsStore s;
  if (!loadStatsLocked(s)) return {};
  auto it = s.Peers.find(pub);
  if (keep) {
    int64_t now = nowUnix();
    if (it == s.Peers.end()) it = s.Peers.emplace(pub, freshRecord(pub, now, rx, tx)).first;
    if (it->second.MonthStart != 0) return it->second;
    // The samples that wrote the history are the ones folded into the totals, under this
    // lock: from here on the month counts every one of them once.
    HistoryDay month = monthHistory(pub, now);
    it->second.MonthStart = monthStart(now);
    it->second.MonthRx = month.Rx;
    it->second.MonthTx = month.Tx;
  } else {
    if (it == s.Peers.end()) return {};
    if (it->second.MonthStart == 0) return it->second;
    it->second.MonthStart = 0;
    it->second.MonthRx = it->second.MonthTx = 0;
  }
  saveStatsLocked(s);
  return it->second;
}

void countFromZero(const std::string& pub) {
  StatsGuard guard;
  StatsStore s;
  if (!loadStatsLocked(s)) return;
  auto it = s.Peers.find(pub);
  if (it == s.Peers.end()) {
    s.Peers.emplace(pub, freshRecord(pub, nowUnix(), 0, 0));
  } else {
    if (it->second.LastRx == 0 && it->second.LastTx == 0) return;
    it->second.LastRx = it->second.LastTx = 0;
  }
  saveStatsLocked(std::move(s));
}

void dropDeletedStats(const std::shared_ptr<const std::vector<Client>>& before,
                      std::map<std::string, StatRecord>* totals) {
  if (!before || before->empty()) return;
  std::shared_ptr<const std::vector<Client>> now;
  try {
    now = loadRegistryShared();
  } catch (const dieError&) {
    return;  // without a registry to compare with, nothing is known to be deleted
  }
  if (now == before) return;  // the same text: nobody was deleted
  std::unordered_set<std::string_view> kept;
  for (const Client& c : *now) kept.insert(c.PublicKey);
  for (const Client& c : *before) {
    if (kept.count(c.PublicKey)) continue;
    if (totals && !totals->count(c.PublicKey)) continue;
    deleteStats(c.PublicKey);
    if (totals) totals->erase(c.PublicKey);
  }
}

void dropDeletedStats(const std::vector<Client>& before, std::map<std::string, StatRecord>* totals) {
  dropDeletedStats(std::make_shared<const std::vector<Client>>(before), totals);
}

std::map<std::string, StatRecord> sampleLive(const std::string& iface,
                                             const std::vector<Client>& before,
                                             std::map<std::string, PeerStat>& live) {
  std::map<std::string, StatRecord> totals = sampleInterface(iface, live);
  dropDeletedStats(before, &totals);
  return totals;
}
