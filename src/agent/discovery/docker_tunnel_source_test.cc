#include "agent/discovery/docker_tunnel_source.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/docker_engine.h"

namespace brinmor::agent::discovery::docker {
namespace BRINMOR_UNITY_ID {

using platform::log::testing::CaptureWriter;
using test::fakes::DockerEngine;
using test::fakes::FakeContainer;

constexpr const char* kEnable = "quarn.brinmor.enable";

// The fake Engine on a socket in a fresh folder, a client of it, and a source over both with a
// quick retry and a captured log.
class DockerSourceTest : public brinmor::testing::CoFixture {
 protected:
  // Starts the engine (unless with_engine_ is false) and builds the source.
  asio::awaitable<void> CoSetUp() override {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    tasks_ = std::make_unique<TaskGroup>(ex);
    if (with_engine_) {
      auto engine = DockerEngine::Start(*tasks_, Socket());
      BRINMOR_CO_ASSERT_OK(engine);
      engine_ = std::move(*engine);
    }
    Result<std::shared_ptr<Client>> client =
        Client::New({.Socket = "unix://" + Socket(), .EnableLabel = kEnable, .Executor = ex});
    EXPECT_TRUE(client.has_value());
    LabelMapperOptions mo;
    mo.Defaults.Endpoint = "https://tunnels.example.com/brinmor/tls";
    TunnelSourceOptions o;
    o.Executor = ex;
    o.Source = client.value_or(nullptr);
    o.Mapper = std::make_shared<LabelMapper>(mo);
    o.Logger = platform::log::Logger(log_);
    o.RetryInterval = 50 * Millisecond;
    source_ = std::make_unique<TunnelSource>(std::move(o));
  }

  asio::awaitable<void> CoTearDown() override {
    source_.reset();
    if (engine_) co_await engine_->Stop();
    bool stopped = co_await tasks_->Stop(5 * Second);
    EXPECT_TRUE(stopped);
  }

  std::string Socket() const { return dir_.File("docker.sock"); }

  brinmor::testing::TempDir dir_{"brinmor-docker"};
  std::shared_ptr<CaptureWriter> log_ = std::make_shared<CaptureWriter>();
  std::unique_ptr<TaskGroup> tasks_;
  std::unique_ptr<DockerEngine> engine_;
  std::unique_ptr<TunnelSource> source_;
  bool with_engine_ = true;
};

// No engine behind the socket.
class DockerSourceWithoutEngineTest : public DockerSourceTest {
 protected:
  DockerSourceWithoutEngineTest() { with_engine_ = false; }
};

FakeContainer Labelled(std::string id, std::string name, std::map<std::string, std::string> more = {}) {
  more.emplace(kEnable, "true");
  more.emplace("quarn.brinmor.tunnel.type", "tcp");
  return {.ID = std::move(id), .Name = std::move(name), .Labels = std::move(more), .Ports = {{443, 19443, "tcp"}}};
}

std::string Describe(const TunnelEvent& e) { return std::string(ToString(e.Action)) + " " + e.SourceID; }

// The next events must be exactly these ("add a; remove b"), each within 5 s.
asio::awaitable<void> Expect(WatchQueues q, std::string want) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  std::istringstream items(want);
  for (std::string item; std::getline(items, item, ';');) {
    if (item.starts_with(' ')) item.erase(0, 1);
    Result<TunnelEvent> e = co_await q.Events.Receive(ctx);
    if (!e) {
      ADD_FAILURE() << "waiting for " << item << ": " << e.error().Message();
      co_return;
    }
    EXPECT_EQ(Describe(*e), item);
    EXPECT_EQ(e->Config != nullptr, e->Action == TunnelAction::kAdd);
  }
}

// The next events must be `want`; then the engine's n-th event stream must open within ctx.
asio::awaitable<Status> ExpectFollowed(DockerEngine& engine, WatchQueues q, std::string want, size_t n, Context ctx) {
  co_await Expect(q, std::move(want));
  co_return co_await engine.EventStreamsOpened(n)->Wait(ctx);
}

BRINMOR_CO_TEST_F(DockerSourceTest, FollowsStartsAndStopsAfterTheFirstList) {
  engine_->Add(Labelled("aaaa", "/web-1"));
  auto [ctx, cancel] = WithCancel(Background());
  WatchQueues q = source_->Watch(ctx);
  BRINMOR_CO_ASSERT_OK(co_await ExpectFollowed(*engine_, q, "add aaaa", 1, ctx));
  engine_->Run(Labelled("bbbb", "/app-2"));
  co_await Expect(q, "add bbbb");
  // kill, die and stop: one "remove"; the next event is the following start.
  engine_->Kill("bbbb");
  engine_->Die("aaaa");
  engine_->Run(Labelled("cccc", "/app-3"));
  co_await Expect(q, "remove bbbb; remove aaaa; add cccc");
  cancel();
  Result<TunnelEvent> closed = co_await q.Events.Receive(Background());
  EXPECT_FALSE(closed.has_value());
  EXPECT_TRUE(q.Errors.Closed());
}

BRINMOR_CO_TEST_F(DockerSourceTest, RefusedLabelsGiveNoTunnelAndALogLine) {
  engine_->Add(Labelled("beef00", "/first"));
  auto [ctx, cancel] = WithCancel(Background());
  WatchQueues q = source_->Watch(ctx);
  // Listed once the stream is open: what runs from now on is seen through the events alone.
  co_await Expect(q, "add beef00");

  engine_->Run(Labelled("dead01", "/proxy", {{"quarn.brinmor.tunnel.type", "socks5"}}));
  engine_->Run(Labelled("dead02", "/meta", {{"quarn.brinmor.tunnel.config.target-address", "169.254.169.254:80"}}));
  // Inspected (and refused) before they die: a start inspected after its container went is lost.
  Status mapped = co_await log_->WaitFor(ctx, "failed to map container to tunnel config", 2);
  BRINMOR_CO_ASSERT(mapped.has_value());
  engine_->Die("dead01");
  engine_->Die("dead02");
  engine_->Run(Labelled("beef03", "/web"));
  // Neither an "add" for the refused ones nor a "remove" when they die.
  co_await Expect(q, "add beef03");
  std::vector<nlohmann::ordered_json> refused = log_->WithMessage("failed to map container to tunnel config");
  BRINMOR_CO_ASSERT(refused.size() == 2u);
  EXPECT_EQ(refused[0]["containerID"], "dead01");
  EXPECT_EQ(refused[0]["level"], "error");
  EXPECT_NE(refused[0]["error"].get<std::string>().find("tunnel type \"socks5\" is not in allowed-types"),
            std::string::npos);
  EXPECT_EQ(refused[1]["containerID"], "dead02");
  EXPECT_EQ(refused[1]["error"],
            "container dead02: target-address \"169.254.169.254:80\" names a link-local or unspecified address");
  cancel();
}

BRINMOR_CO_TEST_F(DockerSourceTest, AnEndedStreamIsFollowedAgainAndTheSetCaughtUp) {
  engine_->Add(Labelled("aaaa", "/a"));
  engine_->Add(Labelled("bbbb", "/b"));
  auto [ctx, cancel] = WithCancel(Background());
  WatchQueues q = source_->Watch(ctx);
  BRINMOR_CO_ASSERT_OK(co_await ExpectFollowed(*engine_, q, "add aaaa; add bbbb", 1, ctx));

  // Changes the source cannot see while it has no stream: a reconciliation must catch them.
  engine_->SetAvailable(false);
  engine_->EndEventStreams();
  Result<Error> reported = co_await q.Errors.Receive(ctx);
  BRINMOR_CO_ASSERT(reported.has_value());
  EXPECT_EQ(reported->Message(), "docker watch error: docker events: the daemon ended the stream");
  engine_->Remove("aaaa");
  engine_->Add(Labelled("cccc", "/c"));
  engine_->SetAvailable(true);

  // The next session re-sends "add" for the running ones (the consumer skips those it knows),
  // then removes the one that went.
  BRINMOR_CO_ASSERT_OK(co_await ExpectFollowed(*engine_, q, "add bbbb; add cccc; remove aaaa", 2, ctx));
  engine_->Die("cccc");
  co_await Expect(q, "remove cccc");
  std::vector<nlohmann::ordered_json> watch_errors = log_->WithMessage("docker watch error");
  EXPECT_FALSE(watch_errors.empty());
  cancel();
}

BRINMOR_CO_TEST_F(DockerSourceWithoutEngineTest, AnUnreachableDaemonIsReportedAndLoadsNoTunnels) {
  Result<std::vector<TunnelConfigPtr>> loaded = co_await source_->Load(Background());
  BRINMOR_CO_ASSERT(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(log_->WithMessage("docker load failed; treating as no containers found").size(), 1u);

  auto [ctx, cancel] = WithCancel(Background());
  WatchQueues q = source_->Watch(ctx);
  // Both the list and the stream fail; the queue holds whichever was reported first.
  Result<Error> reported = co_await q.Errors.Receive(ctx);
  BRINMOR_CO_ASSERT(reported.has_value());
  const std::string& first = reported->Message();
  EXPECT_TRUE(first.starts_with("docker initial list failed: docker container list: ") ||
              first.starts_with("docker watch error: docker version: "))
      << first;
  std::vector<std::string> both = {"docker initial reconciliation failed", "docker watch error"};
  Status logged = co_await log_->WaitFor(ctx, both, 2);
  EXPECT_TRUE(logged.has_value());
  EXPECT_EQ(log_->WithMessage("docker initial reconciliation failed").size(), 1u);
  cancel();
}

}  // namespace
}  // namespace brinmor::agent::discovery::docker
