/*
 * Runs the sign-in flow against a fake issuer on the loopback and checks both ends: the requests
 * the issuer recorded and what is left in the token file. The fixture tests first make the issuer
 * serve OAuth2 and queue token errors where they need them, then call ExecAsync, or
 * FetchTokenWithUI where the test supplies its own context and display hook. LoopbackClient gives
 * them all client options whose wait between polls ends at once. Token files live in a temporary
 * folder made by each test, so the file checks see only what that sign-in did.
 */
#include "agent/signin/signin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/oidc/testing/env.h"
#include "auth/oidc/token_file.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/temp_dir.h"
#include "test/fakes/issuer.h"

namespace brinmor::agent::signin {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using auth::oidc::testing::ScopedEnv;
using test::fakes::Issuer;

// Finishes at once and ignores both the context and the duration, so queued pending answers cost
// no real time. It reports no cancellation either: a cancelled context has to be noticed elsewhere
// in the flow.
asio::awaitable<Status> NoWait(Context, Duration) { co_return Ok(); }

auth::oidc::ClientOptions LoopbackClient() {
  auth::oidc::ClientOptions o;
  o.HTTP = test::fakes::LoopbackClient();
  o.PollWait = &NoWait;
  return o;
}

// The text was written through this same stream, so it is flushed and the position moved back to
// the start before reading. The stream stays open; closing it is left to the caller.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The fake issuer, serving for the whole test.
using AgentAuth = brinmor::testing::FakeFixture<Issuer>;

BRINMOR_CO_TEST_F(AgentAuth, SignsInToTheIssuerOfTheEnvironmentAsTheBuiltInClientAndSavesTheToken) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  idp.QueueTokenErrors({"authorization_pending", "authorization_pending"});
  idp.SetTokenAnswer(nlohmann::ordered_json{{"access_token", "the-token"}});
  // cfg.URL stays unset in this test, so the issuer's address reaches the code through this
  // variable.
  ScopedEnv env({{"BRINMOR_AGENT_OIDC_ISSUER", idp.URL()}});

  const brinmor::testing::TempDir tmp("signin-oidc");
  const fs::path& dir = tmp.Path();
  Config cfg;
  cfg.File = (dir / "auth.yaml").string();
  cfg.Scopes = {"configured", "scopes"};  // replaced by the provider's
  std::FILE* out = std::tmpfile();
  // The stream is handed over as a plain pointer and still belongs to the test, which reads and
  // closes it after the call.
  Options options{.Client = LoopbackClient(), .Out = out};
  Status done = co_await ExecAsync(Background(), cfg, std::move(options));
  BRINMOR_CO_ASSERT_OK(done);
  EXPECT_EQ(ReadAll(out), "Saved token to " + cfg.File + "\n");
  std::fclose(out);

  BRINMOR_CO_ASSERT(idp.DeviceRequests().size() == 1u);
  EXPECT_EQ(idp.DeviceRequests()[0].Get("client_id"), "brinmor-cli");
  EXPECT_EQ(idp.DeviceRequests()[0].Get("scope"), "openid microprofile-jwt");
  EXPECT_EQ(idp.DeviceRequests()[0].Get("code_challenge_method"), "S256");
  // Two refusals while the user has not approved, then the token.
  EXPECT_EQ(idp.TokenRequests().size(), 3u);

  struct stat st {};
  BRINMOR_CO_ASSERT(::stat(cfg.File.c_str(), &st) == 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = auth::oidc::ResolveTokenFromFile(cfg.File);
  BRINMOR_CO_ASSERT_OK(saved);
  EXPECT_EQ(saved->AccessToken.UnmaskedString(), "the-token");
  EXPECT_FALSE(saved->RefreshToken.UnmaskedString().empty());
}

BRINMOR_CO_TEST_F(AgentAuth, AGivenIssuerAndClientAreUsedAsGiven) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  // A different address in the environment: the device request counted at the fake issuer below
  // then proves that cfg.URL wins over the variable.
  ScopedEnv env({{"BRINMOR_AGENT_OIDC_ISSUER", std::string("http://127.0.0.1:9/not-this-one")}});
  const brinmor::testing::TempDir tmp("signin-given");
  const fs::path& dir = tmp.Path();
  Config cfg;
  cfg.File = (dir / "token.json").string();
  cfg.URL = idp.URL();
  cfg.ClientID = "my-client";
  std::FILE* out = std::tmpfile();
  Options options{.Client = LoopbackClient(), .Out = out};
  BRINMOR_CO_ASSERT_OK(co_await ExecAsync(Background(), cfg, std::move(options)));
  std::fclose(out);
  BRINMOR_CO_ASSERT(idp.DeviceRequests().size() == 1u);
  EXPECT_EQ(idp.DeviceRequests()[0].Get("client_id"), "my-client");
  // JSON by the extension.
  std::ifstream in(cfg.File);
  std::stringstream text;
  text << in.rdbuf();
  // A JSON object opens with a brace, so the first character is enough to tell the format.
  EXPECT_EQ(text.str().substr(0, 1), "{");
}

// An empty provider set explicitly is refused, while the tests that leave Provider untouched do
// sign in, so its default is not empty. No issuer is served here, since the refusal has to come
// before a request.
BRINMOR_CO_TEST(AgentAuthProvider, UnknownProvidersAreRefusedBeforeAnythingIsAsked) {
  const brinmor::testing::TempDir tmp("signin-unknown");
  const fs::path& dir = tmp.Path();
  for (const char* provider : {"GitHub", "OIDC", "", "keycloak"}) {
    SCOPED_TRACE(provider);
    Config cfg;
    cfg.Provider = provider;
    cfg.File = (dir / "auth.yaml").string();
    Options options{.Client = LoopbackClient()};
    Status done = co_await ExecAsync(Background(), cfg, std::move(options));
    BRINMOR_CO_ASSERT(!(done.has_value()));
    EXPECT_EQ(done.error().Message(), std::string("unknown provider ") + provider);
    EXPECT_FALSE(fs::exists(cfg.File));
  }
}

BRINMOR_CO_TEST_F(AgentAuth, AnInterruptedWaitLeavesTheTokenFileAsItWas) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  // Up to 50 polls would be answered with pending, so the flow ends through the cancellation and
  // not by receiving a token.
  idp.QueueTokenErrors(std::vector<std::string>(50, "authorization_pending"));
  const brinmor::testing::TempDir tmp("signin-interrupted");
  const fs::path& dir = tmp.Path();
  const fs::path file = dir / "auth.yaml";
  { std::ofstream(file) << "access_token: the-old-one\n"; }

  auto [ctx, cancel] = WithCancel(Background());
  // The user gives up once the code is on the screen.
  auth::oidc::DeviceCodeUI ui = [cancel](const platform::oauth2::DeviceAuthResponse&) -> Status {
    // Returns Ok after cancelling, so the error checked below has to come from the context and not
    // from this hook.
    cancel();
    return Ok();
  };
  auth::oidc::ClientConfig client;
  client.URL = idp.URL();
  client.ClientID = "brinmor-cli";
  auth::oidc::ClientOptions options = LoopbackClient();
  auto got = co_await FetchTokenWithUI(ctx, client, OIDCScopes(), file.string(), ui, std::move(options));
  BRINMOR_CO_ASSERT(!(got.has_value()));
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Message();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The whole text is compared, which also rules out a rewrite of the old token in another form.
  EXPECT_EQ(text.str(), "access_token: the-old-one\n");
}

BRINMOR_CO_TEST_F(AgentAuth, ARefusedSignInWritesNothing) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  // The first answer keeps the flow polling and the second ends it, so the refusal arrives in the
  // middle of the wait.
  idp.QueueTokenErrors({"authorization_pending", "access_denied"});
  const brinmor::testing::TempDir tmp("signin-refused");
  const fs::path& dir = tmp.Path();
  Config cfg;
  cfg.File = (dir / "auth.yaml").string();
  cfg.URL = idp.URL();
  std::FILE* out = std::tmpfile();
  Options options{.Client = LoopbackClient(), .Out = out};
  Status done = co_await ExecAsync(Background(), cfg, std::move(options));
  BRINMOR_CO_ASSERT(!(done.has_value()));
  EXPECT_NE(done.error().Message().find("access_denied"), std::string::npos) << done.error().Message();
  // The "Saved token" line belongs to success alone.
  EXPECT_EQ(ReadAll(out), "");
  std::fclose(out);
  EXPECT_FALSE(fs::exists(cfg.File));
}

}  // namespace
}  // namespace brinmor::agent::signin
