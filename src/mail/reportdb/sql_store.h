#pragma once

// Opening a report database and bringing its schema up to date. Several stores may share one
// file: each keeps its own tables and counts its schema versions under its own namespace in
// `schema_migrations`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/sqlite/database.h"

namespace brinmor::mail::reportdb {

namespace asio = boost::asio;

// One file of a migration set built into the program. Only names ending in ".sql" count; a name
// with a "/" is in a sub-folder and ignored.
struct MigrationFile {
  std::string_view Name;  // "0001_init.sql": the version, an underscore, words
  std::string_view Text;  // statements separated by ";" (none may hold a ";" of its own)
};

// Opens the database at path (expanded; its folder made with mode 0700 when missing) with one
// writer and a few readers, each connection with a busy timeout of 5000 ms, foreign keys on and
// the write-ahead log. The handle closes when the returned pointer goes.
asio::awaitable<Result<std::shared_ptr<platform::sqlite::Database>>> OpenSQLite(Context ctx, std::string path);

// Applies the files of `migrations` not yet recorded for `name_space`, in ascending byte order of
// their names, each with its record in one transaction. A database that records a version of the
// namespace above every file's fails: it was written by a newer program.
asio::awaitable<Status> Migrate(Context ctx, platform::sqlite::Database& db, std::string name_space,
                                std::vector<MigrationFile> migrations);

// OpenSQLite, then Migrate under name_space; "migrating <name_space> database: %w" when that
// fails (the handle then closes).
asio::awaitable<Result<std::shared_ptr<platform::sqlite::Database>>> OpenMigrated(Context ctx, std::string path,
                                                                                 std::string name_space,
                                                                                 std::vector<MigrationFile> migrations);

}  // namespace brinmor::mail::reportdb
