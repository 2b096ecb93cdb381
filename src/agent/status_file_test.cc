/*
 * Exercises the status file from the single writer up to the whole start and stop cycle. The
 * writer tests build a Rig, whose sink records documents in memory and whose clock and sources are
 * plain fields, so a test changes a field and then looks at what the next flush made of it. Most
 * call Flush, TrackTunnels or Announce directly; the burst test alone spawns Run itself and
 * therefore synchronises through the sink's events. The last two tests write to a real temporary
 * folder and read the result back with the status reader.
 */
#include "agent/status_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "agent/status/files.h"
#include "agent/status/reader.h"
#include "agent/tunnels/manager_testing.h"
#include "platform/base/event.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using platform::log::testing::CaptureWriter;
using SysTime = std::chrono::system_clock::time_point;

// Keeps what it was given; fails while Failure is set. Each write sets the next of its events.
class RecordingSink final : public StatusSink {
 public:
  // Successful and failed writes both count as attempts, but only successful ones reach docs_. The
  // event is set after the document is stored and while the lock is held, so a test that wakes on
  // it and calls Docs() finds that document there.
  Status Write(const status::Document& doc) override {
    std::lock_guard lock(mu_);
    // The index is taken before the increment: the first write gets 0 and sets the event that
    // Attempted(0) returns.
    const size_t at = attempts_++;
    Status result = Ok();
    if (!failure_.empty()) result = Error(failure_);
    else docs_.push_back(doc);
    // Attempts past the sixteenth have no event to set; they are still counted and recorded.
    if (at < attempted_.size()) attempted_[at]->Set();
    return result;
  }
  // An empty text ends the failing spell, because Write treats an empty failure_ as success.
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // Returns a copy, so a test can inspect it without the lock while the writer goes on adding
  // documents.
  std::vector<status::Document> Docs() const {
    std::lock_guard lock(mu_);
    return docs_;
  }
  size_t Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Set once the (n+1)-th write was attempted.
  const Event& Attempted(size_t n) const { return *attempted_.at(n); }

 private:
  mutable std::mutex mu_;
  std::vector<status::Document> docs_;
  std::string failure_;
  size_t attempts_ = 0;
  // Filled once and never resized, so Attempted can index it without the lock. Asking for an event
  // beyond the sixteen makes at() throw.
  std::vector<std::unique_ptr<Event>> attempted_ = [] {
    std::vector<std::unique_ptr<Event>> v;
    for (int i = 0; i < 16; ++i) v.push_back(std::make_unique<Event>());
    return v;
  }();
};

// Sets only the fields the tests compare or sort by; the rest keep the defaults of status::Tunnel.
status::Tunnel T(std::string id, std::string name, std::string state = "running") {
  status::Tunnel t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Type = "tcp";
  t.State = std::move(state);
  return t;
}

// The process-wide least level at Trace for a scope: a test that ran before may have left it
// higher (the command kit's logging set-up sets it), and these tests read what the writer logs.
struct AllLevels {
  // The member initialiser runs before the constructor body, so this holds the level from before
  // Trace was set, and the destructor can put it back.
  platform::log::Level Saved = platform::log::GlobalLevel();
  AllLevels() { platform::log::SetGlobalLevel(platform::log::Level::Trace); }
  ~AllLevels() { platform::log::SetGlobalLevel(Saved); }
};

// A writer over sources the test changes, with a clock the test moves.
struct Rig {
  // Declared first, so the level is raised before the other members are built and restored only
  // after they are destroyed.
  AllLevels Levels;
  std::shared_ptr<RecordingSink> Sink = std::make_shared<RecordingSink>();
  std::shared_ptr<CaptureWriter> Log = std::make_shared<CaptureWriter>();
  std::vector<status::Tunnel> Tunnels;
  std::map<std::string, Error> Unhealthy;
  // A fixed instant that moves only when a test adds to it, which lets the tests compare stamps
  // exactly.
  SysTime Now = SysTime(std::chrono::seconds(1'700'000'000));
  std::shared_ptr<StatusWriter> Writer;

  // The source and clock lambdas capture this, so a Rig must stay where it was built and outlive
  // every flush of its writer.
  explicit Rig(Duration coalesce = kStatusCoalesce) {
    StatusWriterOptions o;
    o.Sink = Sink;
    o.Base.PID = 42;
    o.Sources.Tunnels = [this] { return Tunnels; };
    // The lambda is no coroutine itself: it passes the pointer to Answer, whose frame keeps its
    // own copy. A coroutine lambda would instead read its capture through the closure object,
    // which would have to outlive the awaitable.
    o.Sources.Unhealthy = [this](Context) -> asio::awaitable<std::map<std::string, Error>> { return Answer(this); };
    o.Logger = platform::log::Logger(Log);
    o.Coalesce = coalesce;
    // An hour, so the periodic look adds no write of its own while a test is counting them.
    o.HealthInterval = 3600 * Second;
    o.Now = [this] { return Now; };
    Writer = std::make_shared<StatusWriter>(std::move(o));
  }
  static asio::awaitable<std::map<std::string, Error>> Answer(Rig* rig) { co_return rig->Unhealthy; }
  int Logged(std::string_view message) const { return static_cast<int>(Log->WithMessage(message).size()); }
};

// Runs the writer until ctx ends, then sets done: the end of its context lets a write in
// progress finish, where a cancelled task would abandon it.
asio::awaitable<void> RunUntil(std::shared_ptr<StatusWriter> writer, Context ctx, std::shared_ptr<Event> done) {
  co_await writer->Run(ctx);
  done->Set();
}

// Posting to the coroutine's own executor queues the resumption behind work that is already
// waiting there, which gives the writer's task a turn.
asio::awaitable<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// The writer's first flush must be over before the states change, or "registered" might never be
// written. The four changes then fall within the 200 ms window, so the second document goes
// straight from "registered" to "running" and the states between appear in none.
BRINMOR_CO_TEST(StatusWriter, ABurstOfChangesIsOneWriteOfTheLastStateAndNothingUnchangedIsWritten) {
  Rig rig;
  rig.Tunnels = {T("t1", "app", "registered")};
  TaskGroup tasks(co_await asio::this_coro::executor);
  // A context of its own lets the test end Run without cancelling the task group that carries it.
  auto [run_ctx, end_run] = WithCancel(tasks.Ctx());
  auto ran = std::make_shared<Event>();
  tasks.Spawn(RunUntil(rig.Writer, run_ctx, ran));
  BRINMOR_CO_ASSERT_OK(co_await rig.Sink->Attempted(0).Wait(Background()));

  // Each change reaches the writer before the next is made; the window takes them all.
  const SysTime first_write = rig.Now;
  // The state is changed before the mark, so a flush caused by that mark cannot miss it.
  for (const char* state : {"connecting", "failed", "connecting", "running"}) {
    rig.Tunnels[0].State = state;
    rig.Now += std::chrono::milliseconds(1);
    rig.Writer->MarkDirty();
    co_await Yield();
  }
  BRINMOR_CO_ASSERT_OK(co_await rig.Sink->Attempted(1).Wait(Background()));
  std::vector<status::Document> docs = rig.Sink->Docs();
  BRINMOR_CO_ASSERT(docs.size() == 2u);
  EXPECT_EQ(docs[0].Tunnels[0].State, "registered");
  EXPECT_EQ(docs[1].Tunnels[0].State, "running");
  EXPECT_EQ(docs[0].UpdatedAt, status::Time(first_write));

  // The writer ends once its write has been taken in; the flushes below are the only ones.
  end_run();
  // The sink sets its event from inside Write, before the writer has seen the result. Waiting for
  // Run to return makes sure the second write is counted before Writes() is read.
  BRINMOR_CO_ASSERT_OK(co_await ran->Wait(Background()));
  BRINMOR_CO_ASSERT(co_await tasks.Stop(5 * Second));
  EXPECT_EQ(rig.Writer->Writes(), 2);

  // Nothing changed but the clock: flushes write nothing.
  rig.Now += std::chrono::minutes(1);
  // The clock is a minute on, so the new document differs from the last one in updated_at alone,
  // which the comparison leaves out. Checking the attempts as well shows that the sink was not
  // even called.
  co_await rig.Writer->Flush(Background());
  co_await rig.Writer->Flush(Background());
  EXPECT_EQ(rig.Sink->Attempts(), 2u);
  EXPECT_EQ(rig.Writer->Writes(), 2);
}

TEST(StatusWriter, ChangedAtIsTheFirstFlushThatSawTheStateAndTheListIsOrderedByNameThenID) {
  Rig rig;
  const status::Time t0(SysTime(std::chrono::seconds(100))), t1(SysTime(std::chrono::seconds(200)));
  std::vector<status::Tunnel> first = {T("z", "b"), T("y", "a"), T("x", "a")};
  // Sorts the list in place: b/z, a/y, a/x becomes a/x, a/y, b/z, where the equal names are
  // settled by the identifier.
  rig.Writer->TrackTunnels(first, t0);
  std::vector<std::string> order;
  for (const auto& t : first) order.push_back(t.Name + "/" + t.ID);
  EXPECT_THAT(order, ::testing::ElementsAre("a/x", "a/y", "b/z"));

  struct Case {
    const char* Name;
    status::Tunnel Tunnel;
    status::Time Want;
  };
  std::vector<Case> cases = {
      {"the same state keeps its time", T("x", "a", "running"), t0},
      {"a new state takes the flush time", T("y", "a", "connecting"), t1},
      {"a new tunnel takes the flush time", T("w", "c", "running"), t1},
  };
  std::vector<status::Tunnel> second;
  for (const Case& c : cases) second.push_back(c.Tunnel);
  // This pass is made at 200 s against the 100 s of the first. Since "z" is not in the list, its
  // record is dropped here.
  rig.Writer->TrackTunnels(second, t1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Looked up by identifier, because TrackTunnels may have reordered the list and positions need
    // not match the cases.
    auto it = std::find_if(second.begin(), second.end(), [&](const status::Tunnel& t) { return t.ID == c.Tunnel.ID; });
    ASSERT_NE(it, second.end());
    EXPECT_EQ(it->ChangedAt, c.Want);
  }
  // "z" left the list: coming back is a new tunnel to the writer.
  std::vector<status::Tunnel> third = {T("z", "b")};
  // "z" is "running" just as it was at 100 s, so a record that had been kept would give t0;
  // getting t1 proves that it was forgotten.
  rig.Writer->TrackTunnels(third, t1);
  EXPECT_EQ(third[0].ChangedAt, t1);
}

TEST(StatusWriter, ATunnelIsAnnouncedOnceWhileListedAndAgainAfterItCameBack) {
  Rig rig;
  // TrackTunnels comes first, as it does the bookkeeping per tunnel that Announce relies on to log
  // a tunnel once.
  auto listed = [&](bool established, std::vector<std::string> urls) {
    status::Tunnel t = T("t1", "app");
    t.Established = established;
    t.EndpointURLs = std::move(urls);
    std::vector<status::Tunnel> list = {t};
    rig.Writer->TrackTunnels(list, status::Time::Now());
    rig.Writer->Announce(list);
  };
  listed(false, {"https://app.example.com:443"});
  EXPECT_EQ(rig.Logged("tunnel is available"), 0) << "not established";
  listed(true, {});
  EXPECT_EQ(rig.Logged("tunnel is available"), 0) << "no endpoint URL";
  listed(true, {"https://app.example.com:443"});
  EXPECT_EQ(rig.Logged("tunnel is available"), 1);
  // The connection drops and returns while the tunnel stays listed, so its record, with the
  // announcement noted in it, survives.
  listed(false, {"https://app.example.com:443"});
  listed(true, {"https://app.example.com:443"});
  EXPECT_EQ(rig.Logged("tunnel is available"), 1) << "a reconnect is no news";

  std::vector<status::Tunnel> none;
  // An empty list makes the writer forget "t1", so the next listing starts with a fresh record and
  // is announced again.
  rig.Writer->TrackTunnels(none, status::Time::Now());
  listed(true, {"https://app.example.com:443"});
  EXPECT_EQ(rig.Logged("tunnel is available"), 2) << "removed and added back";
  auto records = rig.Log->WithMessage("tunnel is available");
  // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["tunnel_name"], "app");
  EXPECT_EQ(records.back()["endpoint_urls"], nlohmann::ordered_json::array({"https://app.example.com:443"}));
}

BRINMOR_CO_TEST(StatusWriter, AFailingWriteIsRetriedOnEachFlushAndWarnedOncePerSpell) {
  Rig rig;
  rig.Tunnels = {T("t1", "app")};
  // Failing from the very first flush means there is no last written document, so the second flush
  // has nothing to match and calls the sink again.
  rig.Sink->Fail("disk full");
  co_await rig.Writer->Flush(Background());
  co_await rig.Writer->Flush(Background());
  EXPECT_EQ(rig.Sink->Attempts(), 2u) << "nothing was written, so the same document is tried again";
  EXPECT_EQ(rig.Logged("could not write status file"), 1);

  rig.Sink->Fail("");
  co_await rig.Writer->Flush(Background());
  EXPECT_EQ(rig.Sink->Docs().size(), 1u);
  rig.Sink->Fail("disk full");
  // The state has to change: an unchanged document would be skipped before it reached the sink,
  // and there would be no second failure to log.
  rig.Tunnels[0].State = "connecting";
  co_await rig.Writer->Flush(Background());
  EXPECT_EQ(rig.Logged("could not write status file"), 2) << "the same failure after a success";
}

BRINMOR_CO_TEST(StatusWriter, ReadinessAndIdentityComeFromTheirSources) {
  Rig rig;
  rig.Unhealthy = {{"tunnel", Error("tunnel service: no tunnel is connected")}};
  co_await rig.Writer->Flush(Background());
  // Readiness is the only thing that differs between the two flushes, so the second document shows
  // that a change in readiness alone is enough for a write.
  rig.Unhealthy.clear();
  co_await rig.Writer->Flush(Background());
  std::vector<status::Document> docs = rig.Sink->Docs();
  BRINMOR_CO_ASSERT(docs.size() == 2u);
  EXPECT_FALSE(docs[0].Ready);
  EXPECT_EQ(docs[0].ReadyErrors, (std::map<std::string, std::string>{{"tunnel", "tunnel service: no tunnel is connected"}}));
  EXPECT_TRUE(docs[1].Ready);
  EXPECT_TRUE(docs[1].ReadyErrors.empty());
  EXPECT_FALSE(docs[0].Identity.has_value()) << "no identity source";
  EXPECT_TRUE(docs[0].Tunnels.empty());
}

BRINMOR_CO_TEST(StatusTunnels, EachTunnelAsTheManagerKnowsIt) {
  auto ex = co_await asio::this_coro::executor;
  agent::tunnels::ManagerServicePtr manager = agent::tunnels::NewTunnelManagerService(ex, {});
  auto app = agent::tunnels::testing::Reverse("app", "https://tunnels.example.com/brinmor/tls");
  auto quiet = agent::tunnels::testing::Reverse("quiet", "https://tunnels.example.com/brinmor/tls", "echo");
  // The tunnels are added but never started, which is why "app" is still "registered" and not
  // established below.
  manager->Add({app, quiet});
  tunnel::model::TunnelMetadata grant;
  grant.TrafficProtocol = "https";
  grant.TrafficPort = "443";
  grant.EndpointDomains = {"app.example.com", "", "www.example.com"};
  app->MergeMetadata(grant);
  const std::string id = app->Base().ID();
  manager->PublishReason(id, "waiting_for_identity");
  const agent::tunnels::WallTime retry(SysTime(std::chrono::seconds(1'700'000'100)));
  manager->Registry().SetNextRetryAt(id, retry);
  // Moved on by a lifecycle that no longer runs it: stopped, as users see it.
  manager->PublishState(quiet->Base().ID(), tunnel::model::State::kConnecting);

  std::vector<status::Tunnel> got = StatusTunnels(*manager);
  BRINMOR_CO_ASSERT(got.size() == 2u);
  // StatusTunnels promises no order, so sorting by name puts "app" at 0 and "quiet" at 1.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  const status::Tunnel& a = got[0];
  EXPECT_EQ(a.ID, id);
  EXPECT_EQ(a.Name, "app");
  EXPECT_EQ(a.Type, "tcp");
  EXPECT_EQ(a.Endpoint, "https://tunnels.example.com/brinmor/tls");
  EXPECT_EQ(a.State, "registered");
  EXPECT_FALSE(a.Established) << "no connection yet";
  EXPECT_EQ(a.Reason, "waiting_for_identity");
  EXPECT_EQ(a.NextRetryAt, std::optional<status::Time>(retry));
  EXPECT_THAT(a.EndpointURLs, ::testing::ElementsAre("https://app.example.com:443", "https://www.example.com:443"));
  const status::Tunnel& q = got[1];
  EXPECT_EQ(q.Type, "echo");
  EXPECT_EQ(q.State, "stopped");
  EXPECT_EQ(q.Reason, "");
  EXPECT_FALSE(q.NextRetryAt.has_value());
  EXPECT_TRUE(q.EndpointURLs.empty()) << "no protocol, port or domain";
}

// Reports every service as ready, since an empty map means nothing is unhealthy.
asio::awaitable<std::map<std::string, Error>> Nothing() { co_return std::map<std::string, Error>(); }

// Sorted file names. With the error_code form, a folder that cannot be opened gives an empty list
// instead of an exception.
std::vector<std::string> Files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A flush asked for while the writer's own is in progress overlaps it on the pool: both share
// the slot's temporary file, so each must still land whole.
TEST(InstanceSinkTest, OverlappingWritesEachSucceedAndLeaveOneWholeDocument) {
  brinmor::testing::TempDir tmp("status-file");
  const std::filesystem::path dir = tmp / "overlap";
  Result<std::unique_ptr<status::Instance>> opened = status::Instance::Open(dir.string());
  ASSERT_TRUE(opened) << opened.error().Message();
  InstanceSink sink(std::move(*opened));
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  // Four threads with 25 writes each make 100 writes on one slot. The index t is captured by value
  // because the loop goes on changing it while the threads run.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&sink, &failures, t] {
      status::Document doc;
      doc.PID = 1000 + t;
      for (int i = 0; i < 25; ++i) {
        if (!sink.Write(doc)) ++failures;
      }
    });
  }
  // The joins must come before the failure count is read and before the sink is closed, as the
  // threads hold references to both.
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  Result<status::ReadResult> read = status::ReadDir(dir.string());
  ASSERT_TRUE(read && read->Entries.size() == 1u);
  // Which thread writes last is not determined, so any PID from 1000 to 1003 is a correct result.
  EXPECT_GE(read->Entries.front().PID, 1000);
  EXPECT_EQ(Files(dir).size(), 2u) << "the document and its lock, no temporary file";
  EXPECT_TRUE(sink.Close());
}

BRINMOR_CO_TEST(StartStatusFile, WritesTheDocumentUntilStopRemovesItAndTouchesNothingWhenDisabled) {
  auto ex = co_await asio::this_coro::executor;
  agent::tunnels::ManagerServicePtr manager = agent::tunnels::NewTunnelManagerService(ex, {});
  auto healthy = [](Context) -> asio::awaitable<std::map<std::string, Error>> { return Nothing(); };

  brinmor::testing::TempDir tmp("status-file");
  const std::filesystem::path off = tmp / "off";
  StatusFileOptions disabled;
  disabled.Directory = off.string();
  disabled.Disabled = true;
  disabled.Manager = manager;
  disabled.Unhealthy = healthy;
  std::unique_ptr<StatusFile> none = co_await StartStatusFile(std::move(disabled));
  // A disabled start still returns an object, so the caller can stop it without a check. The
  // folder's absence then shows that neither call touched the disk.
  co_await none->Stop();
  EXPECT_FALSE(std::filesystem::exists(off));

  const std::filesystem::path dir = tmp / "on";
  StatusFileOptions on;
  on.Directory = dir.string();
  on.ManagementListenAddress = "127.0.0.1:4444";
  on.Manager = manager;
  on.Unhealthy = healthy;
  std::unique_ptr<StatusFile> file = co_await StartStatusFile(std::move(on));
  // An empty path means no slot was had and Writer() is null, so the test must end here before it
  // is dereferenced.
  BRINMOR_CO_ASSERT(!file->Path().empty());
  // Once a flush of its own has returned, a document is on disk: this one's, or the writer's first.
  co_await file->Writer()->Flush(Background());
  Result<status::ReadResult> read = status::ReadDir(dir.string());
  BRINMOR_CO_ASSERT(read && read->Entries.size() == 1u);
  const status::Entry& doc = read->Entries.front();
  EXPECT_EQ(doc.PID, ::getpid());
  EXPECT_TRUE(doc.Ready);
  BRINMOR_CO_ASSERT(doc.Management.has_value());
  EXPECT_EQ(doc.Management->ListenAddress, "127.0.0.1:4444");
  EXPECT_FALSE(doc.Identity.has_value());
  // The writer's own first flush may still be under way, with its temporary file beside them.
  std::vector<std::string> files = Files(dir);
  std::erase_if(files, [](const std::string& f) { return f.ends_with(status::internal::kTempSuffix); });
  EXPECT_EQ(files.size(), 2u) << "the document and its lock";
  co_await file->Stop();
  // Stop has waited for the writer, so no late flush can bring a file back after this look.
  EXPECT_TRUE(Files(dir).empty());
}

}  // namespace
}  // namespace brinmor::agent
