#include "base/sqlite.h"

#include <dlfcn.h>

#include <set>

#include "base/console.h"
#include "base/util.h"

const SqliteAPI* sqliteLibrary() {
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
        !librarySymbol(lib, "sqlite3_free", a.Free) ||
        !librarySymbol(lib, "sqlite3_db_config", a.DbConfig) ||
        !librarySymbol(lib, "sqlite3_limit", a.Limit) ||
        !librarySymbol(lib, "sqlite3_progress_handler", a.ProgressHandler) ||
        !librarySymbol(lib, "sqlite3_column_type", a.ColumnType) ||
        !librarySymbol(lib, "sqlite3_column_bytes", a.ColumnBytes)) {
      warn("History unavailable: libsqlite3.so.0 lacks a function it needs");
      return nullptr;
    }
    return &a;
  }();
  return api;
}

std::string sqliteMessage(const SqliteAPI* api, sqlite3* db) { return quote(api->ErrMsg(db)); }

SqliteStatement::SqliteStatement(const SqliteAPI* api, sqlite3* db, const char* sql) : Api(api) {
  if (Api->Prepare(db, sql, -1, &St, nullptr) != SQLITE_OK) St = nullptr;
}

SqliteStatement::~SqliteStatement() {
  if (St) Api->Finalize(St);
}

namespace {

int stopWhenLate(void* reader) { return static_cast<SqliteReader*>(reader)->late(); }

}  // namespace

SqliteReader::SqliteReader(const SqliteAPI* api, int64_t rows, std::chrono::milliseconds time)
    : Api(api), RowsLeft(rows), Deadline(std::chrono::steady_clock::now() + time) {}

SqliteReader::~SqliteReader() {
  if (Db) Api->Close(Db);
}

bool SqliteReader::late() const { return std::chrono::steady_clock::now() >= Deadline; }

std::string SqliteReader::error() const {
  return late() ? "reading it takes too long" : sqliteMessage(Api, Db);
}

std::string SqliteReader::open(const std::string& path) {
  if (Api->Open(path.c_str(), &Db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK)
    return Db ? sqliteMessage(Api, Db) : "cannot open it";
  // Libraries older than 3.31 lack the last two options: checkTables refuses views and
  // triggers whatever the library.
  Api->DbConfig(Db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  Api->DbConfig(Db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  Api->DbConfig(Db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  Api->DbConfig(Db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  Api->Limit(Db, SQLITE_LIMIT_LENGTH, 4096);
  Api->ProgressHandler(Db, 1000, stopWhenLate, this);
  return "";
}

std::string SqliteReader::eachRow(const char* sql,
                                  const std::function<std::string(sqlite3_stmt*)>& take) {
  SqliteStatement q(Api, Db, sql);
  if (!q) return error();
  int rc;
  while ((rc = Api->Step(q.St)) == SQLITE_ROW) {
    if (--RowsLeft < 0) return "it holds more rows than it may";
    if (late()) return error();
    std::string err = take(q.St);
    if (!err.empty()) return err;
  }
  return rc == SQLITE_DONE ? "" : error();
}

std::string SqliteReader::checkTables(const std::map<std::string, std::string>& tables) {
  std::set<std::string> found;
  std::string err = eachRow("SELECT type, name, sql FROM sqlite_master", [&](sqlite3_stmt* st) {
    std::string type, name, sql;
    text(st, 0, type);
    text(st, 1, name);
    text(st, 2, sql);
    auto want = tables.find(name);
    if (type == "table" && want != tables.end() && sql == want->second && found.insert(name).second)
      return std::string();
    return "its schema holds " + quote(type) + " " + quote(name) + ", not as this version writes it";
  });
  for (const auto& [name, sql] : tables)
    if (err.empty() && !found.count(name)) err = "its schema lacks the table " + quote(name);
  return err;
}

bool SqliteReader::text(sqlite3_stmt* st, int col, std::string& out) const {
  if (Api->ColumnType(st, col) != SQLITE_TEXT) return false;
  const unsigned char* p = Api->ColumnText(st, col);
  if (!p) return false;
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(Api->ColumnBytes(st, col)));
  return true;
}

bool SqliteReader::count(sqlite3_stmt* st, int col, int64_t& out) const {
  if (Api->ColumnType(st, col) != SQLITE_INTEGER) return false;
  int64_t v = Api->ColumnInt64(st, col);
  if (v < 0) return false;
  out = v;
  return true;
}
