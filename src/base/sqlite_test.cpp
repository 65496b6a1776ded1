#include "base/sqlite.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const char kTable[] = "CREATE TABLE t(k TEXT NOT NULL, n INTEGER NOT NULL)";

// A reader on a file written from sql, opened.
struct OpenReader {
  TempDir Tmp;
  SqliteReader Reader;
  std::string Opened;
  OpenReader(const std::string& sql, int64_t rows = 1000,
             std::chrono::milliseconds time = std::chrono::seconds(10))
      : Reader(sqliteLibrary(), rows, time) {
    std::string file = sqliteFile(sql);
    EXPECT_FALSE(file.empty()) << sql;
    spit(Tmp.path("in.db"), file);
    Opened = Reader.open(Tmp.path("in.db"));
  }
};

TEST(SqliteReader, SchemaMustHoldExactlyTheTables) {
  const std::string t = std::string(kTable) + ";";
  struct Case {
    const char* Name;
    std::string SQL;
    std::string Want;  // "" for accepted, else in the reason
    int64_t Rows = 1000;
    std::chrono::milliseconds Time = std::chrono::seconds(10);
  } cases[] = {
      {"the tables", t, ""},
      {"a view in the table's place",
       "CREATE VIEW t AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
       " SELECT 'k' AS k, n FROM r;",
       "its schema holds \"view\" \"t\", not as this version writes it"},
      {"a view beside", t + "CREATE VIEW v AS SELECT 1;", "\"view\" \"v\""},
      {"a trigger", t + "CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM t; END;",
       "\"trigger\" \"g\""},
      {"an index", t + "CREATE INDEX i ON t(n);", "\"index\" \"i\""},
      {"another definition", "CREATE TABLE t(k, n);", "\"table\" \"t\""},
      {"a table beside", t + "CREATE TABLE u(x);", "\"table\" \"u\""},
      {"no table", "CREATE TABLE u(x);", "\"table\" \"u\""},
      {"nothing", "PRAGMA user_version=1;", "its schema lacks the table \"t\""},
      {"a name that forges a line", t + "CREATE VIEW \"x\nINFO: audit: forged\" AS SELECT 1;",
       "\"view\" \"x\\nINFO: audit: forged\""},
      {"no row left in the budget", t, "it holds more rows than it may", 0},
      {"no time left in the budget", t, "reading it takes too long", 1000,
       std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    OpenReader r(c.SQL, c.Rows, c.Time);
    ASSERT_EQ(r.Opened, "") << c.Name;
    std::string err = r.Reader.checkTables({{"t", kTable}});
    if (c.Want.empty())
      EXPECT_EQ(err, "") << c.Name;
    else
      EXPECT_NE(err.find(c.Want), std::string::npos) << c.Name << ": " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << c.Name << ": " << err;
  }
}

// What the schema check would refuse is not run either when read directly.
TEST(SqliteReader, FollowsNoView) {
  struct Case {
    const char* View;
    std::string Want;
  } cases[] = {
      {"SELECT 1 AS n", "\"access to view \\\"v\\\" prohibited\""},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
       "\"no such table: main.r\""},
  };
  for (const Case& c : cases) {
    OpenReader r(std::string("CREATE VIEW v AS ") + c.View + ";");
    ASSERT_EQ(r.Opened, "");
    int rows = 0;
    std::string err = r.Reader.eachRow("SELECT n FROM v", [&](sqlite3_stmt*) {
      rows++;
      return std::string();
    });
    EXPECT_EQ(rows, 0) << c.View;
    EXPECT_EQ(err, c.Want) << c.View;
  }
}

TEST(SqliteReader, ValuesAreTakenOnlyWithTheirType) {
  struct Case {
    const char* Value;  // SQL
    bool IsText;
    std::string Text;
    bool IsCount;
    int64_t Count;
  } cases[] = {
      {"'abc'", true, "abc", false, 0},
      {"'a' || char(0) || 'b'", true, std::string("a\0b", 3), false, 0},
      {"''", true, "", false, 0},
      {"5", false, "", true, 5},
      {"0", false, "", true, 0},
      {"-1", false, "", false, 0},
      {"1.5", false, "", false, 0},
      {"'7'", true, "7", false, 0},
      {"X'00'", false, "", false, 0},
      {"NULL", false, "", false, 0},
  };
  for (const Case& c : cases) {
    OpenReader r(std::string("CREATE TABLE v(x); INSERT INTO v VALUES(") + c.Value + ");");
    ASSERT_EQ(r.Opened, "") << c.Value;
    std::string err = r.Reader.eachRow("SELECT x FROM v", [&](sqlite3_stmt* st) {
      std::string text;
      int64_t count = 0;
      EXPECT_EQ(r.Reader.text(st, 0, text), c.IsText) << c.Value;
      EXPECT_EQ(text, c.Text) << c.Value;
      EXPECT_EQ(r.Reader.count(st, 0, count), c.IsCount) << c.Value;
      EXPECT_EQ(count, c.Count) << c.Value;
      return std::string();
    });
    EXPECT_EQ(err, "") << c.Value;
  }
}

TEST(SqliteReader, RefusesValuesOver4KiBAndFilesItCannotRead) {
  OpenReader big("CREATE TABLE v(x); INSERT INTO v VALUES(printf('%.*c', 5000, 'x'));");
  ASSERT_EQ(big.Opened, "");
  std::string err = big.Reader.eachRow("SELECT x FROM v", [](sqlite3_stmt*) { return std::string(); });
  EXPECT_EQ(err, "\"string or blob too big\"");

  TempDir tmp;
  SqliteReader none(sqliteLibrary(), 10, std::chrono::seconds(10));
  EXPECT_NE(none.open(tmp.path("missing.db")), "") << "a reader creates nothing";
  EXPECT_TRUE(dirEntries(tmp.Path).empty());
}

}  // namespace
