#include "history.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "paths.h"
#include "console.h"
#include "files.h"
#include "text.h"
#include "util.h"

namespace {

// The few SQLite functions used, looked up once in libsqlite3.so.0.
struct SqliteAPI {
  decltype(&sqlite3_open_v2) Open;
  decltype(&sqlite3_close_v2) Close;
  decltype(&sqlite3_exec) Exec;
  decltype(&sqlite3_prepare_v2) Prepare;
  decltype(&sqlite3_bind_text) BindText;
  decltype(&sqlite3_bind_int64) BindInt64;
  decltype(&sqlite3_step) Step;
  decltype(&sqlite3_reset) Reset;
  decltype(&sqlite3_column_int64) ColumnInt64;
  decltype(&sqlite3_column_text) ColumnText;
  decltype(&sqlite3_finalize) Finalize;
  decltype(&sqlite3_errmsg) ErrMsg;
  decltype(&sqlite3_busy_timeout) BusyTimeout;
  decltype(&sqlite3_free) Free;
};

const SqliteAPI* sqlite() {
  static const SqliteAPI* api = []() -> const SqliteAPI* {
    void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      warn("History unavailable: %s", why ? why : "libsqlite3.so.0 cannot be loaded");
      return nullptr;
    }
    static SqliteAPI a;
    if (!librarySymbol(lib, "sqlite3_open_v2", a.Open) ||
        !librarySymbol(lib, "sqlite3_close_v2", a.Close) ||
        !librarySymbol(lib, "sqlite3_exec", a.Exec) ||
        !librarySymbol(lib, "sqlite3_prepare_v2", a.Prepare) ||
        !librarySymbol(lib, "sqlite3_bind_text", a.BindText) ||
        !librarySymbol(lib, "sqlite3_bind_int64", a.BindInt64) ||
        !librarySymbol(lib, "sqlite3_step", a.Step) ||
        !librarySymbol(lib, "sqlite3_reset", a.Reset) ||
        !librarySymbol(lib, "sqlite3_column_int64", a.ColumnInt64) ||
        !librarySymbol(lib, "sqlite3_column_text", a.ColumnText) ||
        !librarySymbol(lib, "sqlite3_finalize", a.Finalize) ||
        !librarySymbol(lib, "sqlite3_errmsg", a.ErrMsg) ||
        !librarySymbol(lib, "sqlite3_busy_timeout", a.BusyTimeout) ||
        !librarySymbol(lib, "sqlite3_free", a.Free)) {
      warn("History unavailable: libsqlite3.so.0 lacks a function it needs");
      return nullptr;
    }
    return &a;
  }();
  return api;
}

const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS days(public_key TEXT NOT NULL, day INTEGER NOT NULL,"
    " rx INTEGER NOT NULL, tx INTEGER NOT NULL, PRIMARY KEY(public_key, day)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS peers(public_key TEXT PRIMARY KEY, last_seen INTEGER NOT NULL)"
    " WITHOUT ROWID;";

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
    warn("History %s: %s", historyFile().c_str(), err ? err : Api->ErrMsg(Db));
    if (err) Api->Free(err);
    return false;
  }
};

// A prepared statement, finalised at the end of the scope.
struct Statement {
  const SqliteAPI* Api;
  sqlite3_stmt* St = nullptr;
  Statement(Database& d, const char* sql) : Api(d.Api) {
    if (Api->Prepare(d.Db, sql, -1, &St, nullptr) != SQLITE_OK) {
      warn("History %s: %s", historyFile().c_str(), Api->ErrMsg(d.Db));
      St = nullptr;
    }
  }
  ~Statement() {
    if (St) Api->Finalize(St);
  }
  explicit operator bool() const { return St != nullptr; }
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
    warn("History %s: %s", path.c_str(), db ? conn.Api->ErrMsg(db) : "cannot open");
    if (db) conn.Api->Close(db);
    return false;
  }
  conn.Api->BusyTimeout(db, 5000);
  char* err = nullptr;
  if (conn.Api->Exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    warn("History %s: %s", path.c_str(), err ? err : conn.Api->ErrMsg(db));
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
  if (!conn.Api) conn.Api = sqlite();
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
    if (!ok) warn("History %s: %s", historyFile().c_str(), d.Api->ErrMsg(d.Db));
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
  if (rc != SQLITE_DONE) warn("History %s: %s", historyFile().c_str(), d.Api->ErrMsg(d.Db));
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
  warn("History %s: %s", historyFile().c_str(), d.Api->ErrMsg(d.Db));
  return false;
}

std::string snapshotPath() {
  return joinPath(dataDir, "awg_history.snapshot-" + std::to_string(::getpid()));
}

}  // namespace

std::string historySnapshot() {
  Database d = openHistory(false);
  if (!d) return "";
  std::string tmp = snapshotPath(), data;
  ::unlink(tmp.c_str());
  ScopeGuard drop([&tmp] { ::unlink(tmp.c_str()); });
  // A copy made by SQLite itself holds what the write-ahead log has not yet moved into the
  // main file, and nothing of a transaction under way.
  if (execWithPath(d, "VACUUM INTO ?1", tmp) && readFile(tmp, data).empty()) return data;
  return "";
}

void restoreHistory(const std::string& snapshot) {
  Database d = openHistory(true);
  if (!d) return;
  std::string tmp = snapshotPath();
  std::string err = writeFileAtomic(tmp, snapshot, 0600, "history-");
  if (!err.empty()) {
    warn("History not restored: %s", err.c_str());
    return;
  }
  ScopeGuard drop([&tmp] { ::unlink(tmp.c_str()); });
  // The snapshot's rows are copied into the live file in one transaction, so another
  // process with the file open sees the old or the new history, never a mix. Its schema
  // runs no code of its own.
  if (!d.exec("PRAGMA trusted_schema=OFF") ||
      !execWithPath(d, "ATTACH DATABASE ?1 AS snap", tmp))
    return;
  bool ok = d.exec("BEGIN IMMEDIATE");
  if (ok) {
    ok = d.exec("DELETE FROM days; DELETE FROM peers;"
                "INSERT INTO days(public_key, day, rx, tx)"
                " SELECT public_key, day, rx, tx FROM snap.days;"
                "INSERT INTO peers(public_key, last_seen) SELECT public_key, last_seen FROM snap.peers;");
    d.exec(ok ? "COMMIT" : "ROLLBACK");
  }
  d.exec("DETACH DATABASE snap");
  conn.SeenLoaded = false;
  conn.Seen.clear();
}
