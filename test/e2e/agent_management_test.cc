// The agent's management API on a running agent, through curl: tunnels listed, created, stopped
// and started with the admin's Basic credentials (401 without), a secret setting masked, the
// event stream's first frames and a state frame when a tunnel stops, and the agent status open
// to all; without an admin account every gated route looks absent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/agent_setup.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

// The hash of "open-sesame" at bcrypt's least cost, so that a sanitizer build stays quick.
constexpr const char* kAdminLine = "admin:$2b$04$abcdefghijklmnopqrstuuXcjcm5avyCiJoD2uS24xa2lb6fjMB3G\n";
constexpr const char* kAdminCredentials = "admin:open-sesame";
constexpr const char* kSharedKey = "hmac-key-that-stays-inside";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Reply {
  int Code = 0;
  std::string Head;
  std::string Body;
  std::string Err;

  nlohmann::json JSON() const {
    nlohmann::json j = nlohmann::json::parse(Body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
};

class AgentManagementTest : public AgentE2ETest {
 protected:
  void SetUp() override {
    AgentE2ETest::SetUp();
    console_ = FreePort();
  }

  std::filesystem::path UsersFile() const { return dir_ / "home" / ".config" / "quarn" / "brinmor" / "htpasswd"; }

  void WriteAdmin() const {
    std::filesystem::create_directories(UsersFile().parent_path());
    WriteFile(UsersFile(), kAdminLine);
    ::chmod(UsersFile().c_str(), 0600);
  }

  // The management section, a tcp tunnel to the target and a reverse-proxy tunnel whose
  // authentication holds a secret key.
  std::string AgentFile(int target_port) const {
    return "management:\n  listen-address: 127.0.0.1:" + std::to_string(console_) + "\n" + TunnelDefaults() +
           "traffic:\n  tunnels:\n" + TunnelItems({{.Name = "app", .TargetPort = target_port}}, 4) +
           "    - name: web\n      type: httpreverseproxy\n      tls-server:\n        local:\n          cert: " +
           cert_.Cert + "\n          key: " + cert_.Key +
           "\n      config:\n        target-url: http://127.0.0.1:9\n        authentication:\n          hmac:\n"
           "            shared-key: " + kSharedKey + "\n";
  }

  // curl -s -i on the console; `extra` comes before the URL.
  Reply Api(const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-s", "-i", "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(console_) + path);
    ProcessResult r = RunProcess("/usr/bin/curl", args, {}, seconds(15));
    Reply reply;
    reply.Err = r.Err;
    const size_t end = r.Out.find("\r\n\r\n");
    reply.Head = r.Out.substr(0, end);
    if (end != std::string::npos) reply.Body = r.Out.substr(end + 4);
    if (reply.Head.starts_with("HTTP/")) reply.Code = std::atoi(reply.Head.c_str() + reply.Head.find(' ') + 1);
    return reply;
  }
  Reply Authed(const std::string& path, std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"-u", kAdminCredentials});
    return Api(path, std::move(extra));
  }
  Reply PostJSON(const std::string& path, const std::string& body) const {
    return Authed(path, {"-X", "POST", "-H", "Content-Type: application/json", "--data", body});
  }

  // Asks until `want` holds of the answer or the deadline passes; the last answer.
  template <typename Ask, typename Want>
  static Reply Until(Ask ask, Want want, seconds limit) {
    const auto deadline = Clock::now() + limit;
    Reply last = ask();
    while (!want(last) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      last = ask();
    }
    return last;
  }

  static std::string IdOf(const nlohmann::json& list, const std::string& name) {
    if (!list.is_array()) return {};
    for (const nlohmann::json& t : list) {
      if (t["tunnel_config"].value("name", "") == name) return t["metadata"].value("id", "");
    }
    return {};
  }

  int console_ = 0;
};

TEST_F(AgentManagementTest, TunnelsAreListedCreatedStoppedAndStartedWithTheAdminsCredentials) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  WriteAdmin();
  auto server = StartServer();
  auto agent = StartAgent(AgentFile(target.Port()));

  Reply list = Until([&] { return Authed("/api/tunnels"); },
                     [](const Reply& r) { return r.Code == 200 && r.Body.find("\"state\":\"running\"") != std::string::npos; },
                     seconds(30));
  ASSERT_EQ(list.Code, 200) << list.Head << list.Err << agent->Log();
  const std::string app = IdOf(list.JSON(), "app");
  ASSERT_FALSE(app.empty()) << list.Body;
  ASSERT_FALSE(IdOf(list.JSON(), "web").empty()) << list.Body;
  // The reverse proxy's key is a secret of its type: the view keeps the key and hides its value.
  EXPECT_EQ(list.Body.find(kSharedKey), std::string::npos) << list.Body;
  EXPECT_NE(list.Body.find("\"shared-key\":\"******\""), std::string::npos) << list.Body;

  // Without credentials, or with wrong ones: 401 with the realm, for the views and the controls.
  for (const std::vector<std::string>& creds : {std::vector<std::string>{}, {"-u", "admin:wrong-password"}}) {
    Reply refused = Api("/api/tunnels", creds);
    EXPECT_EQ(refused.Code, 401) << refused.Head;
    EXPECT_NE(Lower(refused.Head).find("www-authenticate: basic realm="), std::string::npos) << refused.Head;
    EXPECT_EQ(refused.Body.find("app"), std::string::npos);
  }
  std::vector<std::string> stop_without = {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                           R"({"state":"stopped"})"};
  EXPECT_EQ(Api("/api/tunnel/" + app + "/state", stop_without).Code, 401);

  // The agent status needs no credentials.
  Reply status = Api("/api/agent-status");
  EXPECT_EQ(status.Code, 200) << status.Head;
  EXPECT_EQ(status.Body, "{\"configured\":true,\"local_auth_enabled\":true}\n");

  // The event stream: a ping first, then the state frames of the stop below.
  Child stream(dir_, "stream", "/usr/bin/curl",
               {"-s", "-N", "-u", kAdminCredentials, "http://127.0.0.1:" + std::to_string(console_) + "/api/events"});
  ASSERT_TRUE(stream.Started());
  const auto deadline = Clock::now() + seconds(10);
  while (stream.Out().find("\n\n") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stream.Out().starts_with("id: 1\nevent: ping\ndata: {\"interval_ms\":15000}\n\n")) << stream.Out();

  Reply stopped = PostJSON("/api/tunnel/" + app + "/state", R"({"state":"stopped"})");
  EXPECT_EQ(stopped.Code, 200) << stopped.Head << stopped.Body;
  Reply state = Until([&] { return Authed("/api/tunnel/" + app + "/state"); },
                      [](const Reply& r) { return r.JSON().value("state", "") == "stopped"; }, seconds(10));
  EXPECT_EQ(state.JSON().value("state", ""), "stopped") << state.Body;
  const auto frame_deadline = Clock::now() + seconds(10);
  auto has_stop_frame = [&] {
    const std::string out = stream.Out();
    const size_t frame = out.find("event: tunnel-state\ndata: ");
    return frame != std::string::npos && out.find(app, frame) != std::string::npos &&
           out.find("\"stopped\"", frame) != std::string::npos;
  };
  while (!has_stop_frame() && Clock::now() < frame_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(has_stop_frame()) << stream.Out();
  stream.Signal(SIGTERM);
  stream.WaitExit(seconds(5));

  Reply started = PostJSON("/api/tunnel/" + app + "/state", R"({"state":"running"})");
  EXPECT_EQ(started.Code, 200) << started.Head << started.Body;
  state = Until([&] { return Authed("/api/tunnel/" + app + "/state"); },
                [](const Reply& r) { return r.JSON().value("state", "") == "running"; }, seconds(30));
  EXPECT_EQ(state.JSON().value("state", ""), "running") << state.Body << agent->Log();

  // A created reverse tunnel is served by its server type and shows in the list.
  Reply created = PostJSON("/api/tunnels", R"({"type":"reverse","server_type":"echo","name":"made","endpoint":")" +
                                               Endpoint() + R"("})");
  ASSERT_EQ(created.Code, 201) << created.Head << created.Body << agent->Log();
  const std::string made = created.JSON().value("tunnel_id", "");
  ASSERT_FALSE(made.empty()) << created.Body;
  Reply after = Authed("/api/tunnels");
  EXPECT_EQ(IdOf(after.JSON(), "made"), made) << after.Body;

  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentManagementTest, WithoutAnAdminAccountTheGatedRoutesLookAbsent) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  auto agent = StartAgent("management:\n  listen-address: 127.0.0.1:" + std::to_string(console_) + "\n");
  Reply status = Until([&] { return Api("/api/agent-status"); }, [](const Reply& r) { return r.Code == 200; },
                       seconds(20));
  ASSERT_EQ(status.Code, 200) << status.Err << agent->Log();
  EXPECT_EQ(status.Body, "{\"configured\":false,\"local_auth_enabled\":true}\n");
  for (const char* path : {"/api/tunnels", "/api/events"}) {
    Reply absent = Api(path, {"-u", kAdminCredentials});
    EXPECT_EQ(absent.Code, 404) << path << "\n" << absent.Head;
  }
  EXPECT_EQ(Api("/health/live").Code, 200);
  EXPECT_FALSE(std::filesystem::exists(UsersFile())) << "nothing writes the users file by itself";
  StopCleanly(*agent);
}

// The first run on a real agent: the setup page makes the admin, whose credentials then open the
// API (401 without them); a replayed form is refused, and the wizard lists the identity step.
TEST_F(AgentManagementTest, TheFirstRunSetupPageCreatesTheAdminWhoseCredentialsOpenTheAPI) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  auto agent = StartAgent("management:\n  listen-address: 127.0.0.1:" + std::to_string(console_) + "\n");
  Reply status = Until([&] { return Api("/api/agent-status"); }, [](const Reply& r) { return r.Code == 200; },
                       seconds(20));
  ASSERT_EQ(status.Code, 200) << status.Err << agent->Log();
  EXPECT_EQ(Api("/api/tunnels").Code, 404);

  const std::string jar = (dir_ / "cookies").string();
  Reply page = Api("/setup", {"-c", jar});
  ASSERT_EQ(page.Code, 200) << page.Head;
  const std::string marker = "name=\"csrf_token\" value=\"";
  const size_t at = page.Body.find(marker);
  ASSERT_NE(at, std::string::npos) << page.Body;
  const std::string token = page.Body.substr(at + marker.size(), 32);
  const std::string password = "first-run-pass";
  std::vector<std::string> form = {"-b", jar, "--data-urlencode", "username=root", "--data-urlencode",
                                   "password=" + password, "--data-urlencode", "confirm=" + password,
                                   "--data-urlencode", "csrf_token=" + token};
  Reply created = Api("/setup", form);
  EXPECT_EQ(created.Code, 303) << created.Head << created.Body << agent->Log();
  EXPECT_NE(Lower(created.Head).find("location: /ui/"), std::string::npos) << created.Head;
  EXPECT_EQ(Api("/setup", form).Code, 409);

  Reply tunnels = Api("/api/tunnels", {"-u", "root:" + password});
  EXPECT_EQ(tunnels.Code, 200) << tunnels.Head;
  EXPECT_EQ(Api("/api/tunnels").Code, 401);
  EXPECT_EQ(Api("/api/tunnels", {"-u", "root:wrong-password"}).Code, 401);
  struct stat st{};
  ASSERT_EQ(::stat(UsersFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Reply steps = Api("/api/wizard/steps", {"-u", "root:" + password});
  EXPECT_EQ(steps.Code, 200) << steps.Head;
  nlohmann::json list = steps.JSON();
  ASSERT_TRUE(list.is_array() && list.size() == 1u) << steps.Body;
  EXPECT_EQ(list[0].value("id", ""), "identity");
  // The harness signs every agent in with a token file.
  EXPECT_EQ(list[0].value("status", ""), "complete");
  EXPECT_EQ(Api("/api/wizard/steps").Code, 401);

  StopCleanly(*agent);
  EXPECT_EQ(agent->Log().find(password), std::string::npos) << "the password reached the log";
}

}  // namespace
}  // namespace brinmor::e2e
