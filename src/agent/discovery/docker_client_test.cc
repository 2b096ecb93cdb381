/*
 * Runs the client against a fake Docker engine that listens on a Unix socket in a temporary
 * directory, and checks both what the client returns and which requests the engine received.
 * Engine and client share the executor of the test coroutine, so each makes progress while the
 * test awaits. The watch test waits for events and queue items instead of sleeping, which fixes
 * the order of daemon and client steps. The unreachable-daemon test starts no engine, and the last
 * two tests need none, since they check address and port parsing alone.
 */
#include "agent/discovery/docker_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/url.h"
#include "test/fakes/docker_engine.h"

namespace brinmor::agent::discovery::docker {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::TempDir;
using test::fakes::DockerEngine;
using test::fakes::FakeContainer;

// The default label prefix with ".enable" joined on. The client takes the full label in its
// options and does not build it from a prefix.
constexpr const char* kEnable = "quarn.brinmor.enable";

// Covers three cases at once: an enable value in capitals, a port listed twice, and port 80
// exposed but not published, which shows as host port 0.
FakeContainer Web() {
  // Published on IPv4 and IPv6 with the same host port: one binding.
  return {.ID = "aaaa1111", .Name = "/web-1", .Image = "nginx:1", .Labels = {{kEnable, "TRUE"}, {"team", "a"}},
          .Ports = {{443, 19443, "tcp"}, {443, 19443, "tcp"}, {80, 0, "tcp"}}};
}

// Builds a client whose follower tasks run on the calling test's executor. Creation sends nothing
// to the daemon, so a test that counts requests starts from zero.
asio::awaitable<std::shared_ptr<Client>> NewClient(const DockerEngine& engine) {
  auto ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<Client>> client = Client::New({.Socket = engine.URL(), .EnableLabel = kEnable, .Executor = ex});
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  co_return client.value_or(nullptr);
}

// Three containers go in and two come out: the one without the enable label is dropped, while the
// one labelled "false" stays, because the filter asks for the label and not for its value.
BRINMOR_CO_TEST(DockerClientTest, ListsTheRunningLabelledContainers) {
  // Holds the engine's socket. Declared first, the directory is destroyed last, after the engine
  // and the task group.
  TempDir dir{"brinmor-docker"};
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto engine = DockerEngine::Start(tasks, dir.File("docker.sock"));
  // Used in place of gtest's ASSERT macros, whose plain return is not allowed in a coroutine.
  BRINMOR_CO_ASSERT(engine.has_value());
  (*engine)->Add(Web());
  (*engine)->Add({.ID = "bbbb2222", .Name = "/plain", .Labels = {{"team", "b"}}});
  (*engine)->Add({.ID = "cccc3333", .Name = "", .Labels = {{kEnable, "false"}}});
  std::shared_ptr<Client> client = co_await NewClient(**engine);

  Result<std::vector<ContainerInfo>> list = co_await client->ListRunning(Background());
  BRINMOR_CO_ASSERT(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  // Repeats the expectation above as a stop: that one reports the actual size, this one keeps the
  // indexing below within bounds.
  BRINMOR_CO_ASSERT(list->size() == 2u);
  const ContainerInfo& web = (*list)[0];
  EXPECT_EQ(web.ID, "aaaa1111");
  EXPECT_EQ(web.Name, "web-1");
  EXPECT_EQ(web.Image, "nginx:1");
  EXPECT_EQ(web.Labels.at("team"), "a");
  // Three ports became two: the repeated 443 to 19443 binding is merged, and the unpublished 80 is
  // kept with host port 0.
  EXPECT_EQ(web.Ports, (std::vector<PortBinding>{{443, 19443, "tcp"}, {80, 0, "tcp"}}));
  EXPECT_EQ((*list)[1].Name, "cccc3333");  // no names: the identifier

  // Settled once, then every request under that version and filtered by the enable label.
  Result<std::vector<ContainerInfo>> again = co_await client->ListRunning(Background());
  EXPECT_TRUE(again.has_value());
  std::vector<std::string> requests = (*engine)->Requests();
  // One version request and two lists. A fourth request would mean that the version was settled
  // again for the second list.
  EXPECT_EQ(requests.size(), 3u);
  BRINMOR_CO_ASSERT(requests.size() == 3u);
  EXPECT_EQ(requests[0], "/version");
  Result<platform::http::URL> u = platform::http::URL::ParseRequestURI(requests[1]);
  BRINMOR_CO_ASSERT(u.has_value());
  // The version in the path lies between kMinAPIVersion (1.40) and kMaxAPIVersion (1.56).
  EXPECT_EQ(u->Path, "/v1.43/containers/json");
  nlohmann::json filters = nlohmann::json::parse(u->Query().Get("filters"));
  // The filter holds the bare label key with no "=value" part, which is why the container labelled
  // "false" was listed above.
  EXPECT_EQ(filters["label"], nlohmann::json::array({kEnable}));
  EXPECT_EQ(filters["status"], nlohmann::json::array({"running"}));
  co_await (*engine)->Stop();
}

// Follows one container from start to stop, then ends the stream from the daemon's side and checks
// how the two queues close.
BRINMOR_CO_TEST(DockerClientTest, WatchReportsStartsAndStopsUntilTheStreamEnds) {
  TempDir dir{"brinmor-docker"};
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto engine = DockerEngine::Start(tasks, dir.File("docker.sock"));
  BRINMOR_CO_ASSERT(engine.has_value());
  std::shared_ptr<Client> client = co_await NewClient(**engine);
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  ContainerWatch w = client->Watch(ctx);
  // Watch returns before its stream is open. Without this wait the containers below could start
  // too early and their events would be missed.
  std::shared_ptr<const Event> opened = (*engine)->EventStreamsOpened(1);
  Status watching = co_await opened->Wait(ctx);
  BRINMOR_CO_ASSERT(watching.has_value());

  // Not labelled: the daemon's filter keeps it from the stream.
  (*engine)->Run({.ID = "dddd4444", .Name = "/other"});
  (*engine)->Run(Web());
  // The first event received is for Web although /other was started before it, so this also proves
  // that the unlabelled container was filtered out.
  Result<ContainerEvent> started = co_await w.Events.Receive(ctx);
  BRINMOR_CO_ASSERT(started.has_value());
  EXPECT_EQ(started->Action, ContainerAction::kStart);
  EXPECT_EQ(started->Container.ID, "aaaa1111");
  EXPECT_EQ(started->Container.Name, "web-1");
  EXPECT_EQ(started->Container.Labels.at(kEnable), "TRUE");
  EXPECT_EQ(started->Container.Networks, std::vector<std::string>{"bridge"});
  // The doubled 443 binding is merged here just as it is in a list.
  EXPECT_EQ(started->Container.Ports.size(), 2u);
  BRINMOR_CO_ASSERT(started->Container.Ports.size() == 2u);

  // kill, die and stop: three stops carrying only the identifier.
  (*engine)->Kill("aaaa1111");
  // One Kill gives three stop events, so a consumer has to accept repeated stops for the same
  // container.
  for (int i = 0; i < 3; ++i) {
    Result<ContainerEvent> stopped = co_await w.Events.Receive(ctx);
    BRINMOR_CO_ASSERT(stopped.has_value());
    EXPECT_EQ(stopped->Action, ContainerAction::kStop);
    EXPECT_EQ(stopped->Container.ID, "aaaa1111");
    EXPECT_TRUE(stopped->Container.Name.empty());
  }

  (*engine)->EndEventStreams();
  // The error queue has room for one item, so the failure is kept there until this receive.
  Result<Error> ended = co_await w.Errors.Receive(ctx);
  BRINMOR_CO_ASSERT(ended.has_value());
  EXPECT_EQ(ended->Message(), "docker events: the daemon ended the stream");
  // ctx has not been cancelled yet: the receive fails because the watch closed its event queue
  // when the stream ended.
  Result<ContainerEvent> none = co_await w.Events.Receive(ctx);
  EXPECT_FALSE(none.has_value());
  // The error queue is closed before the event queue, so once Events is found closed this must
  // already hold.
  EXPECT_TRUE(w.Errors.Closed());
  cancel();
  co_await (*engine)->Stop();
}

// The directory is empty, so the socket path is well formed but connecting to it fails. New
// accepts it, and the failure appears at the first request.
BRINMOR_CO_TEST(DockerClientTest, AnUnreachableDaemonFailsTheListAndTheWatch) {
  TempDir dir{"brinmor-docker"};
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<Client>> client =
      Client::New({.Socket = "unix://" + dir.File("docker.sock"), .EnableLabel = kEnable, .Executor = ex});
  BRINMOR_CO_ASSERT(client.has_value());
  Result<std::vector<ContainerInfo>> list = co_await (*client)->ListRunning(Background());
  BRINMOR_CO_ASSERT(!list.has_value());
  // The prefixes show where it failed: ListRunning settles the API version first, so the version
  // request is the one that meets the missing socket.
  EXPECT_TRUE(list.error().Message().starts_with("docker container list: docker version: ")) << list.error().Message();
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  ContainerWatch w = (*client)->Watch(ctx);
  // Watch itself returns no error, so a daemon that cannot be reached is reported through the
  // error queue, after which the event queue closes.
  Result<Error> failed = co_await w.Errors.Receive(ctx);
  BRINMOR_CO_ASSERT(failed.has_value());
  EXPECT_NE(failed->Message().find("no such file or directory"), std::string::npos) << failed->Message();
  Result<ContainerEvent> none = co_await w.Events.Receive(ctx);
  EXPECT_FALSE(none.has_value());
}

// New runs without a coroutine, and the io_context only supplies an executor: it is never run, so
// the accepted addresses are not connected to.
TEST(DockerClientTest, NewRefusesAddressesItCannotUse) {
  boost::asio::io_context io;
  struct Case {
    const char* Socket;
    const char* Want;  // empty: accepted
  };
  // The refused rows cover a bare path without a scheme, a relative socket path, a TCP address
  // without a port, and a scheme the client does not speak.
  const Case cases[] = {
      {"", ""},
      {"unix:///run/docker.sock", ""},
      {"tcp://127.0.0.1:2375", ""},
      {"/var/run/docker.sock", "failed to create docker client: unable to parse docker host \"/var/run/docker.sock\""},
      {"unix://docker.sock", "failed to create docker client: invalid unix socket path \"docker.sock\""},
      {"tcp://127.0.0.1", "failed to create docker client: invalid docker host address \"127.0.0.1\""},
      {"ssh://me@host", "failed to create docker client: unsupported docker host scheme \"ssh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Socket);
    Result<std::shared_ptr<Client>> client = Client::New({.Socket = c.Socket, .EnableLabel = kEnable, .Executor = io.get_executor()});
    if (*c.Want == '\0') {
      EXPECT_TRUE(client.has_value()) << client.error().Message();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().Message(), c.Want);
    }
  }
}

// Host port "x" drops its binding, while an empty one is kept as 0. A null list still gives one
// entry with host port 0, and "bad/tcp" gives none, having neither a numeric port nor a binding.
TEST(DockerClientTest, InspectPortsLeaveOutHostPortsThatAreNoNumber) {
  std::vector<PortBinding> got = ParseInspectPorts(
      R"({"80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}, {"HostIp": "::", "HostPort": "x"}],
          "53/udp": null, "bad/tcp": [], "9000/tcp": [{"HostPort": ""}]})");
  // Sorting makes the comparison independent of the map's order. Each container port occurs once
  // in the result, so the order is fully determined.
  std::sort(got.begin(), got.end(), [](const PortBinding& a, const PortBinding& b) { return a.ContainerPort < b.ContainerPort; });
  EXPECT_EQ(got, (std::vector<PortBinding>{{53, 0, "udp"}, {80, 8080, "tcp"}, {9000, 0, "tcp"}}));
}

}  // namespace
}  // namespace brinmor::agent::discovery::docker
