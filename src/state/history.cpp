#include "state/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/util.h"

namespace {

// The tables by name, each as "CREATE TABLE " + its definition: SQLite keeps exactly that text
// in sqlite_master, which is how a snapshot is known to hold these tables and nothing else.
const std::map<std::string, std::string>& tableDefinitions() {
  static const std::map<std::string, std::string> tables = {
      {"days",
       "days(public_key TEXT NOT NULL, day INTEGER NOT NULL, rx INTEGER NOT NULL,"
       " tx INTEGER NOT NULL, PRIMARY KEY(public_key, day)) WITHOUT ROWID"},
      {"peers", "peers(public_key TEXT PRIMARY KEY, last_seen INTEGER NOT NULL) WITHOUT ROWID"},
  };
  return tables;
}

std::string schemaSQL() {
  std::string sql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  for (const auto& [name, definition] : tableDefinitions())
    sql += "CREATE TABLE IF NOT EXISTS " + definition + ";";
  return sql;
}

std::map<std::string, std::string> tableStatements() {
  std::map<std::string, std::string> out;
  for (const auto& [name, definition] : tableDefinitions()) out[name] = "CREATE TABLE " + definition;
  return out;
}

std::string historyFile() { return joinPath(dataDir, "awg_history.db"); }

// The process's one connection to the history file, opened at first use and kept open: a
// running server samples every few seconds. Mu guards every member and is held for each use;
// a forked child opens a connection of its own, as SQLite requires.
struct Connection {
  std::mutex Mu;
  const SqliteAPI* Api = nullptr;
  sqlite3* Db = nullptr;
  std::string Path;
  pid_t Pid = 0;
  // The latest handshakes as this process last read or wrote them: the client list asks on
  // every request. SeenLoaded false means not read yet; SeenVersion is the database's
  // data_version when they were read, which moves when another process commits.
  bool SeenLoaded = false;
  int64_t SeenVersion = -1;
  std::map<std::string, int64_t> Seen;
} conn;

// The connection, locked for the scope; false when there is no history to use.
struct Database {
  std::unique_lock<std::mutex> Lock{conn.Mu};
  const SqliteAPI* Api = nullptr;
  sqlite3* Db = nullptr;
  explicit operator bool() const { return Db != nullptr; }
  // Runs sql (no results wanted); false with a warning on failure.
  bool exec(const char* sql) {
    char* err = nullptr;
    if (Api->Exec(Db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    warn("History %s: %s", historyFile().c_str(), quote(err ? err : Api->ErrMsg(Db)).c_str());
    if (err) Api->Free(err);
    return false;
  }
};

// A statement on the history's own connection; one that cannot be prepared warns.
struct Statement : SqliteStatement {
  Statement(Database& d, const char* sql) : SqliteStatement(d.Api, d.Db, sql) {
    if (!St) warn("History %s: %s", historyFile().c_str(), sqliteMessage(Api, d.Db).c_str());
  }
};

// Opens the history file into conn. The file is made 0600 before SQLite opens it (its -wal
// and -shm files take the same mode); create is false for readers, which find nothing where
// no file exists. Requires: conn.Mu held, no connection open.
bool connect(bool create) {
  std::string path = historyFile();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (errno != ENOENT) warn("History: %s", sysError("open", path, errno).c_str());
    return false;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  if (conn.Api->Open(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    warn("History %s: %s", path.c_str(), db ? sqliteMessage(conn.Api, db).c_str() : "cannot open");
    if (db) conn.Api->Close(db);
    return false;
  }
  conn.Api->BusyTimeout(db, 5000);
  char* err = nullptr;
  if (conn.Api->Exec(db, schemaSQL().c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    warn("History %s: %s", path.c_str(), quote(err ? err : conn.Api->ErrMsg(db)).c_str());
    if (err) conn.Api->Free(err);
    conn.Api->Close(db);
    return false;
  }
  conn.Db = db;
  conn.Path = path;
  conn.Pid = ::getpid();
  conn.SeenLoaded = false;
  conn.Seen.clear();
  return true;
}

Database openHistory(bool create) {
  Database d;
  if (!conn.Api) conn.Api = sqliteLibrary();
  if (!conn.Api) return d;
  d.Api = conn.Api;
  if (conn.Db && (conn.Pid != ::getpid() || conn.Path != historyFile())) {
    // A parent's connection is left alone: closing it here would disturb the parent's locks.
    if (conn.Pid == ::getpid()) conn.Api->Close(conn.Db);
    conn.Db = nullptr;
  }
  if (!conn.Db && !connect(create)) return d;
  d.Db = conn.Db;
  return d;
}

int64_t dayOf(int64_t t) { return t >= 0 ? t / 86400 : (t - 86399) / 86400; }

}  // namespace

std::string utcDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void recordHistory(const std::vector<HistoryDelta>& deltas, int64_t now) {
  if (deltas.empty()) return;
  Database d = openHistory(true);
  if (!d || !d.exec("BEGIN IMMEDIATE")) return;
  int64_t day = dayOf(now);
  bool ok = true;
  {
    Statement add(d,
                  "INSERT INTO days(public_key, day, rx, tx) VALUES(?1, ?2, ?3, ?4)"
                  " ON CONFLICT(public_key, day) DO UPDATE SET rx = rx + ?3, tx = tx + ?4");
    Statement seen(d,
                   "INSERT INTO peers(public_key, last_seen) VALUES(?1, ?2)"
                   " ON CONFLICT(public_key) DO UPDATE SET last_seen = MAX(last_seen, ?2)");
    Statement prune(d, "DELETE FROM days WHERE day <= ?1");
    ok = add && seen && prune;
    for (const HistoryDelta& h : deltas) {
      if (!ok) break;
      if (h.Rx > 0 || h.Tx > 0) {
        d.Api->BindText(add.St, 1, h.PublicKey.c_str(), -1, SQLITE_TRANSIENT);
        d.Api->BindInt64(add.St, 2, day);
        d.Api->BindInt64(add.St, 3, h.Rx);
        d.Api->BindInt64(add.St, 4, h.Tx);
        ok = d.Api->Step(add.St) == SQLITE_DONE;
        d.Api->Reset(add.St);
      }
      if (ok && h.Handshake > 0) {
        d.Api->BindText(seen.St, 1, h.PublicKey.c_str(), -1, SQLITE_TRANSIENT);
        d.Api->BindInt64(seen.St, 2, h.Handshake);
        ok = d.Api->Step(seen.St) == SQLITE_DONE;
        d.Api->Reset(seen.St);
      }
    }
    if (ok) {
      d.Api->BindInt64(prune.St, 1, day - kHistoryDays);
      ok = d.Api->Step(prune.St) == SQLITE_DONE;
    }
    if (!ok) warn("History %s: %s", historyFile().c_str(), sqliteMessage(d.Api, d.Db).c_str());
  }
  if (!d.exec(ok ? "COMMIT" : "ROLLBACK") || !ok || !conn.SeenLoaded) return;
  for (const HistoryDelta& h : deltas) {
    if (h.Handshake <= 0) continue;
    int64_t& seen = conn.Seen[h.PublicKey];
    if (h.Handshake > seen) seen = h.Handshake;
  }
}

std::vector<HistoryDay> loadHistory(const std::string& publicKey, int days, int64_t now) {
  int64_t today = dayOf(now), first = today - days + 1;
  std::vector<HistoryDay> out(days);
  for (int i = 0; i < days; i++) out[i].Date = utcDate((first + i) * 86400);
  Database d = openHistory(false);
  if (!d) return out;
  Statement q(d, publicKey.empty()
                     ? "SELECT day, SUM(rx), SUM(tx) FROM days WHERE day BETWEEN ?1 AND ?2"
                       " GROUP BY day"
                     : "SELECT day, rx, tx FROM days WHERE day BETWEEN ?1 AND ?2"
                       " AND public_key = ?3");
  if (!q) return out;
  d.Api->BindInt64(q.St, 1, first);
  d.Api->BindInt64(q.St, 2, today);
  if (!publicKey.empty()) d.Api->BindText(q.St, 3, publicKey.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = d.Api->Step(q.St)) == SQLITE_ROW) {
    int64_t i = d.Api->ColumnInt64(q.St, 0) - first;
    if (i < 0 || i >= days) continue;
    out[i].Rx = d.Api->ColumnInt64(q.St, 1);
    out[i].Tx = d.Api->ColumnInt64(q.St, 2);
  }
  if (rc != SQLITE_DONE) warn("History %s: %s", historyFile().c_str(), sqliteMessage(d.Api, d.Db).c_str());
  return out;
}

namespace {

// The database's data_version, or -1 when it cannot be read. Writes made through this
// connection leave it as it is.
int64_t dataVersion(Database& d) {
  Statement q(d, "PRAGMA data_version");
  if (!q || d.Api->Step(q.St) != SQLITE_ROW) return -1;
  return d.Api->ColumnInt64(q.St, 0);
}

}  // namespace

std::map<std::string, int64_t> lastSeen() {
  std::map<std::string, int64_t> out;
  Database d = openHistory(false);
  if (!d) return out;
  // Read before the rows: a commit landing between the two is read again next time. Another
  // process (the enforce timer, a restore) writes handshakes this one has not seen.
  int64_t version = dataVersion(d);
  if (conn.SeenLoaded && version >= 0 && version == conn.SeenVersion) return conn.Seen;
  Statement q(d, "SELECT public_key, last_seen FROM peers");
  if (!q) return out;
  while (d.Api->Step(q.St) == SQLITE_ROW) {
    const unsigned char* key = d.Api->ColumnText(q.St, 0);
    if (key) out[reinterpret_cast<const char*>(key)] = d.Api->ColumnInt64(q.St, 1);
  }
  conn.SeenLoaded = true;
  conn.SeenVersion = version;
  conn.Seen = out;
  return out;
}

void deleteHistory(const std::string& publicKey) {
  Database d = openHistory(false);
  if (!d || !d.exec("BEGIN IMMEDIATE")) return;
  bool ok = true;
  for (const char* sql : {"DELETE FROM days WHERE public_key = ?1",
                          "DELETE FROM peers WHERE public_key = ?1"}) {
    Statement st(d, sql);
    ok = ok && st;
    if (!ok) break;
    d.Api->BindText(st.St, 1, publicKey.c_str(), -1, SQLITE_TRANSIENT);
    ok = d.Api->Step(st.St) == SQLITE_DONE;
  }
  if (d.exec(ok ? "COMMIT" : "ROLLBACK") && ok) conn.Seen.erase(publicKey);
}

namespace {

// Runs one statement that takes a file name as ?1; false with a warning on failure.
bool execWithPath(Database& d, const char* sql, const std::string& path) {
  Statement st(d, sql);
  if (!st) return false;
  d.Api->BindText(st.St, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  if (d.Api->Step(st.St) == SQLITE_DONE) return true;
  warn("History %s: %s", historyFile().c_str(), sqliteMessage(d.Api, d.Db).c_str());
  return false;
}

// Snapshot files are named after the process that makes them, so that one left by a process
// that was killed is known by its process being gone.
const char kSnapshotPrefix[] = "awg_history.snapshot-";

// Removes the snapshots, and SQLite's files beside them, of processes that no longer run.
void sweepSnapshots() {
  DIR* dir = ::opendir(dataDir.c_str());
  if (!dir) return;
  ScopeGuard closeDir([dir] { ::closedir(dir); });
  const size_t prefix = sizeof kSnapshotPrefix - 1;
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!hasPrefix(name, kSnapshotPrefix)) continue;
    long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
    if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
}

// This process's snapshot file, created empty and 0600 before anything is written to it:
// SQLite would create it with the umask's mode. Removed at the end of the scope.
struct SnapshotFile {
  std::string Path = joinPath(dataDir, kSnapshotPrefix + std::to_string(::getpid()));
  int Fd = -1;
  // "" or why the file cannot be made.
  std::string create() {
    sweepSnapshots();
    remove();
    Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0) return sysError("create", Path, errno);
    // The umask may have taken bits away; the owner still needs both.
    if (::fchmod(Fd, 0600) != 0) return sysError("chmod", Path, errno);
    return "";
  }
  void remove() {
    ::unlink(Path.c_str());
    ::unlink((Path + "-journal").c_str());
  }
  ~SnapshotFile() {
    if (Fd >= 0) ::close(Fd);
    remove();
  }
};

}  // namespace

std::string historySnapshot() {
  Database d = openHistory(false);
  if (!d) return "";
  SnapshotFile tmp;
  std::string data, err = tmp.create();
  if (!err.empty()) {
    warn("History not in the backup: %s", err.c_str());
    return "";
  }
  // A copy made by SQLite itself holds what the write-ahead log has not yet moved into the
  // main file, and nothing of a transaction under way. The file exists and is empty, which
  // VACUUM INTO accepts; it keeps the file's mode.
  if (execWithPath(d, "VACUUM INTO ?1", tmp.Path) && readFile(tmp.Path, data).empty())
    return data;
  return "";
}

namespace {

// The snapshot's first bytes: SQLite 3, and a rollback journal, as VACUUM INTO writes. A file
// in write-ahead-log mode could not be read without writing beside it.
std::string checkSnapshotHeader(const std::string& snapshot, const HistoryBudget& budget) {
  if (snapshot.size() > budget.Bytes)
    return "it is larger than " + itoa64(static_cast<int64_t>(budget.Bytes)) + " bytes";
  if (snapshot.size() < 100 || !hasPrefix(snapshot, std::string("SQLite format 3\0", 16)))
    return "it is not an SQLite database";
  if (snapshot[18] != 1 || snapshot[19] != 1) return "it is in write-ahead-log mode";
  return "";
}

// Where a restore's rows go, and what keeps them in bounds: the days kept, the restored
// clients' keys, and the sums of the counts, which a later sum over them must not overflow.
struct HistoryCopy {
  SqliteReader& Snap;
  Database& Live;
  const std::set<std::string>& Keys;
  int64_t First, Today;
  int64_t SumRx = 0, SumTx = 0;

  std::string days() {
    Statement add(Live, "INSERT INTO days(public_key, day, rx, tx) VALUES(?1, ?2, ?3, ?4)");
    if (!add) return sqliteMessage(Live.Api, Live.Db);
    return Snap.eachRow("SELECT public_key, day, rx, tx FROM days", [&](sqlite3_stmt* st) {
      std::string key;
      int64_t day, rx, tx;
      if (!Snap.text(st, 0, key) || !Snap.count(st, 1, day) || !Snap.count(st, 2, rx) ||
          !Snap.count(st, 3, tx))
        return std::string("a row of days is not a public key, a day and two byte counts");
      if (__builtin_add_overflow(SumRx, rx, &SumRx) || __builtin_add_overflow(SumTx, tx, &SumTx))
        return std::string("its byte counts add up to more than a count can hold");
      if (!Keys.count(key) || day < First || day > Today) return std::string();
      Live.Api->BindText(add.St, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      Live.Api->BindInt64(add.St, 2, day);
      Live.Api->BindInt64(add.St, 3, rx);
      Live.Api->BindInt64(add.St, 4, tx);
      return step(add);
    });
  }

  std::string peers() {
    Statement add(Live, "INSERT INTO peers(public_key, last_seen) VALUES(?1, ?2)");
    if (!add) return sqliteMessage(Live.Api, Live.Db);
    return Snap.eachRow("SELECT public_key, last_seen FROM peers", [&](sqlite3_stmt* st) {
      std::string key;
      int64_t seen;
      if (!Snap.text(st, 0, key) || !Snap.count(st, 1, seen))
        return std::string("a row of peers is not a public key and a time");
      if (!Keys.count(key)) return std::string();
      Live.Api->BindText(add.St, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      Live.Api->BindInt64(add.St, 2, seen);
      return step(add);
    });
  }

  std::string step(Statement& add) {
    bool ok = Live.Api->Step(add.St) == SQLITE_DONE;
    Live.Api->Reset(add.St);
    return ok ? "" : sqliteMessage(Live.Api, Live.Db);
  }
};

}  // namespace

std::string restoreHistory(const std::string& snapshot, const std::set<std::string>& keys,
                           int64_t now, const HistoryBudget& budget) {
  std::string err = checkSnapshotHeader(snapshot, budget);
  if (!err.empty()) return err;
  Database d = openHistory(true);
  if (!d) return "the history cannot be opened";
  SnapshotFile tmp;
  err = tmp.create();
  if (err.empty()) err = writeAll(tmp.Fd, snapshot, tmp.Path);
  if (!err.empty()) return err;
  SqliteReader snap(d.Api, budget.Rows, budget.Time);
  err = snap.open(tmp.Path);
  if (err.empty()) err = snap.checkTables(tableStatements());
  if (!err.empty()) return err;
  // One transaction: another process with the history open sees the old or the new history,
  // never a mix, and a row refused halfway leaves the old one.
  if (!d.exec("BEGIN IMMEDIATE")) return "the history cannot be written";
  int64_t today = dayOf(now);
  HistoryCopy copy{snap, d, keys, today - kHistoryDays + 1, today};
  if (!d.exec("DELETE FROM days; DELETE FROM peers;")) err = "the history cannot be written";
  if (err.empty()) err = copy.days();
  if (err.empty()) err = copy.peers();
  if (err.empty() && !d.exec("COMMIT")) err = "the history cannot be written";
  if (!err.empty()) d.exec("ROLLBACK");
  conn.SeenLoaded = false;
  conn.Seen.clear();
  return err;
}
