/*
 * Runs OpenSQLite and Migrate against real database files in temporary folders. One test covers a
 * first start, a restart and a second namespace; one walks a table of badly or oddly named
 * migration sets; one gives files that cannot be opened or that hold a newer schema. The first two
 * read back what a run left through SqlStoreTestRows, with fixed queries on `schema_migrations`
 * and on tables whose names start with `t_`, so a migration text added here needs that prefix for
 * its table to be seen.
 */
#include "mail/reportdb/sql_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::mail::reportdb {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;
namespace sqlite = platform::sqlite;

// Rows of a fixed query, each row's columns joined by "|".
asio::awaitable<std::vector<std::string>> SqlStoreTestRows(sqlite::Database& db, sqlite::Sql sql, int columns) {
  std::function<Result<std::vector<std::string>>(sqlite::Connection&)> read =
      [sql, columns](sqlite::Connection& c) -> Result<std::vector<std::string>> {
    BRINMOR_TRY_ASSIGN(sqlite::Query q, c.Prepare(sql));
    std::vector<std::string> out;
    for (;;) {
      BRINMOR_TRY_ASSIGN(bool row, q->Step());
      if (!row) return out;
      std::string line;
      // The separator goes before each column but the first, so the columns "alpha" and "1" become
      // "alpha|1".
      for (int i = 0; i < columns; ++i) line += (i ? "|" : "") + q->Text(i);
      out.push_back(line);
    }
  };
  auto rows = co_await db.Read<std::vector<std::string>>(Background(), std::move(read));
  // A failed query comes back as one row of text, so the caller's comparison fails and prints the
  // reason instead of mistaking the failure for an empty table.
  if (!rows) co_return std::vector<std::string>{"error: " + rows.error().Message()};
  co_return *rows;
}

constexpr sqlite::Sql kSqlStoreTestVersions = "SELECT namespace, version FROM schema_migrations ORDER BY 1, 2";
// A bare `_` in LIKE matches any one character, so it is escaped: the C++ `\\_` reaches SQLite as
// `\_`, and a name such as "tx1" stays out.
constexpr sqlite::Sql kSqlStoreTestTables =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name LIKE 't\\_%' ESCAPE '\\' ORDER BY 1";

BRINMOR_CO_TEST(SqlStoreTest, OpensInANewFolderAndMigratesOnce) {
  TempDir dir("reportdb-test");
  const std::string path = dir.File("a/b/reports.db");
  // Version 2 stands before version 1, so the order must come from the names. The extra ";" that
  // ends 0002 makes an empty statement, which must do no harm. The last three files must be passed
  // over: the README text would fail if run, and the other two would leave tables that the check
  // below would show.
  const std::vector<MigrationFile> files = {
      {"0002_more.sql", "CREATE TABLE t_two (x INTEGER);\n CREATE INDEX t_two_x ON t_two (x); ;"},
      {"0001_init.sql", "CREATE TABLE t_one (x INTEGER)"},
      {"README.md", "not sql at all"},
      {"sub/0003_nested.sql", "CREATE TABLE t_nested (x INTEGER)"},
      {"0004_upper.SQL", "CREATE TABLE t_upper (x INTEGER)"},
  };
  const auto before = std::chrono::system_clock::now();
  {
    auto db = co_await OpenSQLite(Background(), path);
    BRINMOR_CO_ASSERT_OK(db);
    BRINMOR_CO_ASSERT_OK(co_await Migrate(Background(), **db, "alpha", files));
    struct stat st {};
    BRINMOR_CO_ASSERT(::stat(dir.File("a/b").c_str(), &st) == 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    BRINMOR_CO_ASSERT(::stat(dir.File("a").c_str(), &st) == 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto tables = co_await SqlStoreTestRows(**db, kSqlStoreTestTables, 1);
    EXPECT_EQ(tables, (std::vector<std::string>{"t_one", "t_two"}));
    constexpr sqlite::Sql kAppliedAt = "SELECT applied_at FROM schema_migrations WHERE version = 1";
    auto at = co_await SqlStoreTestRows(**db, kAppliedAt, 1);
    BRINMOR_CO_ASSERT(at.size() == 1u);
    // Cut to whole seconds, since a start at 100.9 would otherwise look later than a record of 100
    // made in the same second. The upper bound leaves a minute for a slow run.
    const int64_t since = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(std::stoll(at[0]), since);
    EXPECT_LE(std::stoll(at[0]), since + 60);
  }
  // A second start applies nothing: a recorded file is not even read, so changed text is not run.
  std::vector<MigrationFile> again = files;
  again[1].Text = "CREATE TABLE t_one (x INTEGER)";  // would fail: the table exists
  // The block above has let go of its handle, so this open has to find the recorded versions in
  // the file.
  auto db = co_await OpenSQLite(Background(), path);
  BRINMOR_CO_ASSERT_OK(db);
  BRINMOR_CO_ASSERT_OK(co_await Migrate(Background(), **db, "alpha", again));
  // Another namespace in the same file counts its versions apart.
  std::vector<MigrationFile> beta = {{"0001_b.sql", "CREATE TABLE t_beta (x)"}};
  // Version 1 is below alpha's 2, so this would be refused as a newer database if the two shared
  // one count.
  BRINMOR_CO_ASSERT_OK(co_await Migrate(Background(), **db, "beta", std::move(beta)));
  auto versions = co_await SqlStoreTestRows(**db, kSqlStoreTestVersions, 2);
  EXPECT_EQ(versions, (std::vector<std::string>{"alpha|1", "alpha|2", "beta|1"}));
}

BRINMOR_CO_TEST(SqlStoreTest, MigrationFailures) {
  struct Case {
    const char* Name;
    std::vector<MigrationFile> Files;
    std::string Error;
    std::vector<std::string> Versions;  // recorded afterwards
    std::vector<std::string> Tables;  // t_ tables afterwards
  };
  // An empty Error means that Migrate must succeed. In the half-way case t_b has been created when
  // the INSERT fails, and the rollback takes it away again. In the last case "10_a.sql" sorts
  // before "2_b.sql" because '1' is less than '2', so its INSERT finds no t_b and nothing is
  // recorded.
  const std::vector<Case> cases = {
      {"no underscore",
       {{"init.sql", "CREATE TABLE t_a (x)"}},
       R"(migration init.sql: filename "init.sql" must start with NNNN_)",
       {},
       {}},
      {"no number",
       {{"v1_init.sql", "CREATE TABLE t_a (x)"}},
       R"(migration v1_init.sql: filename "v1_init.sql" must start with a numeric version: "v1" is not a decimal number)",
       {},
       {}},
      {"a statement fails half-way: none of its file stays, the files before it do",
       {{"0001_a.sql", "CREATE TABLE t_a (x)"}, {"0002_b.sql", "CREATE TABLE t_b (x); INSERT INTO t_missing VALUES (1)"}},
       "applying migration 0002_b.sql: executing statement: no such table: t_missing",
       {"ns|1"},
       {"t_a"}},
      {"same version twice: the first by name wins, the second is skipped",
       {{"0001_b.sql", "CREATE TABLE t_b (x)"}, {"0001_a.sql", "CREATE TABLE t_a (x)"}},
       "",
       {"ns|1"},
       {"t_a"}},
      {"names sort as text, not as numbers",
       {{"2_b.sql", "CREATE TABLE t_b (x)"}, {"10_a.sql", "INSERT INTO t_b VALUES (1)"}},
       "applying migration 10_a.sql: executing statement: no such table: t_b",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new folder for each case, so none sees the versions or tables of the one before.
    TempDir dir("reportdb-test");
    auto db = co_await OpenSQLite(Background(), dir.File("r.db"));
    BRINMOR_CO_ASSERT_OK(db);
    Status got = co_await Migrate(Background(), **db, "ns", c.Files);
    EXPECT_EQ(got.has_value() ? "" : got.error().Message(), c.Error);
    // Even an empty expected list needs `schema_migrations` to exist, since a query on a missing
    // table would give an error row.
    EXPECT_EQ(co_await SqlStoreTestRows(**db, kSqlStoreTestVersions, 2), c.Versions);
    EXPECT_EQ(co_await SqlStoreTestRows(**db, kSqlStoreTestTables, 1), c.Tables);
  }
}

BRINMOR_CO_TEST(SqlStoreTest, FilesThatCannotServe) {
  TempDir dir("reportdb-test");
  // The content must not be empty: SQLite takes a file of no bytes as a new database and would
  // open it.
  const std::string garbage = dir.Write("garbage.db", std::string(8192, 'z'));
  auto bad = co_await OpenSQLite(Background(), garbage);
  BRINMOR_CO_ASSERT(!bad.has_value());
  EXPECT_EQ(bad.error().Message(), "connecting to sqlite database: file is not a database");

  dir.Write("file", "x");
  // The folder of this path is a plain file, so the open fails while making the folder, before
  // SQLite is involved.
  auto under_file = co_await OpenSQLite(Background(), dir.File("file/r.db"));
  BRINMOR_CO_ASSERT(!under_file.has_value());
  EXPECT_EQ(under_file.error().Message(),
            "creating sqlite database directory: mkdir " + dir.File("file") + ": Not a directory");

  // A file from a newer program: its namespace records a version above every file here.
  const std::string newer = dir.File("newer.db");
  {
    auto db = co_await OpenSQLite(Background(), newer);
    BRINMOR_CO_ASSERT_OK(db);
    std::vector<MigrationFile> two = {{"0001_a.sql", "CREATE TABLE t_a (x)"}, {"0002_b.sql", "CREATE TABLE t_b (x)"}};
    BRINMOR_CO_ASSERT_OK(co_await Migrate(Background(), **db, "ns", std::move(two)));
  }
  auto db = co_await OpenSQLite(Background(), newer);
  BRINMOR_CO_ASSERT_OK(db);
  std::vector<MigrationFile> one = {{"0001_a.sql", "CREATE TABLE t_a (x)"}};
  // Fails although 0001_a.sql is already applied and nothing is left to run: the recorded 2 is
  // compared with the highest version given, 1.
  Status old = co_await Migrate(Background(), **db, "ns", one);
  BRINMOR_CO_ASSERT(!old.has_value());
  EXPECT_EQ(old.error().Message(), "the database's ns schema is at version 2, newer than version 1 of this program");
  // Another namespace is not newer.
  std::vector<MigrationFile> other = {{"0001_a.sql", "CREATE TABLE t_o (x)"}};
  // The table is t_o because namespaces part only the version counts; a second t_a in the same
  // file would clash.
  BRINMOR_CO_ASSERT_OK(co_await Migrate(Background(), **db, "other", std::move(other)));
}

}  // namespace
}  // namespace brinmor::mail::reportdb
