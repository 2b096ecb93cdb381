/*
 * Spreads database work over two blocking pools, one for the writer connection and one for the
 * readers. Open makes the connections on the write pool; after that a read job takes a connection
 * from the free list and puts it back when its function returns, with readers_mu_ guarding the
 * list.
 */
#include "platform/sqlite/database.h"

#include "platform/base/check.h"

namespace brinmor::platform::sqlite {

Database::Database(std::string path, size_t readers)
    : path_(std::move(path)), write_pool_(1), read_pool_(readers) {}

Database::~Database() = default;

asio::awaitable<Result<std::unique_ptr<Database>>> Database::Open(Context ctx, std::string path,
                                                                  DatabaseOptions options) {
  BRINMOR_CHECK(options.Readers > 0, "a database needs a reader");
  std::unique_ptr<Database> db(new Database(path, options.Readers));
  Database* raw = db.get();
  // The writer first: it creates the file and turns the journal to the write-ahead log, which the
  // read-only connections cannot do.
  std::function<Result<bool>()> open = [raw, options]() -> Result<bool> {
    BRINMOR_TRY_ASSIGN(raw->writer_, Connection::Open(raw->path_, options.Connection));
    ConnectionOptions reading = options.Connection;
    reading.ReadOnly = true;
    for (size_t i = 0; i < options.Readers; ++i) {
      BRINMOR_TRY_ASSIGN(auto reader, Connection::Open(raw->path_, reading));
      // Taken before the move below empties the pointer; the free list borrows what readers_ owns.
      raw->free_readers_.push_back(reader.get());
      raw->readers_.push_back(std::move(reader));
    }
    return true;
  };
  auto opened = co_await raw->write_pool_.Run<bool>(std::move(ctx), std::move(open));
  if (!opened) co_return opened.error();
  co_return db;
}

Connection& Database::TakeReader() {
  std::lock_guard lock(readers_mu_);
  // With Readers = 2 there are two reader threads and two connections, so a job that has a thread
  // finds a connection left.
  BRINMOR_CHECK(!free_readers_.empty(), "a reader thread without a free connection");
  Connection* reader = free_readers_.back();
  free_readers_.pop_back();
  return *reader;
}

void Database::GiveBack(Connection& reader) {
  std::lock_guard lock(readers_mu_);
  free_readers_.push_back(&reader);
}

}  // namespace brinmor::platform::sqlite
