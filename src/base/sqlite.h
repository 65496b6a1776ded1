// SQLite as the traffic history uses it: the library, loaded at first use so that commands
// that never read or write history do not pay for it; prepared statements; and a reader for
// a database file from outside that runs none of the file's own code.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

// The few SQLite functions used, looked up in libsqlite3.so.0.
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
  decltype(&sqlite3_db_config) DbConfig;
  decltype(&sqlite3_limit) Limit;
  decltype(&sqlite3_progress_handler) ProgressHandler;
  decltype(&sqlite3_column_type) ColumnType;
  decltype(&sqlite3_column_bytes) ColumnBytes;
};

// The library, loaded once; nullptr, after one warning, when it is missing or lacks a function.
const SqliteAPI* sqliteLibrary();

// db's last message, quoted: it may carry names and values from a file that came from outside.
std::string sqliteMessage(const SqliteAPI* api, sqlite3* db);

// A prepared statement, finalised at the end of the scope. St nullptr means it failed.
struct SqliteStatement {
  const SqliteAPI* Api;
  sqlite3_stmt* St = nullptr;
  SqliteStatement(const SqliteAPI* api, sqlite3* db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  explicit operator bool() const { return St != nullptr; }
};

// A read-only connection to a database file from outside. It follows no trigger or view,
// calls no function its schema names, holds no value over 4 KiB, and reads at most Rows rows
// within Time of its making; its errors name what went wrong without the file's own text
// unquoted.
class SqliteReader {
 public:
  SqliteReader(const SqliteAPI* api, int64_t rows, std::chrono::milliseconds time);
  ~SqliteReader();
  SqliteReader(const SqliteReader&) = delete;
  // "" or why path cannot be opened.
  std::string open(const std::string& path);
  // "" when the schema holds the tables, name to "CREATE TABLE" statement as SQLite keeps it,
  // and nothing else: no view, trigger or index.
  std::string checkTables(const std::map<std::string, std::string>& tables);
  // Steps through the rows of sql, handing each to take; "" or the first error.
  std::string eachRow(const char* sql, const std::function<std::string(sqlite3_stmt*)>& take);
  // A column's value into out when it has that type (text of any bytes, a count of zero or
  // more); false, out untouched, when not.
  bool text(sqlite3_stmt* st, int col, std::string& out) const;
  bool count(sqlite3_stmt* st, int col, int64_t& out) const;
  bool late() const;

 private:
  std::string error() const;
  const SqliteAPI* Api;
  sqlite3* Db = nullptr;
  int64_t RowsLeft;
  std::chrono::steady_clock::time_point Deadline;
};
