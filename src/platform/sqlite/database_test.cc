/*
 * Runs a SQLite database handle against real files in a temporary directory and checks bound
 * values, enforced foreign keys, released snapshots, whole transactions, waiting for locks and
 * failures at opening. Statements run inside closures that receive a Connection: Write gives them
 * the writing connection, Read a reading one, and both bring the closure's Result back to the
 * awaiting test. Coroutine helpers create two tables, add a row and count rows by name, so a test
 * can insert through the writer and count through a reader. Tests share no state, since each uses
 * a directory of its own.
 */
#include "platform/sqlite/database.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <fstream>
#include <future>

#include "platform/base/event.h"

#include "platform/base/defer.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::platform::sqlite {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;

constexpr Sql kSqliteTestSchema[] = {
    "CREATE TABLE parents (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE children (id INTEGER PRIMARY KEY, parent INTEGER NOT NULL REFERENCES parents(id), note TEXT)",
};

// Opens the file, then creates the tables through the writer; an error of either step is returned
// and the handle is dropped. The CREATE statements have no IF NOT EXISTS, so a second call on the
// same file fails, which is why the lock test opens its second handle with Database::Open.
asio::awaitable<Result<std::unique_ptr<Database>>> SqliteTestOpen(std::string path, DatabaseOptions options = {}) {
  auto db = co_await Database::Open(Background(), path, options);
  if (!db) co_return db.error();
  std::function<Result<bool>(Connection&)> schema = [](Connection& c) -> Result<bool> {
    for (Sql s : kSqliteTestSchema) BRINMOR_TRY(c.Exec(s));
    return true;
  };
  auto made = co_await (*db)->Write<bool>(Background(), std::move(schema));
  if (!made) co_return made.error();
  co_return std::move(*db);
}

// The count of parents named `name`, through a reader.
asio::awaitable<Result<int64_t>> SqliteTestCount(Database& db, std::string name) {
  std::function<Result<int64_t>(Connection&)> count = [name](Connection& c) -> Result<int64_t> {
    BRINMOR_TRY_ASSIGN(Query q, c.Prepare("SELECT count(*) FROM parents WHERE name = ?"));
    BRINMOR_TRY(q.BindAll(name));
    // count(*) without GROUP BY gives exactly one row, holding 0 when no name matches, so a
    // missing row is an error and not an empty count.
    BRINMOR_TRY_ASSIGN(bool row, q->Step());
    if (!row) return Error("no row");
    return q->Int(0);
  };
  co_return co_await db.Read<int64_t>(Background(), std::move(count));
}

// The id is left out, so SQLite picks one, and name has no unique constraint: inserting the same
// name twice gives two rows, which the counting tests use.
asio::awaitable<Status> SqliteTestInsert(Database& db, std::string name) {
  std::function<Result<bool>(Connection&)> insert = [name](Connection& c) -> Result<bool> {
    BRINMOR_TRY(c.Exec("INSERT INTO parents (name) VALUES (?)", name));
    return true;
  };
  auto done = co_await db.Write<bool>(Background(), std::move(insert));
  if (!done) co_return done.error();
  co_return Ok();
}

BRINMOR_CO_TEST(SqliteDatabaseTest, ValuesAreBoundNeverRunAsText) {
  TempDir dir("sqlite-test");
  auto db = co_await SqliteTestOpen(dir.File("a.db"));
  BRINMOR_CO_ASSERT_OK(db);
  // % and _ are wildcards under LIKE and would match rows already stored, but = compares them as
  // plain text. The NUL string is built with its length, 3 + 1 + 4 = 8 bytes, because construction
  // from the bare literal would stop at the NUL and keep three.
  const std::vector<std::string> hostile = {
      "x'); DROP TABLE parents; --", "%", "_", "a;b", "\"quoted\"", std::string("nul\0byte", 8), "ü",
  };
  BRINMOR_CO_ASSERT_OK(co_await SqliteTestInsert(**db, "plain"));
  for (const auto& h : hostile) {
    SCOPED_TRACE(h);
    auto before = co_await SqliteTestCount(**db, h);
    BRINMOR_CO_ASSERT_OK(before);
    EXPECT_EQ(*before, 0) << "matches nothing";
    BRINMOR_CO_ASSERT_OK(co_await SqliteTestInsert(**db, h));
    auto after = co_await SqliteTestCount(**db, h);
    BRINMOR_CO_ASSERT_OK(after);
    EXPECT_EQ(*after, 1) << "kept byte for byte";
  }
  auto plain = co_await SqliteTestCount(**db, "plain");
  BRINMOR_CO_ASSERT_OK(plain);
  EXPECT_EQ(*plain, 1) << "the table is still there";
}

BRINMOR_CO_TEST(SqliteDatabaseTest, EveryConnectionHasItsSettings) {
  TempDir dir("sqlite-test");
  const std::string path = dir.File("sub.db");
  {
    // The handle lives in this inner block so that it is destroyed before the file's header is
    // read below.
    auto db = co_await SqliteTestOpen(path);
    BRINMOR_CO_ASSERT_OK(db);
    // Foreign keys are enforced: a child of no parent is refused.
    std::function<Result<bool>(Connection&)> orphan = [](Connection& c) -> Result<bool> {
      // parents is still empty, so no row has id 42. SQLite by default leaves foreign keys
      // unenforced and switches them per connection, so the refusal shows that the writer's
      // connection has them on.
      BRINMOR_TRY(c.Exec("INSERT INTO children (parent, note) VALUES (?, ?)", int64_t{42}, std::nullopt));
      return true;
    };
    auto refused = co_await (*db)->Write<bool>(Background(), std::move(orphan));
    BRINMOR_CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().Message(), "FOREIGN KEY constraint failed");
    BRINMOR_CO_ASSERT(refused.error().As<DatabaseError>() != nullptr);
    EXPECT_EQ(refused.error().As<DatabaseError>()->Code, SQLITE_CONSTRAINT);

    // Readers see what the writer committed, also when they read through a held statement's cache.
    for (int i = 0; i < 3; ++i) {
      BRINMOR_CO_ASSERT_OK(co_await SqliteTestInsert(**db, "p"));
      auto n = co_await SqliteTestCount(**db, "p");
      BRINMOR_CO_ASSERT_OK(n);
      EXPECT_EQ(*n, i + 1);
    }
  }
  // The file is in the write-ahead-log format (bytes 18 and 19 of the header are 2).
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

BRINMOR_CO_TEST(SqliteDatabaseTest, AnEndedQueryHoldsNoReadTransaction) {
  TempDir dir("sqlite-test");
  auto db = co_await SqliteTestOpen(dir.File("a.db"));
  BRINMOR_CO_ASSERT_OK(db);
  for (int i = 0; i < 3; ++i) BRINMOR_CO_ASSERT_OK(co_await SqliteTestInsert(**db, "p"));
  // Read one row of several and leave: the statement must be reset, or the reader keeps its
  // snapshot and the log can never be emptied.
  std::function<Result<bool>(Connection&)> one_row = [](Connection& c) -> Result<bool> {
    BRINMOR_TRY_ASSIGN(Query q, c.Prepare("SELECT name FROM parents"));
    return q->Step();
  };
  for (int i = 0; i < 2; ++i) {
    auto read = co_await (*db)->Read<bool>(Background(), one_row);
    BRINMOR_CO_ASSERT_OK(read);
    EXPECT_TRUE(*read);
  }
  // TRUNCATE copies the whole log into the database and cuts it to zero length, which it can do
  // only when no reader still uses an older snapshot. A blocked checkpoint is still reported as a
  // row, so the answer is in column 0 and not in an error.
  std::function<Result<int64_t>(Connection&)> checkpoint = [](Connection& c) -> Result<int64_t> {
    BRINMOR_TRY_ASSIGN(Query q, c.Prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    BRINMOR_TRY_ASSIGN(bool row, q->Step());
    if (!row) return Error("no row");
    return q->Int(0);  // 1 when a reader blocked it
  };
  auto busy = co_await (*db)->Write<int64_t>(Background(), std::move(checkpoint));
  BRINMOR_CO_ASSERT_OK(busy);
  EXPECT_EQ(*busy, 0);
}

BRINMOR_CO_TEST(SqliteDatabaseTest, ATransactionLandsWholeOrNotAtAll) {
  TempDir dir("sqlite-test");
  auto db = co_await SqliteTestOpen(dir.File("a.db"));
  BRINMOR_CO_ASSERT_OK(db);
  struct Case {
    const char* Name;
    bool Commit;
    bool FailSecond;
    int64_t Want;  // rows named "t" afterwards
  };
  // The committed case has to stay last: the cases share one database, and its two rows would be
  // counted by later ones.
  const std::vector<Case> cases = {
      {"left without a commit", false, false, 0},
      {"a failing statement", true, true, 0},
      {"committed", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::function<Result<bool>(Connection&)> work = [c](Connection& conn) -> Result<bool> {
      BRINMOR_TRY_ASSIGN(Transaction tx, Transaction::Begin(conn));
      BRINMOR_TRY(conn.Exec("INSERT INTO parents (name) VALUES (?)", "t"));
      if (c.FailSecond) {
        // No parent has id 999, so this fails and the macro returns from the closure before
        // tx.Commit(), although c.Commit is true. The first insert must then go when tx is
        // destroyed.
        BRINMOR_TRY(conn.Exec("INSERT INTO children (parent) VALUES (?)", int64_t{999}));
      } else {
        BRINMOR_TRY(conn.Exec("INSERT INTO parents (name) VALUES (?)", "t"));
      }
      if (c.Commit) BRINMOR_TRY(tx.Commit());
      return true;
    };
    auto ran = co_await (*db)->Write<bool>(Background(), std::move(work));
    // Leaving without a commit is no error: the closure returns true, so the first case has a
    // value although its row is gone.
    EXPECT_EQ(ran.has_value(), !c.FailSecond);
    auto n = co_await SqliteTestCount(**db, "t");
    BRINMOR_CO_ASSERT_OK(n);
    EXPECT_EQ(*n, c.Want);
  }
  // The writer is usable again after each of them.
  BRINMOR_CO_ASSERT_OK(co_await SqliteTestInsert(**db, "after"));
}

BRINMOR_CO_TEST(SqliteDatabaseTest, ParametersMustMatchTheStatement) {
  TempDir dir("sqlite-test");
  auto db = co_await SqliteTestOpen(dir.File("a.db"));
  BRINMOR_CO_ASSERT_OK(db);
  std::function<Result<bool>(Connection&)> short_of_one = [](Connection& c) -> Result<bool> {
    // Two placeholders get one value. SQLite would take an unbound parameter as NULL, so the
    // mismatch has to be caught before the statement runs.
    BRINMOR_TRY(c.Exec("INSERT INTO children (parent, note) VALUES (?, ?)", int64_t{1}));
    return true;
  };
  auto refused = co_await (*db)->Write<bool>(Background(), std::move(short_of_one));
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), "statement takes 2 parameters, 1 given");
}

// Runs one write in a task of its own; `done` is set when it has ended, with its result in `out`.
asio::awaitable<void> SqliteTestWriteTask(Database* db, std::function<Result<bool>(Connection&)> fn,
                                          std::shared_ptr<Result<bool>> out, std::shared_ptr<Event> done) {
  *out = co_await db->Write<bool>(Background(), std::move(fn));
  // Set comes after the assignment, since the waiting test reads the result as soon as it wakes.
  done->Set();
}

// Two handles on one file, as two stores sharing a file have: a writer that finds the file
// locked by the other waits for it instead of failing.
BRINMOR_CO_TEST(SqliteDatabaseTest, AWriterWaitsForTheOtherHandlesLock) {
  TempDir dir("sqlite-test");
  auto a = co_await SqliteTestOpen(dir.File("shared.db"));
  BRINMOR_CO_ASSERT_OK(a);
  auto b = co_await Database::Open(Background(), dir.File("shared.db"), {});
  BRINMOR_CO_ASSERT_OK(b);

  auto locked = std::make_shared<Event>();
  auto a_started = std::make_shared<Event>();
  // hold is a plain function and cannot co_await, so it blocks on a future. The future is shared
  // because std::function needs a copyable closure and a std::future cannot be copied.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::function<Result<bool>(Connection&)> hold = [locked, released](Connection& c) -> Result<bool> {
    BRINMOR_TRY_ASSIGN(Transaction tx, Transaction::Begin(c));
    BRINMOR_TRY(c.Exec("INSERT INTO parents (name) VALUES (?)", "b"));
    // Signalled after the insert, when b's transaction holds the file's write lock.
    locked->Set();
    released.wait();
    BRINMOR_TRY(tx.Commit());
    return true;
  };
  std::function<Result<bool>(Connection&)> write = [a_started](Connection& c) -> Result<bool> {
    // Signalled before Begin: the steps after it may block on b's lock, and the test releases that
    // lock only after this event, so a later signal could hang both.
    a_started->Set();
    BRINMOR_TRY_ASSIGN(Transaction tx, Transaction::Begin(c));
    BRINMOR_TRY(c.Exec("INSERT INTO parents (name) VALUES (?)", "a"));
    BRINMOR_TRY(tx.Commit());
    return true;
  };
  auto ex = co_await asio::this_coro::executor;
  // The tasks are detached, so they share ownership of results and events. The starting false
  // already counts as a value; the results mean something once the done events have been awaited.
  auto held = std::make_shared<Result<bool>>(false);
  auto wrote = std::make_shared<Result<bool>>(false);
  auto held_done = std::make_shared<Event>();
  auto wrote_done = std::make_shared<Event>();
  asio::co_spawn(ex, SqliteTestWriteTask(b->get(), std::move(hold), held, held_done), asio::detached);
  BRINMOR_CO_ASSERT_OK(co_await locked->Wait(Background()));
  asio::co_spawn(ex, SqliteTestWriteTask(a->get(), std::move(write), wrote, wrote_done), asio::detached);
  BRINMOR_CO_ASSERT_OK(co_await a_started->Wait(Background()));
  release->set_value();
  BRINMOR_CO_ASSERT_OK(co_await held_done->Wait(Background()));
  BRINMOR_CO_ASSERT_OK(co_await wrote_done->Wait(Background()));
  EXPECT_TRUE(held->has_value());
  EXPECT_TRUE(wrote->has_value()) << (*wrote ? "" : wrote->error().Message());
  for (const char* name : {"a", "b"}) {
    auto n = co_await SqliteTestCount(**a, name);
    BRINMOR_CO_ASSERT_OK(n);
    EXPECT_EQ(*n, 1) << name;
  }
}

// Makes a file unwritable also for root, who ignores the mode bits; undone when it ends.
class SqliteTestImmutable {
 public:
  explicit SqliteTestImmutable(const std::string& path) : path_(path) {
    ::chmod(path.c_str(), 0444);
    if (::geteuid() != 0) {
      set_ = true;
      return;
    }
    set_ = Flag(FS_IMMUTABLE_FL);
    immutable_ = set_;
  }
  // The flag goes first, because Linux refuses to change the mode of an immutable file.
  ~SqliteTestImmutable() {
    if (immutable_) Flag(0);
    ::chmod(path_.c_str(), 0644);
  }
  bool Set() const { return set_; }

 private:
  // Sets the bits of value, or clears the immutable bit when value is 0. The current flags are
  // read first so that the file's other flags survive, and a failed read skips the write.
  bool Flag(int value) {
    int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = value ? (flags | value) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string path_;
  bool set_ = false;
  bool immutable_ = false;
};

BRINMOR_CO_TEST(SqliteDatabaseTest, FilesThatCannotServeFailAtOpening) {
  TempDir dir("sqlite-test");
  {
    auto made = co_await SqliteTestOpen(dir.File("ro.db"));
    BRINMOR_CO_ASSERT_OK(made);
  }
  const std::string not_a_db = dir.Write("garbage.db", std::string(4096, 'x'));
  auto garbage = co_await Database::Open(Background(), not_a_db, {});
  BRINMOR_CO_ASSERT(!garbage.has_value());
  EXPECT_EQ(garbage.error().Message(), "file is not a database");

  const std::string ro = dir.File("ro.db");
  // Declared after dir and so destroyed before it, which lifts the write protection before the
  // directory object goes.
  SqliteTestImmutable lock(ro);
  if (!lock.Set()) {
    // Without the immutable flag root writes any file; only CI insists.
    if (std::getenv("CI")) ADD_FAILURE() << "cannot make a file read-only here";
    co_return;
  }
  auto read_only = co_await Database::Open(Background(), ro, {});
  BRINMOR_CO_ASSERT(!read_only.has_value());
  EXPECT_EQ(read_only.error().Message(), ro + ": database file cannot be written");
  EXPECT_TRUE(IsOpenFailure(read_only.error()));
  EXPECT_FALSE(IsOpenFailure(garbage.error())) << "it opened, then failed its first read";
}

}  // namespace
}  // namespace brinmor::platform::sqlite
