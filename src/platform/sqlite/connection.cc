/*
 * Wraps an SQLite handle so that failures come back as error values and compiled statements are
 * reused. Connection::Open applies the settings; Prepare then lends a cached Statement through a
 * Query, whose end resets it for the next use. Exec joins these steps in one call, and Transaction
 * sends its BEGIN, COMMIT and ROLLBACK through it. Queries and transactions hold bare pointers, so
 * they must end before their Connection does.
 */
#include "platform/sqlite/connection.h"

#include <sqlite3.h>

#include "platform/base/format.h"

namespace brinmor::platform::sqlite {

namespace {

// The handle's message and extended code describe its latest failed call, so this must run before
// another call on the same handle. The low byte is the primary code: 517 & 0xff gives 5,
// SQLITE_BUSY.
Error LibraryError(sqlite3* db, int rc) {
  const int extended = db ? sqlite3_extended_errcode(db) : rc;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::Make<DatabaseError>(rc & 0xff, extended, std::move(message));
}

}  // namespace

bool IsOpenFailure(const Error& err) {
  if (err.Is(ErrReadOnly)) return true;
  const auto* d = err.As<DatabaseError>();
  return d != nullptr && d->Code == SQLITE_CANTOPEN;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::Failure(int rc) const { return LibraryError(db_, rc); }

Status Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Failure(rc);
  return Ok();
}

Status Statement::Bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return Failure(rc);
  return Ok();
}

Status Statement::Bind(int index, std::string_view value) {
  // The text is copied: the caller's buffer may go before the statement runs.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Failure(rc);
  return Ok();
}

Status Statement::Bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Failure(rc);
  return Ok();
}

Status Statement::Bind(int index, const std::optional<std::string>& value) {
  if (!value) return Bind(index, std::nullopt);
  return Bind(index, std::string_view(*value));
}

// This is the highest parameter index, not a count of placeholders: a lone ?3 gives 3. BindAll
// compares its number of values with it.
int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Failure(rc);
}

Status Statement::Run() {
  for (;;) {
    BRINMOR_TRY_ASSIGN(bool row, Step());
    if (!row) return Ok();
  }
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
bool Statement::IsInteger(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its byte count. Passing it keeps text with zero bytes inside whole.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::OptionalText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

// sqlite3_reset leaves bound values in place, so they are cleared separately and the next user of
// the cached statement starts from NULLs. Its result only repeats a failure that Step has already
// returned.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Query::~Query() {
  if (stmt_) stmt_->Reset();
}

Status Query::CountMismatch(size_t given) const {
  return Errorf("statement takes %d parameters, %d given", stmt_->ParameterCount(), static_cast<int64_t>(given));
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off the library's own locking of the connection, so callers must keep to one
  // thread at a time.
  const int flags = (options.ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. The message is copied out of it before the
    // close, which does nothing for null.
    Error err = Error::Make<DatabaseError>(rc & 0xff, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // Owns the handle from here, so the early returns below close it.
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  // The library opens a file it may not write read-only without saying so; a connection that
  // should write must fail here, not at its first save.
  if (!options.ReadOnly && conn->IsReadOnly()) return Errorf("%s: %w", path, Error(ErrReadOnly));

  rc = sqlite3_busy_timeout(db, static_cast<int>(options.BusyTimeout.count()));
  if (rc != SQLITE_OK) return LibraryError(db, rc);
  BRINMOR_TRY(conn->Exec(options.ForeignKeys ? Sql("PRAGMA foreign_keys = ON") : Sql("PRAGMA foreign_keys = OFF")));
  if (options.WriteAheadLog) {
    BRINMOR_TRY_ASSIGN(Query mode, conn->Prepare("PRAGMA journal_mode = WAL"));
    BRINMOR_TRY_ASSIGN(bool row, mode->Step());
    const std::string got = row ? mode->Text(0) : "";
    if (got != "wal") return Errorf("journal mode is %q, not \"wal\"", got);
  }
  // Reads the schema: a file that is not a database, or a damaged header, fails now.
  BRINMOR_TRY(conn->Exec("SELECT count(*) FROM sqlite_schema"));
  return conn;
}

Connection::~Connection() {
  cache_.clear();  // statements are finalised before the connection closes
  sqlite3_close_v2(db_);
}

Result<Query> Connection::Prepare(Sql sql) {
  const std::string_view text = sql.Text();
  // The key is the address of the text, not its characters, so equal text at two addresses is
  // compiled twice. Two live Query objects for one text would share a Statement with its bindings
  // and position, so the first must end before the second begins.
  auto it = cache_.find(text.data());
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return LibraryError(db_, rc);
    if (!stmt) return Error("empty statement");
    it = cache_.emplace(text.data(), std::make_unique<Statement>(db_, stmt)).first;
  }
  return Query(it->second.get());
}

Status Connection::ExecScript(std::string_view statement) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, statement.data(), static_cast<int>(statement.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return LibraryError(db_, rc);
  if (!raw) return Ok();  // only white space or comments
  Statement stmt(db_, raw);
  return stmt.Run();
}

bool Connection::IsReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }
int64_t Connection::Changes() const { return sqlite3_changes64(db_); }
int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

Result<Transaction> Transaction::Begin(Connection& conn) {
  BRINMOR_TRY(conn.Exec("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (!conn_) return;
  // Failing statements may already have ended the transaction; a rollback then has nothing to do.
  if (sqlite3_get_autocommit(conn_->Handle()) == 0) (void)conn_->Exec("ROLLBACK");
}

Status Transaction::Commit() {
  Status done = conn_->Exec("COMMIT");
  // Cleared only on success, so after a failed COMMIT, such as a busy one, the destructor still
  // rolls back. Commit must not be called again once it has succeeded, as conn_ is then null.
  if (done.has_value()) conn_ = nullptr;
  return done;
}

}  // namespace brinmor::platform::sqlite
