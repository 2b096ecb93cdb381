/*
 * Runs DNS servers on loopback ports and questions them with kdig and curl, then checks the
 * challenge handler and the rendered server text without a socket. The server tests start an
 * instance, either through an embedded server whose start hook is wrapped or straight from
 * hand-written server text, and ask for port 0, so the port is known only once Addresses() can be
 * read. A tool's two output streams come back as one string, which is searched for flags, status
 * and records. Tests that register an instance key themselves stop the instance before they remove
 * the key.
 */
#include "servers/dns/embedded.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "common/tlsconfig/self_signed.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/jose/base64url.h"
#include "platform/net/listen.h"
#include "platform/process/process.h"
#include "servers/dns/message.h"
#include "servers/dns/private_folder.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

// A tool the test drives; missing, the test is skipped (and fails when CI is set).
bool DnsHaveTool(const char* path) {
  if (::access(path, X_OK) == 0) return true;
  // ADD_FAILURE records the failure without leaving the function, so the caller still gets false
  // and ends its test before it runs the tool. The value of CI does not matter, just that it is
  // set.
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << path << " is missing (CI is set, so this fails)";
  return false;
}

// Ok is false when the tool did not start, when the wait failed and when the exit was not a
// success. Out then holds the start error's message or whatever the tool had printed.
struct DnsToolRun {
  bool Ok = false;
  std::string Out;
};

// Takes the arguments by value because the coroutine frame must own them while it is suspended.
// The list must not be empty: its first entry is also the path to run.
asio::awaitable<DnsToolRun> DnsRunTool(std::vector<std::string> args) {
  // Both callbacks share ownership, so the string is still there for a chunk that arrives while
  // they exist, even if this coroutine has ended.
  auto out = std::make_shared<std::string>();
  platform::process::Command cmd;
  cmd.Path = args[0];
  cmd.Args = args;
  cmd.Stdout = [out](std::string_view chunk) { out->append(chunk); };
  cmd.Stderr = [out](std::string_view chunk) { out->append(chunk); };
  auto started = platform::process::Start(co_await asio::this_coro::executor, cmd);
  if (!started) co_return DnsToolRun{false, started.error().Message()};
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
  auto status = co_await (*started)->Wait(ctx);
  cancel();
  // The wait's own failure is tested first, so Success() is asked only of a real exit status.
  co_return DnsToolRun{status && status->Success(), *out};
}

// A certificate and key for the listener, made in the folder.
std::pair<std::string, std::string> DnsMakeCertificate(const std::filesystem::path& dir) {
  common::tlsconfig::SelfSignedConfig config;
  config.Subject.CommonName = "dns.test";
  config.SAN.IPAddresses = {"127.0.0.1"};
  config.Duration = "1h";
  config.Bits = 2048;
  std::string cert = (dir / "dns.crt").string(), key = (dir / "dns.key").string();
  auto made = common::tlsconfig::CreateAndSaveSelfSignedKeyPair(cert, key, config);
  // Not fatal: the paths are returned even when the pair could not be made, and the test goes on
  // to its server start.
  EXPECT_TRUE(made) << made.error().Message();
  return {cert, key};
}

std::string DnsPortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

class DnsEmbeddedFixture : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// The hook records where the started instance listens.
asio::awaitable<Result<std::unique_ptr<Instance>>> DnsRecordingHook(StartHook inner, std::shared_ptr<std::vector<std::string>> seen,
                                                                    std::string text) {
  Result<std::unique_ptr<Instance>> got = co_await inner(std::move(text));
  // Recorded before the instance is handed on, since the caller owns it afterwards. A failed start
  // leaves the list as it was and its error passes through.
  if (got) *seen = (*got)->Addresses();
  co_return got;
}

BRINMOR_CO_TEST_F(DnsEmbeddedFixture, AnswersOverTLSAndEndsTheChainWithNoData) {
  if (!DnsHaveTool("/usr/bin/kdig")) co_return;
  auto [cert, key] = DnsMakeCertificate(dir_.Path());
  auto config = std::make_shared<TemplateConfig>();
  config->ListenProtocol = "tls";
  config->EnableTLS = true;
  config->CertificatePath = cert;
  config->CertificateKeyPath = key;
  config->ListenInterface = "127.0.0.1";
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the recorded address
  // tells which one it was.
  config->ListenPort = 0;
  config->BaseDomain = "example.test";
  auto store = NewChallengeStore();
  auto server = NewEmbeddedServer(nullptr, "example.test", "", config, store, {});
  auto seen = std::make_shared<std::vector<std::string>>();
  // bind_front stores its own copy of the present hook, so the wrapper calls the old one and not
  // itself once Hook is replaced.
  server->Hook = std::bind_front(&DnsRecordingHook, server->Hook, seen);
  auto [ctx, cancel] = WithCancel(Background());
  BRINMOR_CO_ASSERT_OK(co_await server->Start(ctx));
  // StartInstance adds one address for each pair of key and bind address, here one of each. The
  // check also guards the index used for the port below.
  BRINMOR_CO_ASSERT(seen->size() == 1u);
  EXPECT_TRUE(InstanceRegistered(config->InstanceKey));
  const std::string port = DnsPortOf((*seen)[0]);

  // With +tls alone kdig encrypts but does not verify the certificate, so a self-signed one is
  // enough here.
  std::vector<std::string> txt_args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+tls", "_quarn-test.example.test", "TXT"};
  DnsToolRun txt = co_await DnsRunTool(txt_args);
  EXPECT_TRUE(txt.Ok) << txt.Out;
  // kdig lists the flags in a fixed order, so this one string shows both a response (qr) and an
  // authoritative one (aa).
  EXPECT_NE(txt.Out.find("Flags: qr aa"), std::string::npos) << txt.Out;
  EXPECT_NE(txt.Out.find("status: NOERROR"), std::string::npos) << txt.Out;
  EXPECT_NE(txt.Out.find("_quarn-test.example.test.\t60\tIN\tTXT\t\"quarn-test\""), std::string::npos) << txt.Out;

  // The template rule is for TXT and the store is still empty, so this CAA query falls through to
  // nodata, which ends the chain with NOERROR and no records.
  std::vector<std::string> caa_args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+tls", "www.example.test", "CAA"};
  DnsToolRun caa = co_await DnsRunTool(caa_args);
  EXPECT_NE(caa.Out.find("Flags: qr aa"), std::string::npos) << caa.Out;
  EXPECT_NE(caa.Out.find("status: NOERROR"), std::string::npos) << caa.Out;
  EXPECT_NE(caa.Out.find("ANSWER: 0"), std::string::npos) << caa.Out;

  // A challenge presented through the provider is answered with TTL 5 and the query's case,
  // and is gone after the clean-up.
  auto provider = store->NewChallengeProvider(1 * Second);
  BRINMOR_CO_ASSERT_OK(co_await provider->Present(Background(), "example.test", "tok", "token.thumbprint"));
  std::vector<std::string> acme_args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+tls", "_ACME-Challenge.example.test", "TXT"};
  DnsToolRun acme = co_await DnsRunTool(acme_args);
  // kdig sends names in lower case; the case kept in the answer is checked without it below.
  EXPECT_NE(acme.Out.find("_acme-challenge.example.test.\t5\tIN\tTXT\t\"61rBZ_4knHblO0MNoxFsXZ_eTFUHum0B6IVRbhvUn5I\""),
            std::string::npos)
      << acme.Out;
  EXPECT_NE(acme.Out.find("Flags: qr aa"), std::string::npos) << acme.Out;
  // Takes the same domain, token and key string as Present, so that it is this challenge's value
  // that goes; the query after it must then find nothing.
  BRINMOR_CO_ASSERT_OK(co_await provider->CleanUp(Background(), "example.test", "tok", "token.thumbprint"));
  std::vector<std::string> gone_args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+tls", "_acme-challenge.example.test", "TXT"};
  DnsToolRun gone = co_await DnsRunTool(gone_args);
  EXPECT_NE(gone.Out.find("ANSWER: 0"), std::string::npos) << gone.Out;

  // A second server on the same port does not start, and its key is gone.
  auto second_config = std::make_shared<TemplateConfig>(*config);
  // Changes the copy, not the first server's settings. That server is still running and holds the
  // port, which is what makes the second start fail.
  second_config->ListenPort = static_cast<uint16_t>(std::stoi(port));
  auto second = NewEmbeddedServer(nullptr, "example.test", "", second_config, store, {});
  Status refused = co_await second->Start(ctx);
  BRINMOR_CO_ASSERT(!refused);
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the prefix is the cause of the failure and is left open.
  EXPECT_EQ(refused.error().Message().rfind("starting coredns on tls port " + port + ": ", 0), 0u)
      << refused.error().Message();
  EXPECT_FALSE(InstanceRegistered(second_config->InstanceKey));
  // The second configuration was copied with the first one's key in it, so the two differ only if
  // the second server was given a key of its own.
  EXPECT_NE(second_config->InstanceKey, config->InstanceKey);
  cancel();
}

BRINMOR_CO_TEST_F(DnsEmbeddedFixture, PlainAndHTTPSTransportsServeTheSameChain) {
  if (!DnsHaveTool("/usr/bin/kdig") || !DnsHaveTool("/usr/bin/curl")) co_return;
  auto registered = NewEmbeddedServer(nullptr, "example.test", "", std::make_shared<TemplateConfig>(), nullptr, {});
  auto [key, remove] = RegisterInstance(std::make_shared<InstancePlugins>());
  std::string text = "dns://.:0 https://.:0 {\n bind 127.0.0.1\n tunneldns " + key +
                     "\n template IN TXT _quarn-test.example.test {\n  answer \"{{ .Name }} 60 IN TXT \\\"quarn-test\\\"\"\n }\n nodata\n}\n";
  InstanceOptions options;
  auto instance = co_await StartInstance(text, EmbeddedRegistry(), options);
  BRINMOR_CO_ASSERT(instance.has_value());
  std::vector<std::string> addresses = (*instance)->Addresses();
  BRINMOR_CO_ASSERT(addresses.size() == 2u);
  const std::string dns_port = DnsPortOf(addresses[0]), http_port = DnsPortOf(addresses[1]);
  // One port serves both runs, because BindUDP takes the port that the TCP listener was given.
  const std::vector<std::string> transports = {"+notcp", "+tcp"};
  for (const std::string& transport : transports) {
    SCOPED_TRACE(transport);
    std::vector<std::string> got_args = {"/usr/bin/kdig", "@127.0.0.1", "-p", dns_port, transport, "_quarn-test.example.test", "TXT"};
  DnsToolRun got = co_await DnsRunTool(got_args);
    EXPECT_NE(got.Out.find("\t60\tIN\tTXT\t\"quarn-test\""), std::string::npos) << got.Out;
  }
  std::vector<uint8_t> query = *Message::Query("_quarn-test.example.test.", kTypeTXT, 0)->Wire();
  const std::string query_file = (dir_.Path() / "q.bin").string(), answer_file = (dir_.Path() / "a.bin").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(query_file, std::ios::binary).write(reinterpret_cast<const char*>(query.data()), query.size());
  const std::string url = "http://127.0.0.1:" + http_port + "/dns-query";
  const std::string get_url = url + "?dns=" + platform::jose::Base64URLEncode(std::string(query.begin(), query.end()));
  // The same query goes once as GET and once as POST. With -f curl exits with an error on an HTTP
  // error status, and --data-binary sends the file's bytes unchanged. Both lists end with the URL,
  // which serves as the trace label.
  const std::vector<std::vector<std::string>> requests = {
      {"/usr/bin/curl", "-sf", "-o", answer_file, get_url},
      {"/usr/bin/curl", "-sf", "-o", answer_file, "-H", "Content-Type: application/dns-message", "--data-binary",
       "@" + query_file, url},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.back());
    // Without this the second request could pass on the bytes the first one left. Removing a file
    // that does not exist is no error, so the first round is fine too.
    std::filesystem::remove(answer_file);
    DnsToolRun got = co_await DnsRunTool(request);
    EXPECT_TRUE(got.Ok) << got.Out;
    std::ifstream in(answer_file, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::vector<uint8_t> wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto answer = Message::Parse(wire);
    BRINMOR_CO_ASSERT(answer.has_value());
    EXPECT_TRUE(answer->Authoritative());
    EXPECT_EQ(answer->AnswerTexts(), std::vector<std::string>{"_quarn-test.example.test.\t60\tIN\tTXT\t\"quarn-test\""});
  }
  // Wrong content type and a missing parameter are HTTP errors, not DNS answers.
  std::vector<std::string> bad_type_args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                             "Content-Type: text/plain", "--data-binary", "@" + query_file, url};
  // The body goes to /dev/null and -s silences the progress meter, which would otherwise join the
  // output through stderr, so Out is exactly the status code.
  DnsToolRun bad_type = co_await DnsRunTool(bad_type_args);
  EXPECT_EQ(bad_type.Out, "415");
  std::vector<std::string> no_param_args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url};
  DnsToolRun no_param = co_await DnsRunTool(no_param_args);
  EXPECT_EQ(no_param.Out, "400");
  (void)co_await (*instance)->Stop();
  // Comes after Stop, so the key stays registered while the instance's tasks may still run.
  remove();
}

// A UDP answer larger than the client can take is cut to its question with TC set; the client's
// EDNS buffer size, when larger than 512 bytes, is what it can take.
BRINMOR_CO_TEST_F(DnsEmbeddedFixture, UDPAnswersFitTheClientsBuffer) {
  if (!DnsHaveTool("/usr/bin/kdig")) co_return;
  auto registered = NewEmbeddedServer(nullptr, "example.test", "", std::make_shared<TemplateConfig>(), nullptr, {});
  auto [key, remove] = RegisterInstance(std::make_shared<InstancePlugins>());
  // Three pieces of 200 bytes, each with its length byte, make 603 bytes of TXT data: too much for
  // 512 and well within 4096. Each stays under 255, so none is split.
  const std::string piece(200, 'v');
  std::string text = "dns://.:0 {\n bind 127.0.0.1\n tunneldns " + key +
                     "\n template IN TXT big.example.test {\n  answer \"{{ .Name }} 60 IN TXT";
  // Puts \" around each piece in the server text; the parser turns that into a plain quote inside
  // the answer template.
  for (int i = 0; i < 3; ++i) text += " \\\"" + piece + "\\\"";
  text += "\"\n }\n nodata\n}\n";
  InstanceOptions options;
  auto instance = co_await StartInstance(text, EmbeddedRegistry(), options);
  if (!instance) ADD_FAILURE() << instance.error().Message();
  BRINMOR_CO_ASSERT(instance.has_value());
  const std::string port = DnsPortOf((*instance)->Addresses()[0]);
  struct Case {
    const char* Name;
    std::string Buffer;  // kdig's EDNS option
    bool Truncated;
  };
  // FitUDP raises its limit only for a size above 512, so the first two cases have the same limit.
  const Case cases[] = {{"no EDNS: 512 bytes", "+noedns", true},
                        {"EDNS 512", "+bufsize=512", true},
                        {"EDNS 4096", "+bufsize=4096", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // With +ignore kdig does not ask again over TCP when TC is set; the full TCP answer would hide
    // the truncation.
    std::vector<std::string> args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+notcp", "+ignore", c.Buffer,
                                     "big.example.test", "TXT"};
    DnsToolRun got = co_await DnsRunTool(args);
    // The flag is followed by a semicolon when it is the last one listed and by a space otherwise.
    EXPECT_EQ(got.Out.find(" tc;") != std::string::npos || got.Out.find(" tc ") != std::string::npos, c.Truncated)
        << got.Out;
    EXPECT_EQ(got.Out.find(piece) != std::string::npos, !c.Truncated) << got.Out;
  }
  (void)co_await (*instance)->Stop();
  remove();
}

// Calls the chain directly, with nodata behind the challenge handler. The names were stored in
// lower case without a final dot, yet the upper-case query must find them and get its own spelling
// back, with the values in the order they were added.
BRINMOR_CO_TEST(DnsACMEChallengeTest, AnswersStoredValuesInOrderWithTheQueryCase) {
  auto store = NewChallengeStore();
  store->Add("_acme-challenge.example.org", "first");
  store->Add("_acme-challenge.example.org", "second");
  HandlerPtr chain = NewACMEChallenge(NewNoData(), store);
  struct Case {
    const char* Name;
    uint16_t Type;
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"_ACME-CHALLENGE.example.org.", kTypeTXT,
       {"_ACME-CHALLENGE.example.org.\t5\tIN\tTXT\t\"first\"", "_ACME-CHALLENGE.example.org.\t5\tIN\tTXT\t\"second\""}},
      {"_acme-challenge.example.org.", kTypeAAAA, {}},  // passed on to nodata
      {"_acme-challenge.other.org.", kTypeTXT, {}},
  };
  const std::string udp = "udp", remote = "127.0.0.1:1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> wire = *Message::Query(c.Name, c.Type, 3)->Wire();
    std::vector<uint8_t> got = co_await AnswerQuery(Background(), chain, wire, udp, remote);
    auto reply = Message::Parse(got);
    BRINMOR_CO_ASSERT(reply.has_value());
    // Holds for the empty cases too: nodata answers them with NOERROR and the authoritative flag.
    EXPECT_EQ(reply->Rcode(), kRcodeNoError);
    EXPECT_TRUE(reply->Authoritative());
    EXPECT_EQ(reply->AnswerTexts(), c.Want);
  }
}

TEST(DnsRenderTest, TheTextFollowsTheSettings) {
  TemplateConfig c;
  c.ListenProtocol = "https";
  c.ListenPort = 8053;
  c.ListenInterface = "lo";
  c.BaseDomain = "example.test";
  c.InstanceKey = "coredns-9";
  auto plain = RenderServerText(c, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "https://.:8053 {\n  bind lo\n  acmechallenge\n  tunneldns coredns-9\n"
            "  template IN TXT _quarn-test.example.test {\n    answer \"{{ .Name }} 60 IN TXT \\\"quarn-test\\\"\"\n  }\n"
            "  nodata\n}\n");
  c.EnableLogging = true;
  c.EnableTLS = true;
  c.CertificatePath = "/c.crt";
  c.CertificateKeyPath = "/c.key";
  auto full = RenderServerText(c, false);
  ASSERT_TRUE(full);
  // One search string for three lines, so their order and adjacency are checked as well.
  EXPECT_NE(full->find("  log\n  debug\n  errors\n"), std::string::npos);
  EXPECT_NE(full->find("  tls \"/c.crt\" \"/c.key\"\n"), std::string::npos);
}

TEST(DnsRenderTest, TheCopyIsPrivate) {
  testing::TempDir dir;
  // Set before anything is rendered, so a lookup of the temporary directory finds this test's own
  // folder.
  setenv("TMPDIR", dir.Path().c_str(), 1);
  TemplateConfig c;
  c.BaseDomain = "example.test";
  auto text = RenderServerText(c, true);
  ASSERT_TRUE(text) << text.error().Message();
  struct stat folder {}, file {};
  ASSERT_EQ(stat(PrivateFolder()->c_str(), &folder), 0);
  // st_mode also carries the file type: a private directory reads 040700, and the mask leaves
  // 0700.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((*PrivateFolder() + "/dns-server.conf").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  // A folder open to others is refused.
  chmod(PrivateFolder()->c_str(), 0755);
  EXPECT_FALSE(RenderServerText(c, true));
  // The environment belongs to the whole process, so later tests would otherwise see this folder's
  // path.
  unsetenv("TMPDIR");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
