/*
 * Checks the identity-provider client at three levels: tables of cases for the mapping from
 * configuration to endpoints, secrets and login providers; whole flows against a fake issuer on
 * the loopback address; and one HTTPS server with its own certificate. The flow tests first
 * prepare the fake with token answers, introspection results or discovery fields, then call the
 * client and compare its result, and at times the requests the fake recorded. Settings on the fake
 * last until they are changed, so the order of steps inside a flow test matters. Many error
 * messages are compared in full, so rewording one breaks a test here.
 */
#include "auth/oidc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "auth/oidc/endpoint.h"
#include "auth/oidc/testing/callers.h"
#include "auth/oidc/token_source.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/format.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/client.h"
#include "platform/http/serve_mux.h"
#include "platform/http/testing/server.h"
#include "platform/base/wait_group.h"
#include "platform/net/ip.h"
#include "platform/net/loops.h"
#include "platform/oauth2/pkce.h"
#include "platform/tls/config.h"
#include "platform/tls/self_signed.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::oidc {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace http = platform::http;
using brinmor::testing::RunCoroutine;
using test::fakes::Issuer;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

std::vector<std::string> One(std::string s) { return {std::move(s)}; }

// Client options for the fake issuer: requests go through the fakes' loopback client, while the
// clock, the key provider and the algorithms stay at their defaults. An empty secret is the
// default here; the flow tests pass their own id and secret, which they later look for in the
// recorded requests.
ClientOptions Loopback(std::string id = "agent", std::string secret = "") {
  ClientOptions o;
  o.HTTP = test::fakes::LoopbackClient();
  o.ClientID = std::move(id);
  o.ClientSecret = std::move(secret);
  return o;
}

// Runs ResolveClientSecret over each combination of inline secret and secret file, then once more
// with a file that does not exist. Validate is checked only for the cases that resolve, because
// the "both" case is the one it rejects.
TEST(ClientConfig, SecretInlineOrFromItsFile) {
  const brinmor::testing::TempDir dir("oidc-secret");
  const fs::path file = dir / "secret";
  struct Case {
    const char* Name;
    std::string InlineSecret;
    const char* FileText;  // null: no file setting
    std::string Want;
    std::string Error;
  };
  // The file cases cover trimming: "  s2\n" resolves to "s2", while " \n\t" trims to nothing and
  // must be an error, not an empty secret. In "both" the file is valid, so the error can only come
  // from the two settings being present together.
  const Case cases[] = {
      {"inline", "s1", nullptr, "s1", ""},
      {"none", "", nullptr, "", ""},
      {"file, trimmed", "", "  s2\n", "s2", ""},
      {"file of white space", "", " \n\t", "", "client-secret-file %q is empty"},
      {"both", "s1", "s2", "", "client-secret and client-secret-file are mutually exclusive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClientConfig config;
    if (!c.InlineSecret.empty()) config.ClientSecret = auth::Secret(c.InlineSecret);
    if (c.FileText) {
      // The temporary stream is closed at the end of this statement, which flushes the text before
      // ResolveClientSecret opens the file. Opening it also truncates what an earlier case wrote.
      std::ofstream(file) << c.FileText;
      config.ClientSecretFile = file.string();
    }
    auto got = config.ResolveClientSecret();
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
      EXPECT_TRUE(config.Validate().has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = c.Error;
      // The path of the temporary directory is known only at run time, so the table holds %q and
      // the quoted path is put in here. The message without a placeholder is compared as it
      // stands.
      if (auto at = want.find("%q"); at != std::string::npos) want.replace(at, 2, "\"" + file.string() + "\"");
      EXPECT_EQ(got.error().Message(), want);
    }
  }
  // With the file gone the open itself fails. Only the start of the message is compared, since the
  // rest holds the path and the system's own error text.
  fs::remove(file);
  ClientConfig missing;
  missing.ClientSecretFile = file.string();
  EXPECT_THAT(missing.ResolveClientSecret().error().Message(), HasSubstr("reading client-secret-file: open "));
}

// Follows each configuration to the issuer URL and the discovery address derived from it. Some
// configurations fail when the endpoint is made, while GitHub's is made without error and fails
// only when asked for a discovery address.
TEST(NewEndpointFromConfig, ByType) {
  struct Case {
    const char* Name;
    EndpointConfig Config;
    std::string Url;  // the issuer URL; empty: an error
    std::string DiscoveryOrError;
  };
  const Case cases[] = {
      {"generic", {"", "https://idp.test/", ""}, "https://idp.test/",
       "https://idp.test/.well-known/openid-configuration"},
      {"keycloak", {"keycloak", "https://kc.test", "main"}, "https://kc.test/realms/main",
       "https://kc.test/realms/main/.well-known/openid-configuration"},
      {"keycloak, base with slash", {"keycloak", "https://kc.test/auth/", "main"}, "https://kc.test/auth/realms/main",
       "https://kc.test/auth/realms/main/.well-known/openid-configuration"},
      {"githubactions default", {"githubactions", "", ""}, kDefaultGitHubActionsURL,
       std::string(kDefaultGitHubActionsURL) + "/.well-known/openid-configuration"},
      {"github", {"github", "", ""}, kDefaultGitHubURL, "GitHub does not support OpenID Connect discovery"},
      {"aws is an issuer", {"aws", "https://sts.test", ""}, "https://sts.test", "https://sts.test/.well-known/openid-configuration"},
      {"unknown type with a URL", {"foo", "https://idp.test", ""}, "https://idp.test",
       "https://idp.test/.well-known/openid-configuration"},
      {"unknown type", {"foo", "", ""}, "", "config type foo not supported"},
      {"nothing", {"", "", ""}, "", "config type cannot be empty"},
      {"keycloak realm with a slash", {"keycloak", "https://kc.test", "a/b"}, "",
       "error creating keycloak endpoint: invalid realm \"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto e = NewEndpointFromConfig(c.Config);
    // An empty Url marks a case whose endpoint must not be made; DiscoveryOrError is then the
    // error of the constructor.
    if (c.Url.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Message(), c.DiscoveryOrError);
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    EXPECT_EQ((*e)->URL().String(), c.Url);
    auto d = (*e)->DiscoveryEndpoint();
    // Here the endpoint exists, so the last column is its discovery address or the reason it has
    // none, as for GitHub.
    EXPECT_EQ(d ? *d : d.error().Message(), c.DiscoveryOrError);
  }
}

// The browser sign-in's provider: the client's id and secret with the endpoint's way to sign in;
// the GitHub Actions token issuer cannot stand behind a web login.
TEST(Client, LoginProviderOfEachEndpointKind) {
  struct Case {
    const char* Name;
    EndpointConfig Config;
    std::string Want;  // name, discovery, auth, token, user and e-mail URLs; or the error
  };
  // The GitHub case has a base URL of its own and still expects the public github.com addresses:
  // the login provider is filled from fixed constants, not from the endpoint's URL. The two
  // discovered kinds carry only a discovery address and leave the other four empty.
  const Case cases[] = {
      {"generic", {"", "https://idp.test/", ""},
       "openid-connect https://idp.test/.well-known/openid-configuration - - - -"},
      {"keycloak", {"keycloak", "https://kc.test", "main"},
       "openid-connect https://kc.test/realms/main/.well-known/openid-configuration - - - -"},
      {"github, whatever its base URL", {"github", "https://ghe.test", ""},
       "github - https://github.com/login/oauth/authorize https://github.com/login/oauth/access_token "
       "https://api.github.com/user https://api.github.com/user/emails"},
      {"githubactions", {"githubactions", "https://actions.test", ""},
       "the endpoint https://actions.test does not support a web-login provider"},
  };
  // Shows an empty address as "-", so that a missing value stays visible in the joined string and
  // the columns cannot shift.
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto e = NewEndpointFromConfig(c.Config);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    ClientOptions options;
    options.ClientID = "console";
    options.ClientSecret = "s3cret";
    Client client(*e, options);
    auto p = client.LoginProvider("https://agent.test/auth/callback", {"openid", "email"});
    // A refusal is compared with the same column as a success. A case that fails unexpectedly is
    // therefore still caught, because its error text does not equal the expected addresses.
    if (!p.has_value()) {
      EXPECT_EQ(p.error().Message(), c.Want);
      continue;
    }
    EXPECT_EQ(Sprintf("%s %s %s %s %s %s", p->Name, or_dash(p->DiscoveryURL), or_dash(p->AuthURL),
                      or_dash(p->TokenURL), or_dash(p->UserURL), or_dash(p->EmailsURL)),
              c.Want);
    EXPECT_EQ(p->ClientID, "console");
    EXPECT_EQ(p->ClientSecret.UnmaskedString(), "s3cret");
    EXPECT_EQ(p->CallbackURL, "https://agent.test/auth/callback");
    EXPECT_EQ(p->Scopes, (std::vector<std::string>{"openid", "email"}));
  }
}

BRINMOR_CO_TEST(GitHubEndpoint, MadeWithoutDiscovery) {
  auto e = NewGitHubEndpoint("https://ghe.test/");
  BRINMOR_CO_ASSERT_OK(e);
  auto doc = co_await (*e)->DiscoveredConfiguration(Background());
  BRINMOR_CO_ASSERT_OK(doc);
  // The configured address for every flow (device included), not the public one.
  EXPECT_EQ(doc->DeviceAuthorizationEndpoint, "https://ghe.test/login/device/code");
  EXPECT_EQ(doc->TokenEndpoint, "https://ghe.test/login/oauth/access_token");
  EXPECT_EQ(doc->AuthorizationEndpoint, "https://ghe.test/login/oauth/authorize");
  // GitHub's document names no key set, so there is nothing in it to check a JWT signature with.
  EXPECT_TRUE(doc->JWKSURI.empty());
}

// The fake issuer, serving for the whole test.
using ClientTest = brinmor::testing::FakeFixture<Issuer>;
using RefreshingClientCredentialsTokenTest = brinmor::testing::FakeFixture<Issuer>;

// Walks one client through the code flow, client credentials, a refused refresh and introspection,
// and ends with a discovery document that lacks endpoints. The broken document comes last because
// the earlier steps need the endpoints it removes.
BRINMOR_CO_TEST_F(ClientTest, CodeFlowGrantsAndIntrospectionAgainstTheFake) {
  Issuer& idp = Fake();
  // The key must be known to the issuer before a token is validated: "k1" signs the ID token below
  // and its RS256 is one of the two algorithms accepted by default.
  BRINMOR_CO_ASSERT_OK(idp.AddKey(platform::jose::Algorithm::RS256, "k1"));
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  EndpointOptions eo{test::fakes::LoopbackClient()};
  auto endpoint = NewEndpoint(idp.URL(), eo);
  BRINMOR_CO_ASSERT_OK(endpoint);
  auto client = std::make_shared<const Client>(*endpoint, Loopback("web", "pw"));

  // The code flow: PKCE and a nonce on the way out, the verifier on the way back, and an ID token
  // that must carry the nonce.
  auto req = co_await client->AuthorizationCodeRedirectFlow(Background(), "st-1", {}, "http://127.0.0.1:9/cb");
  BRINMOR_CO_ASSERT_OK(req);
  auto asked = http::URL::Parse(req->URL);
  BRINMOR_CO_ASSERT_OK(asked);
  http::Values q = asked->Query();
  // The URL carries only the S256 hash of the verifier; the verifier itself stays in the request
  // record until the code is redeemed.
  EXPECT_EQ(q.Get("code_challenge"), platform::oauth2::S256Challenge(req->CodeVerifier));
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  EXPECT_EQ(q.Get("nonce"), req->Nonce);
  // The scope list passed above is empty, and the parameter must be in the query all the same.
  EXPECT_TRUE(q.Has("scope"));
  // Plays the browser. The answer itself has to be the redirect, because the code is read from its
  // Location header; the callback address is never called.
  auto resp = co_await test::fakes::LoopbackClient().Get(Background(), req->URL);
  BRINMOR_CO_ASSERT_OK(resp);
  auto back = http::URL::Parse(resp->Header.Get("Location"));
  BRINMOR_CO_ASSERT_OK(back);
  // The nonce is fresh for each request, so the ID token can be signed only after the URL was
  // made. Its audience "web" is the client's id, which ValidateIDToken requires.
  auto id_token = idp.Sign("k1", {{"sub", "alice"}, {"aud", "web"}, {"nonce", req->Nonce}});
  BRINMOR_CO_ASSERT_OK(id_token);
  idp.SetTokenAnswer({{"id_token", *id_token}});
  // Redeems the code with the same redirect URI and the verifier that belongs to the challenge
  // sent earlier.
  auto t = co_await client->AuthorizationCodeToken(Background(), back->Query().Get("code"), "http://127.0.0.1:9/cb",
                                                   req->CodeVerifier);
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_EQ(t->IDToken.UnmaskedString(), *id_token);
  auto claims = co_await client->ValidateIDToken(Background(), t->IDToken.UnmaskedString(), req->Nonce);
  BRINMOR_CO_ASSERT_OK(claims);
  EXPECT_EQ((*claims)->RegisteredClaims.Subject, "alice");
  // The same token passed a moment ago, so its signature, issuer and audience are in order and the
  // nonce alone makes it fail. This is what stops an ID token of one login from being used in
  // another.
  auto replayed = co_await client->ValidateIDToken(Background(), t->IDToken.UnmaskedString(), "another-nonce");
  BRINMOR_CO_ASSERT(!replayed.has_value());
  EXPECT_EQ(replayed.error().Message(), "error validating token: nonce mismatch");
  // The token was issued for "web" and is checked here for "api". Only the prefix is compared, so
  // the wording of the audience error may change.
  auto other_audience = co_await client->ValidateToken(Background(), *id_token, One("api"));
  BRINMOR_CO_ASSERT(!other_audience.has_value());
  EXPECT_THAT(other_audience.error().Message(), HasSubstr("error validating token: "));

  // Token answers: no "expires_in" is no expiry; the 400 message begins with a space.
  idp.SetTokenAnswer({{"expires_in", nullptr}, {"id_token", nullptr}});
  t = co_await client->ClientCredentialsToken(Background());
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_FALSE(t->HasExpiry());
  EXPECT_TRUE(t->IDToken.IsZero());
  // The fake never issued this refresh token, so it answers with invalid_grant, and the client
  // must pass on both the status and the OAuth error code.
  auto refused = co_await client->RefreshToken(Background(), "rt-unknown");
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), " request failed with status: 400 Bad Request (invalid_grant)");
  // The last recorded request is the refused refresh. It shows that the client's id and secret
  // travel as form fields of the token request.
  EXPECT_EQ(idp.TokenRequests().back().Get("client_id"), "web");
  EXPECT_EQ(idp.TokenRequests().back().Get("client_secret"), "pw");

  // Introspection as this client.
  idp.SetIntrospection("at-x", {{"active", true}, {"sub", "bob"}});
  auto info = co_await client->Introspect(Background(), "at-x");
  BRINMOR_CO_ASSERT_OK(info);
  EXPECT_TRUE(info->Active);
  EXPECT_EQ(info->Subject, "bob");

  // A discovery document without the endpoints.
  idp.SetDiscoveryField("token_endpoint", nullptr);
  // One endpoint is null and the other an empty string, and both must count as not available. The
  // client used this endpoint before, so the test also relies on the document being fetched again
  // and not remembered from the first call.
  idp.SetDiscoveryField("authorization_endpoint", "");
  t = co_await client->RefreshToken(Background(), "r");
  EXPECT_EQ(t.error().Message(), "token endpoint not available");
  t = co_await client->ClientCredentialsToken(Background());
  EXPECT_EQ(t.error().Message(), "token endpoint not available");
  // The authorization endpoint is checked before a URL is built, so the caller gets an error and
  // not a redirect to an empty address.
  auto noauth = co_await client->AuthorizationCodeRedirectFlow(Background(), "s", {}, "http://127.0.0.1:9/cb");
  EXPECT_EQ(noauth.error().Message(), "authorization endpoint not available");
}

// Moves the client's clock by hand through the life of a ten-second token: kept at 9 seconds,
// renewed at 11, and an error when the renewal itself fails.
BRINMOR_CO_TEST_F(RefreshingClientCredentialsTokenTest, RenewsOnlyOnceExpired) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  idp.SetTokenAnswer({{"expires_in", 10}});
  // Shared with the clock below, so that a later assignment moves the client's time without
  // waiting. The offset is added to the running system clock, so the time the test itself takes
  // counts too, and the step at 9 seconds leaves about one second for it.
  auto offset = std::make_shared<int64_t>(0);
  ClientOptions options = Loopback("svc", "pw");
  options.Clock = [offset] { return auth::SystemNow() + std::chrono::seconds(*offset); };
  auto endpoint = NewEndpoint(idp.URL(), EndpointOptions{test::fakes::LoopbackClient()});
  BRINMOR_CO_ASSERT_OK(endpoint);
  auto client = std::make_shared<const Client>(*endpoint, options);
  auto source = client->RefreshingClientCredentialsToken();
  auto first = co_await source->Token(Background());
  BRINMOR_CO_ASSERT_OK(first);
  *offset = 9;  // expires in one second: kept
  auto same = co_await source->Token(Background());
  BRINMOR_CO_ASSERT_OK(same);
  EXPECT_EQ(same->AccessToken.UnmaskedString(), first->AccessToken.UnmaskedString());
  *offset = 11;  // expired one second ago: renewed
  auto renewed = co_await source->Token(Background());
  BRINMOR_CO_ASSERT_OK(renewed);
  EXPECT_NE(renewed->AccessToken.UnmaskedString(), first->AccessToken.UnmaskedString());
  // Queued now and met by the next token request. The second token was issued at about 11 and
  // expires at about 21, so moving to 30 forces a renewal, which must report this error and not
  // hand out the expired token.
  idp.QueueTokenErrors({std::string("temporarily_unavailable")});
  *offset = 30;
  auto failed = co_await source->Token(Background());
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed to refresh client credentials token: "));
}

// The source is shared by tunnels on every event loop: callers on several loops at once find no
// token, and exactly one renewal serves them all.
BRINMOR_CO_TEST_F(RefreshingClientCredentialsTokenTest, CallersOnSeveralLoopsShareOneRenewal) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  auto endpoint = NewEndpoint(idp.URL(), EndpointOptions{test::fakes::LoopbackClient()});
  BRINMOR_CO_ASSERT_OK(endpoint);
  ClientOptions options = Loopback("svc", "pw");
  options.HTTP = testing::OneShotClient();
  auto client = std::make_shared<const Client>(*endpoint, options);
  BRINMOR_CO_ASSERT_OK(co_await (*endpoint)->DiscoveredConfiguration(Background()));
  auto source = client->RefreshingClientCredentialsToken();
  // Counted after all the preparation, so that the difference at the end is made up of the
  // callers' requests alone.
  const size_t before = idp.TokenRequests().size();
  platform::net::Loops loops(3);
  loops.Start();
  constexpr size_t kCallers = 12;
  // The vector has its full size from the start, because each caller keeps a pointer to its own
  // element and growth would move them. The initial error makes a caller that never stored a
  // result fail the check below.
  std::vector<Result<auth::Token>> got(kCallers, Error("not called"));
  auto done = std::make_shared<WaitGroup>();
  // The whole count is added before the first spawn. Added one by one, it could fall to zero while
  // callers were still to be started, and the wait would end early.
  done->Add(kCallers);
  for (size_t i = 0; i < kCallers; ++i) {
    // Spreads the callers in turn over the loops: 12 callers on 3 loops put 4 on each, so there is
    // contention both within a loop and between loops.
    Tasks().Spawn(loops.Get(i % loops.Size()), testing::TokenInto(source, &got[i], done));
  }
  // The results may be read only after this wait, since until then callers on other threads can
  // still be writing to them.
  BRINMOR_CO_ASSERT_OK(co_await done->Wait(Background()));
  for (const auto& t : got) {
    BRINMOR_CO_ASSERT_OK(t);
    EXPECT_EQ(t->AccessToken.UnmaskedString(), got[0]->AccessToken.UnmaskedString());
  }
  // Equal tokens alone would not prove a shared renewal, so the number of token requests is
  // checked as well: one for all twelve callers.
  EXPECT_EQ(idp.TokenRequests().size(), before + 1);
}

// The smallest discovery document the test needs: the issuer, which is the server's own address,
// and a token endpoint below it.
std::string DocOf(const std::string& url) { return json{{"issuer", url}, {"token_endpoint", url + "/token"}}.dump(); }
std::string TokenAnswer() { return json{{"access_token", "tls-token"}, {"token_type", "bearer"}, {"expires_in", 60}}.dump(); }

// Takes the address through a shared pointer because the routes are registered before the server
// has a port. The text is filled in once the server runs and is read here on each request.
asio::awaitable<void> ServeDoc(std::shared_ptr<std::string> url, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  (void)co_await w.WriteString(DocOf(*url));
}

asio::awaitable<void> ServeTokenAnswer(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  (void)co_await w.WriteString(TokenAnswer());
}

// An identity provider on https with its own certificate: reached only with tls-client naming
// that certificate as a root.
BRINMOR_CO_TEST(NewClientFromConfig, AppliesTheTLSClientSettings) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  platform::tls::SelfSignedOptions so;
  auto ip = platform::net::IP::Parse("127.0.0.1");
  BRINMOR_CO_ASSERT_OK(ip);
  so.IpAddresses.push_back(*ip);
  so.Validity = Hour;
  auto kp = platform::tls::CreateSelfSigned(so);
  BRINMOR_CO_ASSERT_OK(kp);
  platform::tls::ServerConfig sc;
  sc.Certificates.push_back(std::make_shared<const platform::tls::KeyPair>(*kp));
  auto server_tls = platform::tls::ServerContext::New(sc);
  BRINMOR_CO_ASSERT_OK(server_tls);
  auto mux = std::make_shared<http::ServeMux>();
  auto url = std::make_shared<std::string>();
  BRINMOR_CO_ASSERT_OK(mux->HandleFunc("GET /.well-known/openid-configuration", std::bind_front(&ServeDoc, url)));
  BRINMOR_CO_ASSERT_OK(mux->HandleFunc("POST /token", &ServeTokenAnswer));
  http::ServerConfig config;
  config.Handler = mux;
  auto served = platform::http::testing::StartServer(tasks, config, *server_tls);
  BRINMOR_CO_ASSERT_OK(served);
  *url = "https://" + served->Addr;
  const brinmor::testing::TempDir dir("oidc-roots");
  // The certificate is self-signed, so the leaf is its own issuer and can serve as the root file.
  const fs::path roots = dir.Write("roots.pem", kp->Leaf().PEM());

  ClientConfig cc;
  cc.URL = *url;
  cc.ClientID = "svc";
  cc.ClientSecret = auth::Secret("pw");
  // A copy that differs from cc only in its root file, so the different outcomes below come from
  // that setting alone.
  auto trusting = cc;
  trusting.TLSClient.RootCAFile = roots.string();
  auto source = NewTokenSourceFromConfig(trusting);
  BRINMOR_CO_ASSERT_OK(source);
  auto t = co_await (*source)->Token(Background());
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_EQ(t->AccessToken.UnmaskedString(), "tls-token");
  // The system's roots do not know the certificate.
  source = NewTokenSourceFromConfig(cc);
  // Making the source succeeds even though the server's certificate is unknown to it; the failure
  // shows up only when a token is asked for and a connection is made.
  BRINMOR_CO_ASSERT_OK(source);
  t = co_await (*source)->Token(Background());
  EXPECT_FALSE(t.has_value());
  // A root file that cannot be read fails the client.
  trusting.TLSClient.RootCAFile = "/nonexistent/roots.pem";
  // Unlike an unknown certificate, an unreadable root file is reported while the client is being
  // made, before any request to the provider.
  auto client = co_await NewClientFromConfig(Background(), trusting);
  BRINMOR_CO_ASSERT(!client.has_value());
  EXPECT_THAT(client.error().Message(), HasSubstr("failed to load root CA file"));
  co_await platform::http::testing::Stop(*served, &tasks);
}

// The options are filled in step by step and never cleared, so each check also proves precedence:
// the single "ES256" is still set when the list {"RS256", "RS256"} replaces it and shrinks to one
// entry.
TEST(ValidatingAlgorithms, ListSingleOrDefault) {
  ClientOptions o;
  EXPECT_EQ(*EffectiveValidatingSignatureAlgorithms(o), (std::vector<std::string>{"RS256", "ES384"}));
  o.ValidatingSignatureAlgorithm = "ES256";
  EXPECT_EQ(*EffectiveValidatingSignatureAlgorithms(o), std::vector<std::string>{"ES256"});
  o.ValidatingSignatureAlgorithms = {"RS256", "RS256"};
  EXPECT_EQ(*EffectiveValidatingSignatureAlgorithms(o), std::vector<std::string>{"RS256"});
  o.ValidatingSignatureAlgorithms = {"RS256", "", "ES256"};
  // The index in the message is the position in the list as given, counted from zero: the empty
  // entry is the second one, hence [1].
  EXPECT_EQ(EffectiveValidatingSignatureAlgorithms(o).error().Message(),
            "validating signature algorithms[1] must not be empty");
}

TEST(DeviceCodeText, CompleteURIOrURIAndCode) {
  platform::oauth2::DeviceAuthResponse a{.UserCode = "ABCD", .VerificationURI = "https://idp.test/device"};
  EXPECT_EQ(DeviceCodeText(a), "Go to https://idp.test/device and enter code ABCD\n");
  // UserCode and VerificationURI are still set, so this shows that the complete address takes
  // precedence and the code is then not printed separately.
  a.VerificationURIComplete = "https://idp.test/device?user_code=ABCD";
  EXPECT_EQ(DeviceCodeText(a), "Go to https://idp.test/device?user_code=ABCD\n");
}

}  // namespace
}  // namespace brinmor::auth::oidc
