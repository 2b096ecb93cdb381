#pragma once

// A database file shared by the tasks of one owner: one connection that writes and a few that
// read, each used by one thread of the database's own blocking pools, so that no event loop ever
// waits on the file and a writer waiting for the lock never holds a thread others need. With the
// write-ahead log, readers run beside the writer.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/blocking_pool.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/sqlite/connection.h"

namespace brinmor::platform::sqlite {

namespace asio = boost::asio;

struct DatabaseOptions {
  // the settings of every connection (the readers are opened read-only)
  ConnectionOptions Connection = {};
  // how many connections read at once
  size_t Readers = 2;
};

class Database {
 public:
  // Opens the writer connection, which creates the file when missing, and the readers, on the
  // database's pool; the first failure is returned and nothing stays open.
  static asio::awaitable<Result<std::unique_ptr<Database>>> Open(Context ctx, std::string path,
                                                                 DatabaseOptions options);
  // Closes every connection once the work already running has finished. No call may be waiting.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn with the writer connection on the writer's thread: one write at a time.
  template <class T>
  asio::awaitable<Result<T>> Write(Context ctx, std::function<Result<T>(Connection&)> fn);
  // Runs fn with a free reader connection on a reader thread.
  template <class T>
  asio::awaitable<Result<T>> Read(Context ctx, std::function<Result<T>(Connection&)> fn);

  const std::string& Path() const { return path_; }

 private:
  Database(std::string path, size_t readers);
  Connection& TakeReader();
  void GiveBack(Connection& reader);

  const std::string path_;
  // Declared before the pools: the pools join their threads first when the database goes.
  std::unique_ptr<Connection> writer_;
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::vector<Connection*> free_readers_;  // as many as reader threads, so taking one never waits
  BlockingPool write_pool_;
  BlockingPool read_pool_;
};

template <class T>
asio::awaitable<Result<T>> Database::Write(Context ctx, std::function<Result<T>(Connection&)> fn) {
  Connection* writer = writer_.get();
  std::function<Result<T>()> job = [writer, fn = std::move(fn)] { return fn(*writer); };
  co_return co_await write_pool_.Run<T>(std::move(ctx), std::move(job));
}

template <class T>
asio::awaitable<Result<T>> Database::Read(Context ctx, std::function<Result<T>(Connection&)> fn) {
  std::function<Result<T>()> job = [this, fn = std::move(fn)]() -> Result<T> {
    Connection& reader = TakeReader();
    Result<T> out = fn(reader);
    GiveBack(reader);
    return out;
  };
  co_return co_await read_pool_.Run<T>(std::move(ctx), std::move(job));
}

}  // namespace brinmor::platform::sqlite
