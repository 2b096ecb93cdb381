/*
 * Drives the watcher with real changes in temporary directories. Most tests run as coroutines on
 * the watcher's own executor: they make a change first and then await Next, which works because
 * the kernel queues events until they are read. Collect gathers events up to an expected one, and
 * Saw looks through what it gathered. The tests cover each kind of change, the ways a stream ends,
 * directories that cannot be added, and going on after lost events.
 */
#include "platform/fsnotify/watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/fsnotify/testing/queue.h"

namespace brinmor::platform::fsnotify {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using brinmor::testing::RunCoroutine;
using brinmor::testing::TempDir;

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// The events up to and including the first one for `last` with `last_op`, within 5 s.
asio::awaitable<std::vector<Event>> Collect(Watcher* w, std::string last, uint32_t last_op) {
  // One deadline covers the whole collection and not each event, so a change that is never
  // reported fails the test after 5 s instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  std::vector<Event> out;
  while (true) {
    Result<Event> e = co_await w->Next(ctx);
    if (!e) {
      ADD_FAILURE() << "waiting for " << last << ": " << e.error().Message();
      break;
    }
    out.push_back(*e);
    // One shared bit is enough. Events that came earlier stay in the list, so callers can also
    // check what else was reported.
    if (e->Name == last && (e->Ops & last_op)) break;
  }
  cancel();
  co_return out;
}

bool Saw(const std::vector<Event>& events, const std::string& name, Op op) {
  for (const Event& e : events)
    if (e.Name == name && e.Has(op)) return true;
  return false;
}

struct ChangeCase {
  std::string Name;
  std::function<void()> change;
  std::string File;
  fsnotify::Op Op;
};

// Built outside the coroutine: g++ 12 mishandles braced lists of literals inside one.
std::vector<ChangeCase> ChangeCases(const TempDir& dir) {
  // The cases are steps of one sequence and must run in this order: a.yaml is made, changed and
  // moved to b.yaml, then old is moved over b.yaml, which is removed last. The lambdas copy the
  // paths because they run after this function has returned.
  const std::string a = dir.File("a.yaml"), b = dir.File("b.yaml"), old = dir.File("old");
  return {
      {"create", [a] { Write(a, ""); }, "a.yaml", kCreate},
      {"write", [a] { std::ofstream(a, std::ios::app) << "more"; }, "a.yaml", kWrite},
      {"attributes", [a] { ::chmod(a.c_str(), 0600); }, "a.yaml", kAttrib},
      {"rename away", [a, b] { fs::rename(a, b); }, "a.yaml", kRename},
      {"rename over", [old, b] { fs::rename(old, b); }, "b.yaml", kCreate},
      {"remove", [b] { fs::remove(b); }, "b.yaml", kRemove},
  };
}

BRINMOR_CO_TEST(WatcherTest, EachChangeIsReportedWithItsName) {
  TempDir dir;
  // Written before the directory is watched, so its creation does not appear among the events.
  Write(dir.File("old"), "x");
  Result<std::unique_ptr<Watcher>> w = Watcher::New(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(w);
  Status added = (*w)->Add(dir.Path());
  BRINMOR_CO_ASSERT_OK(added);

  for (const ChangeCase& c : ChangeCases(dir)) {
    SCOPED_TRACE(c.Name);
    c.change();
    std::vector<Event> got = co_await Collect(w->get(), c.File, c.Op);
    EXPECT_TRUE(Saw(got, c.File, c.Op));
    for (const Event& e : got) EXPECT_EQ(e.Dir, dir.Path());
  }
  // A write is not reported as a creation, nor a creation as a removal.
  Write(dir.File("c"), "");
  std::vector<Event> created = co_await Collect(w->get(), "c", kCreate);
  EXPECT_FALSE(Saw(created, "c", kRemove));
  EXPECT_FALSE(Saw(created, "c", kRename));
}

BRINMOR_CO_TEST(WatcherTest, TheStreamEndsWithTheContextCloseOrTheLastDirectory) {
  auto ex = co_await asio::this_coro::executor;
  {  // A context that ends.
    TempDir dir;
    Result<std::unique_ptr<Watcher>> w = Watcher::New(ex);
    BRINMOR_CO_ASSERT_OK(w);
    Status added = (*w)->Add(dir.Path());
    BRINMOR_CO_ASSERT_OK(added);
    // Nothing changes in the directory meanwhile, so only the deadline can end this wait.
    auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
    Result<Event> e = co_await (*w)->Next(ctx);
    EXPECT_TRUE(!e && e.error().Is(ErrDeadlineExceeded));
    cancel();
    // The watcher goes on after that.
    Write(dir.File("after"), "");
    // Uses the same watcher with a new context, which shows that an ended context closes nothing.
    std::vector<Event> got = co_await Collect(w->get(), "after", kCreate);
    EXPECT_TRUE(Saw(got, "after", kCreate));
  }
  {  // Close.
    TempDir dir;
    Result<std::unique_ptr<Watcher>> w = Watcher::New(ex);
    BRINMOR_CO_ASSERT_OK(w);
    Status added = (*w)->Add(dir.Path());
    BRINMOR_CO_ASSERT_OK(added);
    (*w)->Close();
    // Needs no deadline: Next finds the watcher closed before it would wait.
    Result<Event> e = co_await (*w)->Next(Background());
    EXPECT_TRUE(!e && e.error().Is(ErrWatcherClosed));
  }
  {  // The watched directory goes away.
    TempDir dir;
    fs::create_directory(dir.File("watched"));
    Result<std::unique_ptr<Watcher>> w = Watcher::New(ex);
    BRINMOR_CO_ASSERT_OK(w);
    Status added = (*w)->Add(dir.File("watched"));
    BRINMOR_CO_ASSERT_OK(added);
    // The kernel answers with IN_IGNORED, which takes the only entry out of the directory map.
    // Next then finds the map empty and reports the end, though nobody called Close.
    fs::remove(dir.File("watched"));
    auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
    Result<Event> e = co_await (*w)->Next(ctx);
    cancel();
    EXPECT_TRUE(!e && e.error().Is(ErrWatcherClosed)) << (e ? "an event" : e.error().Message());
  }
}

TEST(WatcherTest, AddRefusesWhatIsNoDirectory) {
  TempDir dir;
  Write(dir.File("file"), "");
  asio::io_context io;
  // The io_context need not run for the checks below, as Add is a plain call that does not wait.
  Result<std::unique_ptr<Watcher>> w = Watcher::New(io.get_executor());
  ASSERT_TRUE(w.has_value());
  struct Case {
    std::string Path;
    std::string Want;
  };
  // The reasons are the system's texts in lower case. The second path exists, but it is a file,
  // which the directory-only watch refuses.
  const Case cases[] = {
      {dir.File("missing"), "watch " + dir.File("missing") + ": no such file or directory"},
      {dir.File("file"), "watch " + dir.File("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    Status s = (*w)->Add(c.Path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.Want);
  }
  // Nothing watched: the stream has nothing to wait for.
  Result<Event> e = RunCoroutine((*w)->Next(Background()));
  // Both calls to Add failed and left no entry behind, so Next returns before it reads or waits.
  EXPECT_TRUE(!e && e.error().Is(ErrWatcherClosed));
}

// More changes than the kernel queues while nobody reads: the lost events are reported once, and
// the watcher goes on with what follows.
BRINMOR_CO_TEST(WatcherTest, AnOverflowIsReportedAndTheWatcherGoesOn) {
  TempDir dir;
  Write(dir.File("x"), "");
  Write(dir.File("y"), "");
  Result<std::unique_ptr<Watcher>> w = Watcher::New(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(w);
  Status added = (*w)->Add(dir.Path());
  BRINMOR_CO_ASSERT_OK(added);
  // There is no co_await between Add and the end of this call, so the watcher gets no chance to
  // empty the queue while it fills.
  testing::OverflowKernelQueue(dir.File("x"), dir.File("y"));

  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  int overflows = 0;
  while (true) {
    Result<Event> e = co_await (*w)->Next(ctx);
    // Events that still fitted into the queue are handed out before the loss is reported, so they
    // are passed over here.
    if (e) continue;
    if (!e.error().Is(ErrOverflow)) {
      EXPECT_TRUE(ctx.Done()) << e.error().Message();
      break;
    }
    ++overflows;
    break;
  }
  EXPECT_EQ(overflows, 1);
  // Made only after the overflow was reported. By then the queue has been read and has room again,
  // so this event can arrive.
  Write(dir.File("after"), "");
  while (true) {
    Result<Event> next = co_await (*w)->Next(ctx);
    if (!next) ADD_FAILURE() << next.error().Message();
    // An error ends the loop too; otherwise an ended context would make it spin forever.
    if (!next || next->Name == "after") break;
  }
  cancel();
}

}  // namespace
}  // namespace brinmor::platform::fsnotify
