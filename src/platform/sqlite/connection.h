#pragma once

// A thin layer over Debian's libsqlite3: a connection with its settings applied, prepared
// statements kept in a cache per connection, values passed only as bound parameters, and
// transactions that roll back unless committed.
//
// SQL text is a `Sql`, which can only be made from a constant expression: statements are fixed
// text written in the program, and every value reaches the database through a parameter. The one
// exception is ExecScript, for text built into the program (schema migrations).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brinmor::platform::sqlite {

// Fixed SQL text. The constructor is consteval, so text assembled at run time does not compile.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: made from literals implicitly
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// A failure reported by the database library, with its result codes.
struct DatabaseError final : ErrorDetail {
  DatabaseError(int code, int extended_code, std::string message)
      : Code(code), ExtendedCode(extended_code), Text(std::move(message)) {}
  std::string Message() const override { return Text; }
  int Code;  // the primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...)
  int ExtendedCode;  // the extended result code
  std::string Text;  // the library's message
};

// A connection meant to write found a file it may not write.
inline constexpr Sentinel ErrReadOnly{"database file cannot be written"};

// True when the file itself could not be opened (no access, a missing folder, or ErrReadOnly),
// as against a file that opened but failed its settings or its first read.
bool IsOpenFailure(const Error& err);

// A prepared statement owned by its connection's cache. Bind, step, read columns; Query resets it.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter `index` (from 1).
  Status Bind(int index, int64_t value);
  Status Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view value);
  Status Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Status Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Status Bind(int index, std::nullopt_t);
  Status Bind(int index, const std::optional<std::string>& value);
  int ParameterCount() const;

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Run();

  bool IsNull(int column) const;
  bool IsInteger(int column) const;
  int64_t Int(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;  // "" for NULL
  std::optional<std::string> OptionalText(int column) const;  // none for NULL

  void Reset();

 private:
  Error Failure(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A statement taken from the cache for one use; it is reset and its parameters cleared when the
// Query ends, so no read transaction stays open behind it.
class Query {
 public:
  explicit Query(Statement* stmt) : stmt_(stmt) {}
  Query(Query&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query& operator=(Query&&) = delete;
  ~Query();

  // Binds every parameter, in order from 1; the number of values must match the statement's.
  template <class... A>
  Status BindAll(const A&... values) {
    if (static_cast<int>(sizeof...(A)) != stmt_->ParameterCount()) return CountMismatch(sizeof...(A));
    int index = 0;
    Status out;
    ((out = out.has_value() ? stmt_->Bind(++index, values) : out), ...);
    return out;
  }
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

 private:
  Status CountMismatch(size_t given) const;
  Statement* stmt_;
};

// How a connection is set up.
struct ConnectionOptions {
  // opened without write access; the file must exist
  bool ReadOnly = false;
  // how long a statement waits for a lock held by another connection before it fails as busy
  std::chrono::milliseconds BusyTimeout{5000};
  // whether foreign-key constraints are enforced
  bool ForeignKeys = true;
  // whether the file uses the write-ahead log journal
  bool WriteAheadLog = true;
};

// One connection to a database file. Used by one thread at a time.
class Connection {
 public:
  // Opens the file (a writable connection creates it when missing) and applies the settings in
  // this order: busy timeout, foreign keys, journal mode; then reads the schema, so a file that is
  // no database fails here.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The statement for this text, prepared once per connection.
  Result<Query> Prepare(Sql sql);
  // Prepares, binds and runs a statement that returns no rows.
  template <class... A>
  Status Exec(Sql sql, const A&... values) {
    BRINMOR_TRY_ASSIGN(Query q, Prepare(sql));
    BRINMOR_TRY(q.BindAll(values...));
    return q->Run();
  }
  // Runs one statement of text built into the program (never outside input); not cached.
  Status ExecScript(std::string_view statement);

  // True when the file cannot be written through this connection.
  bool IsReadOnly() const;
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  sqlite3* Handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<const char*, std::unique_ptr<Statement>> cache_;  // by the address of the fixed text
};

// A transaction begun on a connection: rolled back when it ends uncommitted.
class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock at once, so a writer waits at the start (within the busy
  // timeout) rather than failing half-way.
  static Result<Transaction> Begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace brinmor::platform::sqlite
