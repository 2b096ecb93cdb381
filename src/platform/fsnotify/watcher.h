#pragma once

// Changes of the entries of watched directories, from the kernel's inotify, awaited through asio.
// A directory is watched rather than a file so that a file replaced through a rename, or created
// again after a removal, is seen as well.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::platform::fsnotify {

namespace asio = boost::asio;

// The kinds of one event, as bits: one event may carry several.
enum Op : uint32_t {
  kCreate = 1,  // created, or moved into the directory
  kWrite = 2,   // its contents changed
  kRemove = 4,  // deleted
  kRename = 8,  // moved away from its name
  kAttrib = 16, // mode, owner, times or links changed
};

struct Event {
  std::string Dir;   // the watched directory, as it was added
  std::string Name;  // the entry's name inside it
  uint32_t Ops = 0;  // Op bits; one event may carry several

  bool Has(Op op) const { return (Ops & op) != 0; }
};

// The event stream has ended: Close was called, or no watched directory is left (each was
// removed, moved or unmounted).
inline constexpr Sentinel ErrWatcherClosed{"file watcher closed"};
// The kernel's queue overflowed and events were lost; the watcher goes on.
inline constexpr Sentinel ErrOverflow{"file watcher event queue overflowed"};

// One notifier. Its calls are made on the executor it was made on (one thread), as every task is.
class Watcher {
 public:
  // Fails with the system's error when the kernel refuses a new notifier (too many open).
  static Result<std::unique_ptr<Watcher>> New(asio::any_io_executor executor);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching the entries of a directory: "watch <dir>: <system error>" when it does not
  // exist, is not a directory, or may not be read.
  Status Add(const std::string& dir);

  // The next event. Fails with ErrWatcherClosed once the stream has ended, with the context's
  // error when it ends first (no event is lost: the next call returns it), and with ErrOverflow
  // or "read file watcher: <system error>" as a notifier error, after which it may be called
  // again.
  asio::awaitable<Result<Event>> Next(Context ctx);

  // Ends the stream: a waiting Next fails with ErrWatcherClosed. Idempotent.
  void Close();

 private:
  struct State;
  explicit Watcher(std::shared_ptr<State> state);
  static asio::awaitable<Result<Event>> NextOn(std::shared_ptr<State> state, Context ctx);

  std::shared_ptr<State> state_;
};

}  // namespace brinmor::platform::fsnotify
