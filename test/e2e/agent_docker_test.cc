// The agent binary following a (fake) Docker Engine: a labelled container becomes a tunnel that
// the public reaches through the server, and goes when the container dies; containers whose
// labels ask for what they may not have get no tunnel.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/task_group.h"
#include "test/e2e/agent_setup.h"
#include "test/fakes/docker_engine.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
using std::chrono::seconds;
using test::fakes::DockerEngine;
using test::fakes::FakeContainer;

// The fake Engine on a loop of its own thread, for a test that drives it from its own.
class EngineThread {
 public:
  explicit EngineThread(const std::string& socket) : tasks_(io_.get_executor()), guard_(io_.get_executor()) {
    Result<std::unique_ptr<DockerEngine>> engine = DockerEngine::Start(tasks_, socket);
    EXPECT_TRUE(engine.has_value()) << engine.error().Message();
    if (engine) engine_ = std::move(*engine);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EngineThread() {
    std::promise<void> stopped;
    asio::co_spawn(io_, StopOn(engine_.get(), &tasks_), [&stopped](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    guard_.reset();
    thread_.join();
  }
  DockerEngine* operator->() const { return engine_.get(); }
  bool Ok() const { return engine_ != nullptr; }

 private:
  static asio::awaitable<void> StopOn(DockerEngine* engine, TaskGroup* tasks) {
    if (engine) co_await engine->Stop();
    bool stopped = co_await tasks->Stop(5 * Second);
    EXPECT_TRUE(stopped);
  }

  asio::io_context io_;
  TaskGroup tasks_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<DockerEngine> engine_;
  std::thread thread_;
};

class AgentDockerTest : public AgentE2ETest {};

// Holds for a status document that lists the tunnel `name` (want true) or does not (want false).
std::function<bool(const nlohmann::json&)> HasTunnel(std::string name, bool want) {
  return [name = std::move(name), want](const nlohmann::json& doc) {
    bool found = false;
    if (doc.contains("tunnels"))
      for (const nlohmann::json& t : doc["tunnels"]) found = found || t.value("name", "") == name;
    return found == want;
  };
}

TEST_F(AgentDockerTest, ALabelledContainerIsServedUntilItDies) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  // The container publishes its port 443 on host port 19443: the agent, on the Docker host,
  // infers the target localhost:19443.
  TlsTarget web({.Cert = cert_, .Greeting = "hello from the container", .Port = 19443});
  ASSERT_TRUE(web.Ok());
  EngineThread engine((dir_ / "docker.sock").string());
  ASSERT_TRUE(engine.Ok());
  auto server = StartServer();
  auto agent = StartAgent(StatusSection() + TunnelDefaults() + "discovery:\n  docker:\n    - socket: unix://" +
                          (dir_ / "docker.sock").string() + "\n");
  std::shared_ptr<const Event> following = engine->EventStreamsOpened(1);
  ASSERT_TRUE(following->WaitBlocking(30 * Second)) << agent->Log();

  // Labels that ask for a type outside allowed-types, or for the cloud-metadata address. Sent
  // first: the events are taken in order, so both are refused by the time web-1 is served.
  engine->Run({.ID = "feedfacefeedface01", .Name = "/proxy",
               .Labels = {{"quarn.brinmor.enable", "true"}, {"quarn.brinmor.tunnel.type", "socks5"}},
               .Ports = {{1080, 11080, "tcp"}}});
  engine->Run({.ID = "feedfacefeedface02", .Name = "/meta",
               .Labels = {{"quarn.brinmor.enable", "true"},
                          {"quarn.brinmor.tunnel.type", "tcp"},
                          {"quarn.brinmor.tunnel.config.target-address", "169.254.169.254:80"}},
               .Ports = {{80, 18080, "tcp"}}});

  engine->Run({.ID = "0123456789ab0123456789ab", .Name = "/web-1",
               .Labels = {{"quarn.brinmor.enable", "TRUE"}, {"quarn.brinmor.tunnel.type", "tcp"}},
               .Ports = {{443, 19443, "tcp"}}});
  CurlResult a = CurlUntil(Host("web-1"), traffic_, cert_.Cert, "hello from the container", seconds(30));
  ASSERT_EQ(a.ExitCode, 0) << a.Err << agent->Log() << server->Log();
  std::optional<nlohmann::json> listed = DocumentUntil(HasTunnel("web-1", true), seconds(10));
  ASSERT_TRUE(listed && HasTunnel("web-1", true)(*listed)) << (listed ? listed->dump(2) : "no status file");
  const std::string log = agent->Log();
  const std::pair<const char*, const char*> refusals[] = {
      {"feedfacefeedface01", "tunnel type \\\"socks5\\\" is not in allowed-types"},
      {"feedfacefeedface02", "target-address \\\"169.254.169.254:80\\\" names a link-local or unspecified address"},
  };
  for (const auto& [id, why] : refusals) {
    const std::string field = std::string("\"containerID\":\"") + id + "\"";
    size_t at = log.find(field);
    ASSERT_NE(at, std::string::npos) << id << "\n" << log;
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(line.find("\"message\":\"failed to map container to tunnel config\""), std::string::npos) << line;
    EXPECT_NE(line.find(why), std::string::npos) << line;
  }
  for (const char* name : {"proxy", "meta"}) {
    CurlResult none = Curl(Host(name), traffic_, cert_.Cert, seconds(5));
    EXPECT_NE(none.ExitCode, 0) << name << ": " << none.Body;
  }

  // Gone within 2 s of its die event, from the public side and from the status file.
  const auto died = Clock::now();
  engine->Die("0123456789ab0123456789ab");
  CurlResult gone = CurlUntilRefused(Host("web-1"), traffic_, cert_.Cert, seconds(2));
  EXPECT_NE(gone.ExitCode, 0) << gone.Body << agent->Log();
  const auto left = seconds(2) - std::chrono::duration_cast<seconds>(Clock::now() - died);
  std::optional<nlohmann::json> after = DocumentUntil(HasTunnel("web-1", false), std::max(left, seconds(0)));
  EXPECT_TRUE(after && HasTunnel("web-1", false)(*after)) << (after ? after->dump(2) : "no status file");
  EXPECT_LE(Clock::now() - died, seconds(2));
  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
