/*
 * Runs the real echo plug-in through NewClient and checks what can be seen from outside: the
 * result of Start, the RPCs over the link, the socket directory and the captured log. A mode
 * passed in the environment makes the plug-in misbehave in a chosen way. A process ends some time
 * after Kill, or by itself, and WaitEnded learns of it from the framework's own log line. Log
 * messages and error texts are therefore part of what is tested, and changing one in the launcher
 * can break tests here.
 */
#include "plugin/framework/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/framework/handshake.h"
#include "plugin/manifest/manifest.h"
#include "plugin/protocol/conn.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::plugin::framework {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
namespace net = platform::net;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The path comes from a macro that has to be defined, as a string, when these tests are compiled.
constexpr const char* kEchoPlugin = BRINMOR_ECHO_PLUGIN;

// Holds what the tests observe the launcher through: a temporary directory that serves as the base
// of the socket directories, and a writer that captures the log. GoogleTest makes a new fixture
// for each test, but cases within one test share both, so they clear the writer in between where
// it matters.
class LauncherTest : public brinmor::testing::CoFixture {
 protected:
  LauncherTest() : writer_(std::make_shared<log::testing::CaptureWriter>()) {}

  // Settings for the echo plug-in in `mode`, with the right digest.
  LaunchSettings EchoSettings(std::string mode) {
    LaunchSettings s;
    s.ExecutablePath = kEchoPlugin;
    // Computed from the file itself, so a rebuilt plug-in needs no change here. If it fails, the
    // digest stays empty and Start refuses to run the file.
    auto sum = manifest::FileSHA256(kEchoPlugin);
    EXPECT_TRUE(sum.has_value());
    if (sum) s.SHA256 = *sum;
    // The environment list is the way to reach the plug-in, since it does not inherit the agent's
    // variables. Without a mode the variable is not set at all.
    if (!mode.empty()) s.Env.push_back("BRINMOR_TEST_PLUGIN_MODE=" + mode);
    // This base may be at most 81 bytes long: MakeSocketDir counts 14 more for "/plugin-XXXXXX"
    // and 12 for "/plugin.sock", and the sum must not pass 107.
    s.SocketDir = dir_.Path().string();
    s.Logger = FrameworkLogger(log::Logger(writer_));
    return s;
  }

  // Waits until the framework has reaped the process.
  asio::awaitable<void> WaitEnded() {
    // The background context has no deadline, so this one keeps a process that never ends from
    // hanging the test.
    auto [ctx, cancel] = WithTimeout(Background(), 15 * Second);
    // WatchExit logs this message first, then removes the socket directory and sets Exited,
    // without suspending in between. Checks of either after this wait rely on being resumed once
    // those steps are done.
    Status st = co_await writer_->WaitFor(ctx, "plugin process ended");
    cancel();
    EXPECT_TRUE(st.has_value()) << "the plug-in process did not end";
  }

  // Plain files are left out, so the scripts and marker files that tests put into the same
  // directory do not count as socket directories.
  std::vector<std::string> Subdirs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      if (e.is_directory()) out.push_back(e.path().string());
    }
    return out;
  }

  // Everything the connection delivers until its end.
  static asio::awaitable<std::string> ReadAll(std::shared_ptr<protocol::Conn> conn) {
    // Data may arrive in pieces of any size, so they are joined until a read fails. A failure
    // other than the end of the stream is recorded, and what came before it is still returned for
    // the caller to compare.
    std::string out;
    std::vector<uint8_t> buf(4096);
    while (true) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(net::ErrEOF)) << n.error().Message();
        co_return out;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  brinmor::testing::TempDir dir_{"plugin-launch"};
  std::shared_ptr<log::testing::CaptureWriter> writer_;
};

// A start, the description, one echoed connection with half-close, and the kill.
BRINMOR_CO_TEST_F(LauncherTest, StartsDescribesEchoesAndKills) {
  PluginClientPtr client = NewClient(EchoSettings(""));
  EXPECT_EQ(client->Dispense(), nullptr);
  BRINMOR_CO_ASSERT_OK(co_await client->Start(Background()));
  EXPECT_FALSE(client->Exited());
  protocol::TunnelPluginClientPtr rpc = client->Dispense();
  BRINMOR_CO_ASSERT(rpc != nullptr);

  auto described = co_await rpc->Describe(Background(), protocol::DescribeRequest());
  BRINMOR_CO_ASSERT_OK(described);
  EXPECT_EQ(described->name(), "echo-plugin");
  EXPECT_EQ(described->version(), "1.0.0");
  EXPECT_THAT(std::vector<std::string>(described->tunnel_types().begin(), described->tunnel_types().end()),
              UnorderedElementsAre("plugin-echo", "plugin-echo2"));

  // The socket lives in a fresh 0700 directory below the given one.
  std::vector<std::string> subdirs = Subdirs();
  // Fatal, as the checks below index the first entry.
  BRINMOR_CO_ASSERT(subdirs.size() == 1u);
  struct stat st {};
  BRINMOR_CO_ASSERT(::stat(subdirs[0].c_str(), &st) == 0);
  // st_mode also holds the file type: a directory made by mkdtemp has 040700, and the mask leaves
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(subdirs[0] + "/plugin.sock"));

  protocol::CreateInstanceRequest create;
  create.set_tunnel_type("plugin-echo2");
  create.set_tunnel_id("t1");
  create.set_reverse_config_json(R"({"name":"web","type":"plugin-echo2"})");
  create.set_metadata_json("{}");
  auto created = co_await rpc->CreateInstance(Background(), create);
  BRINMOR_CO_ASSERT_OK(created);
  EXPECT_TRUE(created->has_extension());

  // The same request is used for the later dials too, with just its target changed, so they all go
  // to this instance.
  protocol::ConnOpen open;
  open.set_instance_id(created->instance_id());
  open.set_target(quarn::brinmor::plugin::v1::CONN_TARGET_TRAFFIC);
  auto conn = co_await protocol::Dial(Background(), *rpc, open);
  BRINMOR_CO_ASSERT_OK(conn);
  BRINMOR_CO_ASSERT_OK(co_await (*conn)->Write(net::AsBytes("hello, echo")));
  // Ends our direction alone. The echo can still come back, and ReadAll then sees the end of the
  // stream.
  BRINMOR_CO_ASSERT_OK(co_await (*conn)->CloseWrite());
  EXPECT_EQ(co_await ReadAll(*conn), "hello, echo");
  (*conn)->Close();

  // The extension: HTTP over a stream of its own.
  open.set_target(quarn::brinmor::plugin::v1::CONN_TARGET_EXTENSION);
  auto ext = co_await protocol::Dial(Background(), *rpc, open);
  BRINMOR_CO_ASSERT_OK(ext);
  // The request is written as raw bytes, as no HTTP client sits on this side. "Connection: close"
  // has the server end the stream after its answer, and ReadAll returns at that end.
  BRINMOR_CO_ASSERT_OK(co_await (*ext)->Write(net::AsBytes(
      "GET /api/echo?a=1&b=two HTTP/1.1\r\nHost: plugin\r\nX-Brinmor-Principal: alice\r\nConnection: close\r\n\r\n")));
  std::string answer = co_await ReadAll(*ext);
  (*ext)->Close();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // Compared as text, so the order of the keys matters, and the headers are expected in the order
  // they were sent.
  EXPECT_THAT(answer, HasSubstr(R"({"method":"GET","path":"/api/echo","query":"a=1&b=two","headers":{"Host":["plugin"],)"
                                R"("X-Brinmor-Principal":["alice"],"Connection":["close"]}})"));
  // The first stream ended with its answer, so the second request needs a new one.
  ext = co_await protocol::Dial(Background(), *rpc, open);
  BRINMOR_CO_ASSERT_OK(ext);
  BRINMOR_CO_ASSERT_OK(co_await (*ext)->Write(
      net::AsBytes("GET /ui/element.js HTTP/1.1\r\nHost: plugin\r\nConnection: close\r\n\r\n")));
  answer = co_await ReadAll(*ext);
  (*ext)->Close();
  EXPECT_THAT(answer, HasSubstr("Content-Type: text/javascript"));
  EXPECT_THAT(answer, HasSubstr("export const tagName = \"echo-plugin-panel\";"));

  protocol::ExtensionStatusRequest status_req;
  status_req.set_instance_id(created->instance_id());
  auto status = co_await rpc->ExtensionStatus(Background(), status_req);
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_EQ(status->status_json(), "");
  EXPECT_EQ(status->error(), "");
  protocol::CloseInstanceRequest close_req;
  close_req.set_instance_id(created->instance_id());
  BRINMOR_CO_ASSERT_OK(co_await rpc->CloseInstance(Background(), close_req));
  // A closed instance serves nothing more.
  open.set_target(quarn::brinmor::plugin::v1::CONN_TARGET_TRAFFIC);
  auto late = co_await protocol::Dial(Background(), *rpc, open);
  // The refusal may come from the dial or from the first read; both are accepted, as long as no
  // byte is delivered.
  if (late) {
    std::vector<uint8_t> one(1);
    auto n = co_await (*late)->Read(one);
    EXPECT_FALSE(n.has_value());
    (*late)->Close();
  }

  // Kill just sends the signal. Exited turns true when the watcher has reaped the process, hence
  // the wait.
  client->Kill();
  co_await WaitEnded();
  EXPECT_TRUE(client->Exited());
  auto ended = writer_->WithMessage("plugin process ended");
  // Exactly one line: the end is logged once, and the index below needs it.
  BRINMOR_CO_ASSERT(ended.size() == 1u);
  EXPECT_EQ(ended[0]["status"], "signal: killed");
  EXPECT_TRUE(Subdirs().empty());  // the socket directory goes with the process
  client->Kill();  // again: nothing happens
}

// The echo plug-in's misbehaviours, as the tests of its users see them.
BRINMOR_CO_TEST_F(LauncherTest, TheEchoPluginMisbehavesAsAsked) {
  {
    SCOPED_TRACE("wrong-describe");
    PluginClientPtr client = NewClient(EchoSettings("wrong-describe"));
    BRINMOR_CO_ASSERT_OK(co_await client->Start(Background()));
    auto described = co_await client->Dispense()->Describe(Background(), protocol::DescribeRequest());
    BRINMOR_CO_ASSERT_OK(described);
    EXPECT_EQ(described->version(), "9.9.9");
    client->Kill();
    // Waited for here, or this process's end could be logged after the next block's Clear and be
    // taken for that of the next process.
    co_await WaitEnded();
  }
  {
    SCOPED_TRACE("crash-create");
    // Without this the first "plugin process ended" line would still be the previous block's, with
    // the status "signal: killed".
    writer_->Clear();
    PluginClientPtr client = NewClient(EchoSettings("crash-create"));
    BRINMOR_CO_ASSERT_OK(co_await client->Start(Background()));
    protocol::CreateInstanceRequest create;
    create.set_tunnel_type("plugin-echo");
    create.set_reverse_config_json(R"({"name":"web","type":"plugin-echo"})");
    auto created = co_await client->Dispense()->CreateInstance(Background(), create);
    BRINMOR_CO_ASSERT(!created.has_value());
    const int code = protocol::RPCCode(created.error());
    // The process dies during the call, and either of these codes is accepted for that.
    EXPECT_TRUE(code == 1 || code == 14) << created.error().Message();
    co_await WaitEnded();
    EXPECT_TRUE(client->Exited());
    // Status 3 shows that the process exited by itself; one ended by Kill reports a signal.
    EXPECT_EQ(writer_->WithMessage("plugin process ended")[0]["status"], "exit status 3");
  }
  {
    SCOPED_TRACE("exit-on");
    writer_->Clear();
    const std::string exit_now = dir_.File("exit-now");
    PluginClientPtr client = NewClient(EchoSettings("exit-on=" + exit_now));
    BRINMOR_CO_ASSERT_OK(co_await client->Start(Background()));
    EXPECT_FALSE(client->Exited());
    // The temporary stream is destroyed at the end of the statement, which closes the file. Its
    // appearance is the plug-in's cue to exit.
    std::ofstream(exit_now) << "now";
    co_await WaitEnded();
    EXPECT_TRUE(client->Exited());
    EXPECT_EQ(writer_->WithMessage("plugin process ended")[0]["status"], "exit status 0");
  }
}

// A file whose digest is not the one given never runs.
BRINMOR_CO_TEST_F(LauncherTest, AWrongDigestIsRefusedWithoutRunning) {
  const std::string marker = dir_.File("ran");
  // Executable, so that file permissions cannot be what keeps it from running. If it ran, it would
  // leave the marker behind.
  const std::string script = dir_.Write("script", "#!/bin/sh\ntouch '" + marker + "'\n", 0700);
  const std::string changed = dir_.File("echo-changed");
  std::filesystem::copy_file(kEchoPlugin, changed);
  std::ofstream(changed, std::ios::app) << "x";
  struct Case {
    std::string Name;
    std::string Path;
    // A "-" clears the digest.
    std::string Digest;  // empty: the echo plug-in's own
  };
  const Case cases[] = {
      {"a script under another digest", script, std::string(64, '0')},
      {"the plug-in with one byte more", changed, ""},
      {"no digest at all", kEchoPlugin, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    writer_->Clear();
    // Start from the digest of the unchanged plug-in, which is what the altered copy is then held
    // against.
    LaunchSettings s = EchoSettings("");
    s.ExecutablePath = c.Path;
    if (c.Digest == "-") {
      s.SHA256.clear();
    } else if (!c.Digest.empty()) {
      s.SHA256 = c.Digest;
    }
    const std::string want = s.SHA256;
    PluginClientPtr client = NewClient(s);
    Status st = co_await client->Start(Background());
    BRINMOR_CO_ASSERT(!st.has_value());
    if (c.Digest == "-") {
      // An empty digest is refused before the file is hashed, so this message names no checksum.
      EXPECT_EQ(st.error().Message(), "plugin executable " + c.Path + ": no checksum to verify it against");
    } else {
      auto have = manifest::FileSHA256(c.Path);
      BRINMOR_CO_ASSERT_OK(have);
      EXPECT_EQ(st.error().Message(), "plugin executable " + c.Path + ": checksums differ: the file has sha256 " +
                                          *have + ", expected " + want);
    }
    // Start logs this line right after launching the process, so its absence means that the
    // refusal came earlier.
    EXPECT_TRUE(writer_->WithMessage("plugin process started").empty());
    // No process ever existed here: the failed Start calls Kill, and a client that was started and
    // killed without a process counts as exited.
    EXPECT_TRUE(client->Exited());
    EXPECT_EQ(client->Dispense(), nullptr);
    // The digest is checked before the socket directory is made, so there is nothing to clean up.
    EXPECT_TRUE(Subdirs().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The digest is taken in any letter case.
BRINMOR_CO_TEST_F(LauncherTest, TheDigestMayBeUpperCase) {
  LaunchSettings s = EchoSettings("");
  // The launcher computes its own digest in lowercase and lowers the expected one before
  // comparing: "AB12" is matched as "ab12".
  std::transform(s.SHA256.begin(), s.SHA256.end(), s.SHA256.begin(), ::toupper);
  PluginClientPtr client = NewClient(s);
  BRINMOR_CO_ASSERT_OK(co_await client->Start(Background()));
  client->Kill();
  co_await WaitEnded();
}

BRINMOR_CO_TEST_F(LauncherTest, APluginWithoutHandshakeIsKilledAtTheStartTimeout) {
  LaunchSettings s = EchoSettings("no-handshake");
  // Replaces the default of ten seconds, to keep the test short. The limit covers the whole start,
  // and the error text below prints it.
  s.StartTimeout = 300 * Millisecond;
  PluginClientPtr client = NewClient(s);
  Status st = co_await client->Start(Background());
  BRINMOR_CO_ASSERT(!st.has_value());
  EXPECT_EQ(st.error().Message(), "plugin did not start within 300ms: no handshake line");
  // The test never calls Kill: the failed Start does, which is why the process ends with a signal.
  co_await WaitEnded();
  EXPECT_TRUE(client->Exited());
  auto ended = writer_->WithMessage("plugin process ended");
  BRINMOR_CO_ASSERT(ended.size() == 1u);
  EXPECT_EQ(ended[0]["status"], "signal: killed");
}

BRINMOR_CO_TEST_F(LauncherTest, AFailedStartReportsTheExitAndLogsStandardError) {
  PluginClientPtr client = NewClient(EchoSettings("fail-start"));
  Status st = co_await client->Start(Background());
  BRINMOR_CO_ASSERT(!st.has_value());
  // The end of the process also wakes the wait for the handshake, so Start reports the exit at
  // once and does not sit out its timeout.
  EXPECT_EQ(st.error().Message(), "plugin exited before its handshake: exit status 1");
  // No wait is needed: WatchExit sets Exited before it wakes Start.
  EXPECT_TRUE(client->Exited());
  // A line of the plug-in's output becomes the log message itself, and the stream it came from is
  // a field beside it.
  auto lines = writer_->WithMessage("echo plugin: failing to start, as asked");
  BRINMOR_CO_ASSERT(lines.size() == 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["stream"], "stderr");
}

BRINMOR_CO_TEST_F(LauncherTest, ThePluginSeesOnlyTheAllowedEnvironment) {
  ::setenv("BRINMOR_LAUNCHER_TEST_SECRET", "agent-only", 1);
  // In this mode the plug-in returns its environment, one "NAME=value" entry per capability, in
  // its answer to Describe.
  LaunchSettings s = EchoSettings("report-env");
  s.Env.push_back("ALLOWED=yes");
  // The framework's own variables cannot be replaced through the list.
  s.Env.push_back(std::string(kCookieKey) + "=not-the-cookie");
  s.Env.push_back(std::string(kSocketDirKey) + "=/elsewhere");
  PluginClientPtr client = NewClient(s);
  // The result is checked after the variable is removed again, so a failed start does not leave it
  // set for later tests.
  Status started = co_await client->Start(Background());
  ::unsetenv("BRINMOR_LAUNCHER_TEST_SECRET");
  BRINMOR_CO_ASSERT_OK(started);
  auto described = co_await client->Dispense()->Describe(Background(), protocol::DescribeRequest());
  BRINMOR_CO_ASSERT_OK(described);
  std::map<std::string, std::string> env;
  for (const std::string& entry : described->capabilities()) {
    // Split at the first "=", because values may hold more of them: base64 padding does, as in
    // "NAME=Zg==", whose value is "Zg==".
    size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  // The six names must match exactly, so a variable inherited from the agent, like the one set
  // above, would fail the test.
  EXPECT_THAT(names, UnorderedElementsAre("BRINMOR_TEST_PLUGIN_MODE", "ALLOWED", std::string(kCookieKey),
                                          std::string(kVersionKey), std::string(kClientCertKey),
                                          std::string(kSocketDirKey)));
  EXPECT_EQ(env["ALLOWED"], "yes");
  EXPECT_EQ(env[std::string(kCookieKey)], kCookieValue);
  EXPECT_EQ(env[std::string(kVersionKey)], "1");
  // The directory made by MakeSocketDir, and not the "/elsewhere" that ChildEnv dropped from the
  // list.
  EXPECT_THAT(env[std::string(kSocketDirKey)], ::testing::StartsWith(dir_.Path().string() + "/plugin-"));
  // Only a certificate reaches the plug-in, never a key.
  auto der = DecodeBase64(env[std::string(kClientCertKey)]);
  BRINMOR_CO_ASSERT_OK(der);
  EXPECT_TRUE(CertificateDERToPEM(*der).has_value());
  for (const auto& [name, value] : env) EXPECT_THAT(value, ::testing::Not(HasSubstr("PRIVATE KEY")));
  client->Kill();
  co_await WaitEnded();
}

}  // namespace
}  // namespace brinmor::plugin::framework
