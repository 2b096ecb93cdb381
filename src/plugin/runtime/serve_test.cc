/*
 * Runs the echo plug-in as a real child process and checks what Serve shows to the outside: its
 * output, its exit status and its socket. The first two tests cover starts that must fail, using
 * SdkRunToEnd to collect everything until the exit. The last one plays the agent: it passes a
 * certificate in the environment, reads the handshake line, connects over mutual TLS and finally
 * stops the program with a signal.
 */
#include "plugin/runtime/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/framework/handshake.h"
#include "plugin/protocol/client.h"
#include "platform/base/event.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/process/process.h"

namespace brinmor::plugin::runtime {
namespace BRINMOR_UNITY_ID {

namespace fw = plugin::framework;
namespace process = platform::process;

constexpr const char* kSdkEchoPlugin = BRINMOR_ECHO_PLUGIN;

struct SdkRun {
  std::string Out;
  std::string Err;
  // Starts as an error, so a run that never got as far as Wait cannot pass for an exit.
  Result<process::ExitStatus> Status = Error("not run");
};

// Starts the plug-in with exactly the given variables and waits up to 10 seconds for it to end.
// The output callbacks share ownership of ran, so they stay valid however long the process object
// keeps them.
asio::awaitable<SdkRun> SdkRunToEnd(std::vector<std::string> env) {
  auto ran = std::make_shared<SdkRun>();
  process::Command cmd;
  cmd.Path = kSdkEchoPlugin;
  cmd.Args = {"echo"};
  cmd.Env = std::move(env);
  cmd.Stdout = [ran](std::string_view s) { ran->Out += s; };
  cmd.Stderr = [ran](std::string_view s) { ran->Err += s; };
  auto p = process::Start(co_await asio::this_coro::executor, cmd);
  if (!p) {
    ran->Status = p.error();
    co_return *ran;
  }
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  ran->Status = co_await (*p)->Wait(ctx);
  cancel();
  co_return *ran;
}

// Run by hand, a plug-in says what it is and ends with status 1, before it makes anything.
BRINMOR_CO_TEST(SdkServeTest, AProgramNotStartedByTheAgentSaysSoAndExits) {
  const std::string cookie = std::string(fw::kCookieKey) + "=";
  struct Case {
    std::string Name;
    std::vector<std::string> Env;
  };
  const Case cases[] = {
      {"no cookie", {}},
      {"another cookie", {cookie + "00000000-0000-0000-0000-000000000000"}},
      {"the cookie in upper case", {cookie + [] {
                                      std::string v(fw::kCookieValue);
                                      for (char& c : v) c = static_cast<char>(std::toupper(c));
                                      return v;
                                    }()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SdkRun ran = co_await SdkRunToEnd(c.Env);
    BRINMOR_CO_ASSERT_OK(ran.Status);
    EXPECT_EQ(ran.Status->String(), "exit status 1");
    // Standard output is where the agent looks for the handshake line, so the explanation must go
    // to standard error alone.
    EXPECT_EQ(ran.Out, "");
    EXPECT_EQ(ran.Err,
              "This program is a brinmor plug-in. The brinmor agent starts it when a tunnel of one of its "
              "types is used; it is not meant to be run by hand.\n");
  }
}

BRINMOR_CO_TEST(SdkServeTest, AStartWithoutAUsableAgentCertificateFails) {
  const std::string cookie = std::string(fw::kCookieKey) + "=" + std::string(fw::kCookieValue);
  struct Case {
    std::string Name;
    std::vector<std::string> Env;
    std::string Err;
  };
  // Serve checks the cookie, then the version, then the certificate. The first two cases set no
  // version, which is accepted, and so reach the certificate check; undecodable text gives the
  // same message as a missing certificate. The last case has no certificate either, yet reports
  // the version, 2 against 1, because that check comes first.
  const Case cases[] = {
      {"no certificate", {cookie}, "plugin: no valid agent certificate in the environment\n"},
      {"not base64", {cookie, std::string(fw::kClientCertKey) + "=***"},
       "plugin: no valid agent certificate in the environment\n"},
      {"another protocol version", {cookie, std::string(fw::kVersionKey) + "=2"},
       "plugin: the agent speaks handshake protocol version 2; this plug-in speaks 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SdkRun ran = co_await SdkRunToEnd(c.Env);
    BRINMOR_CO_ASSERT_OK(ran.Status);
    EXPECT_EQ(ran.Status->String(), "exit status 1");
    EXPECT_EQ(ran.Out, "");  // no handshake line
    EXPECT_EQ(ran.Err, c.Err);
  }
}

// The plug-in's server takes only the agent whose certificate it was given, and a client that
// does not trust the plug-in's own certificate gets no link either.
BRINMOR_CO_TEST(SdkServeTest, OnlyTheAgentWithTheGivenCertificateIsServed) {
  brinmor::testing::TempDir dir("sdk-serve");
  auto agent = fw::GenerateIdentity();
  auto stranger = fw::GenerateIdentity();
  BRINMOR_CO_ASSERT_OK(agent);
  BRINMOR_CO_ASSERT_OK(stranger);
  process::Command cmd;
  cmd.Path = kSdkEchoPlugin;
  cmd.Args = {"echo"};
  // The agent's certificate becomes the only root the plug-in accepts for clients. Naming the
  // socket directory makes the path predictable and leaves the directory for TempDir to remove.
  cmd.Env = {std::string(fw::kCookieKey) + "=" + std::string(fw::kCookieValue),
             std::string(fw::kClientCertKey) + "=" + fw::EncodeBase64(agent->CertificateDER),
             std::string(fw::kSocketDirKey) + "=" + dir.Path().string()};
  auto line = std::make_shared<std::string>();
  auto got_line = std::make_shared<Event>();
  cmd.Stdout = [line, got_line](std::string_view s) {
    *line += s;
    // Output may arrive in pieces, so the text is gathered and the event is set only once a whole
    // line is there.
    if (line->find('\n') != std::string::npos) got_line->Set();
  };
  auto p = process::Start(co_await asio::this_coro::executor, cmd);
  BRINMOR_CO_ASSERT_OK(p);
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  BRINMOR_CO_ASSERT_OK(co_await got_line->Wait(ctx));
  cancel();
  // The newline only ends the line; it is cut off before parsing.
  auto hs = fw::ParseHandshake(line->substr(0, line->find('\n')));
  BRINMOR_CO_ASSERT_OK(hs);
  EXPECT_EQ(hs->SocketPath, dir.File("plugin.sock"));
  // The plug-in's certificate is made afresh at each start, so a client can learn its root only
  // from the handshake.
  auto plugin_pem = fw::CertificateDERToPEM(hs->CertificateDER);
  BRINMOR_CO_ASSERT_OK(plugin_pem);

  struct Case {
    std::string Name;
    const fw::EphemeralIdentity* Client;
    std::string Root;
    bool Works;
  };
  // Each refusal changes one thing from the working case: the second swaps the client's identity,
  // so the plug-in turns it down; the third keeps the identity but swaps the trusted root, so the
  // client itself rejects the plug-in.
  const Case cases[] = {
      {"the agent", &*agent, *plugin_pem, true},
      {"another client certificate", &*stranger, *plugin_pem, false},
      {"a client that trusts another root", &*agent, stranger->CertificatePEM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = c.Root;
    tls.pem_private_key = c.Client->KeyPEM;
    tls.pem_cert_chain = c.Client->CertificatePEM;
    grpc::ChannelArguments args;
    // The target is a socket path, not a host name, so the name to check the certificate against
    // is given here.
    args.SetSslTargetNameOverride(std::string(fw::kServerName));
    auto channel = grpc::CreateCustomChannel("unix:" + hs->SocketPath, grpc::SslCredentials(tls), args);
    auto rpc = protocol::NewGRPCClient(channel);
    auto [call_ctx, call_cancel] = WithTimeout(Background(), 3 * Second);
    auto described = co_await rpc->Describe(call_ctx, protocol::DescribeRequest());
    call_cancel();
    EXPECT_EQ(described.has_value(), c.Works) << (described ? "" : described.error().Message());
    if (described) {
      EXPECT_EQ(described->name(), "echo-plugin");
      EXPECT_EQ(described->sdk_version(), kSDKVersion);
    }
  }
  BRINMOR_CO_ASSERT_OK((*p)->Signal(SIGTERM));
  // Serve gives calls in flight up to 2 seconds after the signal, so 10 seconds leaves ample room.
  auto [wait_ctx, wait_cancel] = WithTimeout(Background(), 10 * Second);
  auto status = co_await (*p)->Wait(wait_ctx);
  wait_cancel();
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_FALSE(std::filesystem::exists(hs->SocketPath));  // the plug-in removes its socket
}

}  // namespace
}  // namespace brinmor::plugin::runtime
