/*
 * Opens SQLite databases and brings their schema up to date from numbered SQL files. Opening
 * expands the path, creates the parent folder and then sets the connection options. Migrating runs
 * as one job on the database's writer: it creates the bookkeeping table, refuses a schema newer
 * than the files known here, then applies the files not yet recorded, in name order. Versions are
 * kept per namespace, so several schemas can share one bookkeeping table. Each file runs in a
 * transaction together with the row that records it.
 */
#include "mail/reportdb/sql_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/util/path.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::mail::reportdb {

namespace sqlite = platform::sqlite;

namespace {

// Makes the folder and its missing parents with mode 0700; an existing folder is fine.
Status MakeFolders(const std::filesystem::path& dir) {
  // A bare file name has no parent path, so there is nothing to create.
  if (dir.empty()) return Ok();
  std::filesystem::path partial;
  // Builds the path one element at a time: "/a/b" tries "/", then "/a", then "/a/b". Elements that
  // already exist fail with EEXIST and pass the directory check below.
  for (const auto& element : dir) {
    partial /= element;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno.
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means the path is not a usable directory, so "not a directory" is
    // reported instead of the misleading "file exists".
    return Errorf("mkdir %s: %s", partial.string(), std::strerror(e == EEXIST ? ENOTDIR : e));
  }
  return Ok();
}

// The primary key allows a version only once per namespace, while different namespaces may use the
// same numbers.
constexpr sqlite::Sql kCreateMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " namespace TEXT NOT NULL,"
    " version INTEGER NOT NULL,"
    " applied_at INTEGER NOT NULL,"
    " PRIMARY KEY (namespace, version))";
constexpr sqlite::Sql kNewestVersion = "SELECT max(version) FROM schema_migrations WHERE namespace = ?";
constexpr sqlite::Sql kHasVersion = "SELECT 1 FROM schema_migrations WHERE namespace = ? AND version = ?";
constexpr sqlite::Sql kRecordVersion =
    "INSERT INTO schema_migrations (namespace, version, applied_at) VALUES (?, ?, ?)";

// Reads the number before the first underscore: "0012_add_index.sql" gives 12. The end check makes
// "12a_x.sql" an error instead of version 12.
Result<int64_t> VersionOf(std::string_view name) {
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return Errorf("filename %q must start with NNNN_", name);
  const std::string_view front = name.substr(0, underscore);
  int64_t version = 0;
  const auto [end, ec] = std::from_chars(front.data(), front.data() + front.size(), version);
  if (front.empty() || ec != std::errc() || end != front.data() + front.size()) {
    const Error cause = ec == std::errc::result_out_of_range ? Errorf("%q is out of range", front)
                                                             : Errorf("%q is not a decimal number", front);
    return Errorf("filename %q must start with a numeric version: %w", name, cause);
  }
  return version;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The commit comes only after all statements and the version row have succeeded, so a version is
// never recorded without its changes.
Status Apply(sqlite::Connection& conn, const std::string& name_space, int64_t version, std::string_view text) {
  BRINMOR_TRY_ASSIGN(sqlite::Transaction tx, sqlite::Transaction::Begin(conn));
  // The split is purely textual: each semicolon ends a statement, so migration files must not use
  // one inside a string, a comment or a trigger body.
  while (!text.empty()) {
    const size_t cut = std::min(text.find(';'), text.size());
    const std::string_view statement = TrimSpace(text.substr(0, cut));
    // Removes the statement and its semicolon. The last statement may lack one, and the min then
    // keeps the removal within the text: for "A;B" it takes 2 characters, then 1.
    text.remove_prefix(std::min(cut + 1, text.size()));
    if (statement.empty()) continue;
    if (Status ran = conn.ExecScript(statement); !ran) return Errorf("executing statement: %w", ran.error());
  }
  if (Status recorded = conn.Exec(kRecordVersion, name_space, version, NowSeconds()); !recorded)
    return Errorf("recording migration: %w", recorded.error());
  return tx.Commit();
}

// Takes the files by value because it filters and sorts its own copy.
Status MigrateOn(sqlite::Connection& conn, const std::string& name_space, std::vector<MigrationFile> files) {
  if (Status made = conn.Exec(kCreateMigrations); !made)
    return Errorf("creating schema_migrations table: %w", made.error());

  std::erase_if(files, [](const MigrationFile& f) {
    return !f.Name.ends_with(".sql") || f.Name.find('/') != std::string_view::npos;
  });
  // Names compare as text, so "10_x.sql" sorts before "2_x.sql"; zero-padded numbers keep name
  // order and version order the same.
  std::sort(files.begin(), files.end(), [](const MigrationFile& a, const MigrationFile& b) { return a.Name < b.Name; });

  // A file written by a newer program holds tables this one does not know how to use.
  int64_t known = 0;
  for (const MigrationFile& f : files) {
    // A name without a valid version is passed over here; the loop that applies the files reports
    // it.
    if (auto v = VersionOf(f.Name)) known = std::max(known, *v);
  }
  {
    BRINMOR_TRY_ASSIGN(sqlite::Query q, conn.Prepare(kNewestVersion));
    BRINMOR_TRY(q.BindAll(name_space));
    auto row = q->Step();
    if (!row) return Errorf("checking schema version: %w", row.error());
    // max() over no rows still yields one row, holding NULL, which means a namespace with no
    // migrations yet. With files up to 5, a recorded 7 is refused and a recorded 5 goes on.
    if (*row && !q->IsNull(0) && q->Int(0) > known) {
      return Errorf("the database's %s schema is at version %d, newer than version %d of this program",
                    name_space, q->Int(0), known);
    }
  }

  // Each version is looked up on its own, so a file numbered below the newest recorded one still
  // runs if it was never recorded. Of two files with the same number, only the first by name runs.
  for (const MigrationFile& f : files) {
    auto version = VersionOf(f.Name);
    if (!version) return Errorf("migration %s: %w", f.Name, version.error());
    bool applied = false;
    {
      auto q = conn.Prepare(kHasVersion);
      if (!q) return Errorf("checking migration %s: %w", f.Name, q.error());
      Status bound = q->BindAll(name_space, *version);
      if (!bound) return Errorf("checking migration %s: %w", f.Name, bound.error());
      auto row = (*q)->Step();
      if (!row) return Errorf("checking migration %s: %w", f.Name, row.error());
      applied = *row;
    }
    if (applied) continue;
    if (Status done = Apply(conn, name_space, *version, f.Text); !done)
      return Errorf("applying migration %s: %w", f.Name, done.error());
  }
  return Ok();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<sqlite::Database>>> OpenSQLite(Context ctx, std::string path) {
  auto expanded = common::util::ExpandPath(path);
  if (!expanded) co_return Errorf("expanding sqlite database path: %w", expanded.error());
  const std::filesystem::path file(*expanded);
  // Creating folders blocks, so it is handed to RunBlocking instead of running in the coroutine.
  // The closure owns its copy of the folder path.
  std::function<Result<bool>()> make_folder = [dir = file.parent_path()]() -> Result<bool> {
    BRINMOR_TRY(MakeFolders(dir));
    return true;
  };
  auto made = co_await RunBlocking(ctx, std::move(make_folder));
  if (!made) co_return Errorf("creating sqlite database directory: %w", made.error());

  sqlite::DatabaseOptions options;
  // SQLite waits up to five seconds for another connection's lock before it reports the database
  // as busy.
  options.Connection.BusyTimeout = std::chrono::milliseconds(5000);
  // SQLite enforces foreign keys only on connections that ask for it.
  options.Connection.ForeignKeys = true;
  // With write-ahead logging, readers can carry on while a writer is at work.
  options.Connection.WriteAheadLog = true;
  auto db = co_await sqlite::Database::Open(std::move(ctx), *expanded, options);
  if (!db) {
    if (sqlite::IsOpenFailure(db.error())) co_return Errorf("opening sqlite database: %w", db.error());
    co_return Errorf("connecting to sqlite database: %w", db.error());
  }
  co_return std::shared_ptr<sqlite::Database>(std::move(*db));
}

asio::awaitable<Status> Migrate(Context ctx, sqlite::Database& db, std::string name_space,
                                std::vector<MigrationFile> migrations) {
  // The closure owns the namespace and the files, so they live as long as the job that uses them.
  // The bool carries no meaning; success or error is all the caller looks at.
  std::function<Result<bool>(sqlite::Connection&)> run = [name_space = std::move(name_space),
                                                          migrations = std::move(migrations)](
                                                             sqlite::Connection& conn) -> Result<bool> {
    BRINMOR_TRY(MigrateOn(conn, name_space, migrations));
    return true;
  };
  auto done = co_await db.Write<bool>(std::move(ctx), std::move(run));
  if (!done) co_return done.error();
  co_return Ok();
}

asio::awaitable<Result<std::shared_ptr<sqlite::Database>>> OpenMigrated(Context ctx, std::string path,
                                                                        std::string name_space,
                                                                        std::vector<MigrationFile> migrations) {
  auto db = co_await OpenSQLite(ctx, std::move(path));
  if (!db) co_return db.error();
  // Copied because name_space is moved into Migrate, and the error message below still needs it.
  std::string name = name_space;
  Status migrated = co_await Migrate(ctx, **db, std::move(name_space), std::move(migrations));
  if (!migrated) co_return Errorf("migrating %s database: %w", name, migrated.error());
  co_return std::move(*db);
}

}  // namespace brinmor::mail::reportdb
