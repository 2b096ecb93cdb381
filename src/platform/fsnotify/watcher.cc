/*
 * Turns one non-blocking inotify descriptor into a stream of events for coroutines. Add records
 * which directory each kernel watch stands for; Next reads a batch, lets Parse sort it into the
 * pending queue and hands out one event per call, waiting through asio only when the kernel has
 * nothing. Pending events go out first, then a noted overflow, and only then do a closed watcher
 * or an ended context count. The state is shared, so a waiting Next keeps it alive after the
 * Watcher is gone.
 */
#include "platform/fsnotify/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::platform::fsnotify {

namespace {

// IN_ONLYDIR makes the kernel refuse a path that is not a directory, so Add fails instead of
// watching a single file.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A rename inside one watched directory gives two events: kRename for the old name and kCreate for
// the new one.
uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & IN_DELETE) ops |= kRemove;
  if (mask & IN_MOVED_FROM) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kAttrib;
  return ops;
}

std::string SystemText(int errno_value) { return ToLower(std::strerror(errno_value)); }

}  // namespace

struct Watcher::State {
  explicit State(asio::any_io_executor ex, int fd) : Descriptor(std::move(ex), fd) {}
  asio::posix::stream_descriptor Descriptor;
  std::map<int, std::string> Dirs;  // watch descriptor -> directory
  std::deque<Event> Pending;
  bool Closed = false;
  bool Overflowed = false;
  // Room for many events at once; one event is at most the header and a file name.
  alignas(inotify_event) char buffer[64 * 1024];

  // Parses what one read returned into pending events.
  void Parse(size_t n) {
    // Records vary in length: a 16-byte header, then header.len bytes of name. With a len of 16,
    // `at` moves on by 32. It moves before the checks, so that each `continue` lands on the next
    // record.
    size_t at = 0;
    while (at + sizeof(inotify_event) <= n) {
      inotify_event header;
      std::memcpy(&header, buffer + at, sizeof header);
      const char* name = buffer + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + header.len;
      // Has to be tested before the lookup: an overflow record belongs to no watch and would be
      // dropped there. A flag is enough, so several overflows before the next report count as one.
      if (header.mask & IN_Q_OVERFLOW) {
        Overflowed = true;
        continue;
      }
      if (header.mask & IN_IGNORED) {  // the watch is gone: the directory was removed or moved
        Dirs.erase(header.wd);
        continue;
      }
      auto dir = Dirs.find(header.wd);
      if (dir == Dirs.end() || header.len == 0) continue;  // events of the directory itself
      uint32_t ops = OpsOf(header.mask);
      if (ops == 0) continue;
      // The kernel pads names with NULs up to header.len, so the name ends at the first NUL.
      Pending.push_back(Event{dir->second, std::string(name, ::strnlen(name, header.len)), ops});
    }
  }
};

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() { Close(); }

Result<std::unique_ptr<Watcher>> Watcher::New(asio::any_io_executor executor) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error(Sprintf("inotify_init1: %s", SystemText(errno)));
  auto state = std::make_shared<State>(std::move(executor), fd);
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Status Watcher::Add(const std::string& dir) {
  if (state_->Closed) return ErrWatcherClosed;
  // The kernel returns the same descriptor for a directory already watched, so adding it again
  // under another spelling replaces the path that later events carry.
  int wd = ::inotify_add_watch(state_->Descriptor.native_handle(), dir.c_str(), kWatchMask);
  if (wd < 0) return Error(Sprintf("watch %s: %s", dir, SystemText(errno)));
  state_->Dirs[wd] = dir;
  return Ok();
}

void Watcher::Close() {
  if (state_->Closed) return;
  // Set before the descriptor is closed, so that a Next woken by the closing finds the reason.
  state_->Closed = true;
  boost::system::error_code ignored;
  state_->Descriptor.close(ignored);
}

asio::awaitable<Result<Event>> Watcher::Next(Context ctx) { return NextOn(state_, std::move(ctx)); }

asio::awaitable<Result<Event>> Watcher::NextOn(std::shared_ptr<State> state, Context ctx) {
  while (true) {
    // The events queued before the loss come first.
    if (!state->Pending.empty()) {
      Event e = std::move(state->Pending.front());
      state->Pending.pop_front();
      co_return e;
    }
    if (state->Overflowed) {
      state->Overflowed = false;
      co_return Error(ErrOverflow);
    }
    if (state->Closed || state->Dirs.empty()) co_return Error(ErrWatcherClosed);
    if (Error e = ctx.Err()) co_return e;

    ssize_t n = ::read(state->Descriptor.native_handle(), state->buffer, sizeof state->buffer);
    if (n > 0) {
      state->Parse(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return Error(Sprintf("read file watcher: %s", SystemText(errno)));

    auto reg = ctx.OnDone([state] {
      // Posted so that the descriptor is touched on its own executor. Close may run before the
      // posted step does, hence the second look at Closed.
      asio::post(state->Descriptor.get_executor(), [state] {
        boost::system::error_code ignored;
        if (!state->Closed) state->Descriptor.cancel(ignored);
      });
    });
    boost::system::error_code ec;
    co_await state->Descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
    reg.Release();
    // Close and the context both end the wait with operation_aborted, so the two causes are ruled
    // out before the code in `ec` is judged.
    if (state->Closed) co_return Error(ErrWatcherClosed);
    if (Error e = ctx.Err()) co_return e;
    // Cancelled from outside (the task's own cancellation) rather than by ctx or Close.
    if (ec == asio::error::operation_aborted) co_return Error(ErrCanceled);
    if (ec) co_return Error(Sprintf("read file watcher: %s", ec.message()));
  }
}

}  // namespace brinmor::platform::fsnotify
