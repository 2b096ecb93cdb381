/*
 * Exercises the OAuth 2.0 client against a fake issuer reached through a loopback client, and
 * checks the parsers and the URL builder directly on literal input. The coroutine tests build
 * their Config with ClientOf, make a call, and then read back the requests the issuer recorded, so
 * they check what was sent as well as what came back. The issuer keeps its state for the whole
 * test: queued errors, spent codes and recorded requests carry over from one step to the next, so
 * the order of the steps matters. The device flow tests replace the wait between polls through
 * PollOptions::Wait.
 */
#include "platform/oauth2/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/words.h"
#include "platform/base/testing/run.h"
#include "platform/oauth2/device.h"
#include "platform/oauth2/discovery.h"
#include "platform/oauth2/pkce.h"
#include "test/fakes/issuer.h"

namespace brinmor::platform::oauth2 {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using brinmor::testing::Words;
using json = nlohmann::ordered_json;
using test::fakes::Issuer;
using ::testing::HasSubstr;

// The defaults describe a public client without a secret. Style, SendEmptySecret, Timeout and
// MaxBody stay as Config sets them, so a test changes just the field it is about.
Config ClientOf(std::string id = "cli", std::string secret = "") {
  Config c;
  c.HTTP = test::fakes::LoopbackClient();
  c.ClientID = std::move(id);
  c.ClientSecret = std::move(secret);
  return c;
}

// Records each wait and returns at once, so a poll runs on the test's clock.
struct Waits {
  // One entry for each wait, in call order. Tests clear it between polls to count the waits of one
  // poll alone.
  std::vector<Duration> Seen;
};
// The recorder is shared rather than referenced: std::bind_front stores the pointer in the
// callback, so copies of the callback write to the same Waits, and the coroutine holds its own
// share while it runs.
asio::awaitable<Status> RecordWait(std::shared_ptr<Waits> w, Context ctx, Duration d) {
  w->Seen.push_back(d);
  // No time passes here, but an ended context must still fail the wait, or the poll would go on to
  // send a request after a cancellation.
  co_return ctx.Err() ? Status(std::unexpected(ctx.Err())) : Status();
}

// The fake issuer, serving for the whole test.
using DeviceFlowTest = brinmor::testing::FakeFixture<Issuer>;
using GrantsTest = brinmor::testing::FakeFixture<Issuer>;
using IntrospectTest = brinmor::testing::FakeFixture<Issuer>;

// Follows the device flow from discovery to a granted token, then polls twice more for a refused
// verifier and for a missing interval.
BRINMOR_CO_TEST_F(DeviceFlowTest, PendingAndSlowDownThenTokenWithPKCE) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  auto meta = co_await Discover(Background(), ClientOf(), DiscoveryURL(idp.URL() + "/"));
  BRINMOR_CO_ASSERT_OK(meta);
  EXPECT_EQ(meta->DeviceAuthorizationEndpoint, idp.URL() + "/device");

  // The two halves travel apart: the challenge goes out with the device authorization, the
  // verifier with each poll.
  auto pkce = NewPKCE();
  BRINMOR_CO_ASSERT_OK(pkce);
  auto device = co_await DeviceAuthorization(Background(), ClientOf(), meta->DeviceAuthorizationEndpoint,
                                             Words("openid offline_access"), pkce->Challenge);
  BRINMOR_CO_ASSERT_OK(device);
  EXPECT_EQ(device->UserCode, "WDJB-MJHT");
  EXPECT_EQ(device->Interval, 5);
  auto sent = idp.DeviceRequests();
  // Stops the test before sent[0] is read from an empty list.
  BRINMOR_CO_ASSERT(sent.size() == 1);
  EXPECT_EQ(sent[0].Get("client_id"), "cli");
  EXPECT_EQ(sent[0].Get("scope"), "openid offline_access");
  EXPECT_EQ(sent[0].Get("code_challenge_method"), "S256");
  // ClientOf leaves SendEmptySecret on, so this holds because DeviceAuthorization turns it off in
  // its own copy of the Config.
  EXPECT_FALSE(sent[0].Has("client_secret"));

  // Pending, slowed down, pending again, then granted: the interval grows by 5 s for good.
  idp.QueueTokenErrors(Words("authorization_pending slow_down authorization_pending"));
  auto waits = std::make_shared<Waits>();
  PollOptions options{.Scopes = Words("openid"), .CodeVerifier = pkce->Verifier, .Wait = std::bind_front(&RecordWait, waits)};
  auto token = co_await PollDeviceToken(Background(), ClientOf(), meta->TokenEndpoint, *device, options);
  BRINMOR_CO_ASSERT_OK(token);
  EXPECT_THAT(token->AccessToken, HasSubstr("at-"));
  EXPECT_EQ(token->ExpiresIn, 3600);
  // Each request has a wait before it, the first one too. The waits are 5 s before the first
  // pending answer, 5 s before slow_down, then 10 s before the second pending answer and 10 s
  // before the grant; the interval does not fall back to 5 s.
  EXPECT_EQ(waits->Seen, (std::vector<Duration>{5 * Second, 5 * Second, 10 * Second, 10 * Second}));
  auto polls = idp.TokenRequests();
  BRINMOR_CO_ASSERT(polls.size() == 4);
  EXPECT_EQ(polls[3].Get("grant_type"), kDeviceCodeGrantType);
  EXPECT_EQ(polls[3].Get("device_code"), device->DeviceCode);
  EXPECT_EQ(polls[3].Get("code_verifier"), pkce->Verifier);

  // A verifier that does not meet the challenge is refused, and so is any other error answer:
  // the poll stops at once.
  auto other = co_await DeviceAuthorization(Background(), ClientOf(), meta->DeviceAuthorizationEndpoint, {},
                                            pkce->Challenge);
  BRINMOR_CO_ASSERT_OK(other);
  // Only the verifier changes; the scopes and the recording wait are those of the first poll.
  options.CodeVerifier = "not-the-verifier-of-this-challenge-at-all-xx";
  waits->Seen.clear();
  token = co_await PollDeviceToken(Background(), ClientOf(), meta->TokenEndpoint, *other, options);
  BRINMOR_CO_ASSERT(!token.has_value());
  EXPECT_EQ(ErrorCode(token.error()), "invalid_grant");
  EXPECT_EQ(token.error().Message(), " request failed with status: 400 Bad Request (invalid_grant)");
  // One wait means one request: invalid_grant is neither authorization_pending nor slow_down, so
  // the loop ended on the first answer.
  EXPECT_EQ(waits->Seen.size(), 1u);

  // No interval in the answer: 5 s.
  device->Interval = 0;
  idp.QueueTokenErrors(Words("access_denied"));
  waits->Seen.clear();
  token = co_await PollDeviceToken(Background(), ClientOf(), meta->TokenEndpoint, *device, options);
  EXPECT_EQ(ErrorCode(token.error()), "access_denied");
  EXPECT_EQ(waits->Seen, std::vector<Duration>{5 * Second});

}

// Ignores the duration and returns only once the context has ended, always as a failure. A poll
// using it therefore never gets as far as sending a request.
asio::awaitable<Status> WaitForEnd(Context ctx, Duration) { co_return std::unexpected(co_await WaitDone(ctx)); }

BRINMOR_CO_TEST_F(DeviceFlowTest, ExpiryOfTheDeviceCodeEndsThePoll) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  // The code lives for one second, and that deadline is what ends the wait, so this half of the
  // test takes about that long.
  DeviceAuthResponse device{.DeviceCode = "dc", .ExpiresIn = 1};
  PollOptions options{.Wait = &WaitForEnd};
  auto token = co_await PollDeviceToken(Background(), ClientOf(), idp.URL() + "/token", device, options);
  BRINMOR_CO_ASSERT(!token.has_value());
  EXPECT_EQ(token.error().Message(), "oauth2: device code expired");
  // The caller's own end is reported as such.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the poll starts, so its first wait ends at once. Raising ExpiresIn to 600
  // below rules out the code's expiry as the cause.
  cancel();
  device.ExpiresIn = 600;
  token = co_await PollDeviceToken(ctx, ClientOf(), idp.URL() + "/token", device, options);
  EXPECT_TRUE(token.error().Is(ErrCanceled));
  // Covers both polls: a failed wait returns before the form is built.
  EXPECT_TRUE(idp.TokenRequests().empty());
}

BRINMOR_CO_TEST_F(GrantsTest, ClientCredentialsRefreshAndCodeAgainstTheFake) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  // The colon in the secret is deliberate test input: Basic authentication separates id and secret
  // with a colon, so the secret has to travel form-encoded, as s3cr%3At, to arrive whole.
  idp.RequireClient("cli", "s3cr:t");
  const std::string token_url = idp.URL() + "/token";

  // Client credentials, in the form and as Basic authentication (the id and secret form-encoded).
  auto t = co_await ClientCredentialsToken(Background(), ClientOf("cli", "s3cr:t"), token_url, http::Values{});
  BRINMOR_CO_ASSERT_OK(t);
  EXPECT_EQ(t->TokenType, "Bearer");
  Config basic = ClientOf("cli", "s3cr:t");
  basic.Style = AuthStyle::kInHeader;
  t = co_await ClientCredentialsToken(Background(), basic, token_url, http::Values{});
  BRINMOR_CO_ASSERT_OK(t);
  // With kInHeader the secret goes in the Authorization header and must not be repeated in the
  // form.
  EXPECT_FALSE(idp.TokenRequests().back().Has("client_secret"));
  t = co_await ClientCredentialsToken(Background(), ClientOf("cli", "wrong"), token_url, http::Values{});
  BRINMOR_CO_ASSERT(!t.has_value());
  EXPECT_EQ(ErrorCode(t.error()), "invalid_client");

  // Refresh: a rotating refresh token is spent once.
  auto first = co_await ClientCredentialsToken(Background(), ClientOf("cli", "s3cr:t"), token_url, http::Values{});
  BRINMOR_CO_ASSERT_OK(first);
  auto refreshed = co_await RefreshToken(Background(), ClientOf("cli", "s3cr:t"), token_url, first->RefreshToken, http::Values{});
  BRINMOR_CO_ASSERT_OK(refreshed);
  EXPECT_NE(refreshed->RefreshToken, first->RefreshToken);
  EXPECT_FALSE(idp.RefreshTokenLive(first->RefreshToken));
  // Replays the token that the previous call has just spent, which the issuer must refuse.
  auto again = co_await RefreshToken(Background(), ClientOf("cli", "s3cr:t"), token_url, first->RefreshToken, http::Values{});
  EXPECT_EQ(ErrorCode(again.error()), "invalid_grant");

  // The code flow: the authorization URL carries the challenge and the nonce; the code is
  // redeemed with the verifier.
  auto pkce = NewPKCE();
  BRINMOR_CO_ASSERT_OK(pkce);
  AuthCodeRequest req{.RedirectURI = "http://127.0.0.1:1/cb", .Scopes = Words("openid"), .State = "st",
                      .CodeChallenge = pkce->Challenge, .Nonce = "n-1"};
  auto url = AuthCodeURL(idp.URL() + "/authorize", "cli", req);
  BRINMOR_CO_ASSERT_OK(url);
  // The redirect is not followed, so the 302 and its Location can be read here and nothing needs
  // to listen at the redirect URI.
  auto resp = co_await test::fakes::LoopbackClient().Get(Background(), *url);
  BRINMOR_CO_ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 302);
  auto back = http::URL::Parse(resp->Header.Get("Location"));
  BRINMOR_CO_ASSERT_OK(back);
  EXPECT_EQ(back->Query().Get("state"), "st");
  // The nonce goes out with the authorization request, so it is looked up in what the issuer
  // recorded rather than in the redirect.
  EXPECT_EQ(idp.AuthorizeRequests().back().Get("nonce"), "n-1");
  const std::string code = back->Query().Get("code");
  auto wrong = co_await ExchangeCode(Background(), ClientOf("cli", "s3cr:t"), token_url, code, req.RedirectURI,
                                     "the-wrong-verifier-for-this-code-xxxxxxxxxxxx", http::Values{});
  EXPECT_EQ(ErrorCode(wrong.error()), "invalid_grant");
  // The code was spent by the failed attempt; a fresh one with the right verifier works.
  resp = co_await test::fakes::LoopbackClient().Get(Background(), *url);
  BRINMOR_CO_ASSERT_OK(resp);
  back = http::URL::Parse(resp->Header.Get("Location"));
  // The redirect URI must be the one the authorization request named, so both exchanges take it
  // from req.
  auto exchanged = co_await ExchangeCode(Background(), ClientOf("cli", "s3cr:t"), token_url,
                                         back->Query().Get("code"), req.RedirectURI, pkce->Verifier, http::Values{});
  BRINMOR_CO_ASSERT_OK(exchanged);
  EXPECT_EQ(idp.TokenRequests().back().Get("redirect_uri"), req.RedirectURI);

  // An answer larger than the limit is not read.
  idp.SetTokenAnswer({{"padding", std::string(4096, 'x')}});
  Config small = ClientOf("cli", "s3cr:t");
  small.MaxBody = 1024;
  t = co_await ClientCredentialsToken(Background(), small, token_url, http::Values{});
  BRINMOR_CO_ASSERT(!t.has_value());
  EXPECT_THAT(t.error().Message(), HasSubstr("failed to read response body"));
}

// Answers after one second, or sooner if the request's context ends. The result of the sleep is
// dropped because the handler answers the same way in both cases.
asio::awaitable<void> Hold(http::ResponseWriter& w, http::Request& r) {
  (void)co_await Sleep(r.Context(), 1 * Second);
  w.WriteHeader(204);
}

BRINMOR_CO_TEST_F(GrantsTest, EveryCallHasADeadline) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.Handle("POST /slow", http::MakeHandler(&Hold)));
  Config c = ClientOf();
  // A tenth of the handler's delay. Were the timeout not applied, the 204 would arrive and give an
  // ErrorResponse, since only 200 counts as success, instead of ErrDeadlineExceeded.
  c.Timeout = 100 * Millisecond;
  auto t = co_await ClientCredentialsToken(Background(), c, idp.URL() + "/slow", http::Values{});
  BRINMOR_CO_ASSERT(!t.has_value());
  EXPECT_TRUE(t.error().Is(ErrDeadlineExceeded)) << t.error().Message();
}

BRINMOR_CO_TEST_F(IntrospectTest, ActiveAndUnknownTokens) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.ServeOAuth2());
  idp.RequireClient("rs", "pw");
  // "aud" is a lone string here and must come back as a list of one. "groups" has no member in
  // Introspection, so it can be found only in Raw.
  idp.SetIntrospection("tok", {{"active", true}, {"sub", "alice"}, {"aud", "api"}, {"exp", 2000000000},
                               {"scope", "read"}, {"groups", {"a"}}});
  Config c = ClientOf("rs", "pw");
  c.Style = AuthStyle::kInHeader;
  auto r = co_await Introspect(Background(), c, idp.URL() + "/introspect", "tok", "access_token");
  BRINMOR_CO_ASSERT_OK(r);
  EXPECT_TRUE(r->Active);
  EXPECT_EQ(r->Subject, "alice");
  EXPECT_EQ(r->Audience, std::vector<std::string>{"api"});
  EXPECT_EQ(r->Expiry, 2000000000);
  EXPECT_THAT(r->Raw, HasSubstr("\"groups\""));
  // Has to come before the next call, because back() is the latest request.
  EXPECT_EQ(idp.IntrospectionRequests().back().Get("token_type_hint"), "access_token");
  // An unknown token is a successful answer with Active false, not an error, so the result must be
  // OK. The empty string stands for no hint.
  r = co_await Introspect(Background(), c, idp.URL() + "/introspect", "unknown", "");
  BRINMOR_CO_ASSERT_OK(r);
  EXPECT_FALSE(r->Active);
}

// Table test of the token answer parser; the error texts are compared whole, so rewording one in
// the parser means changing its row.
TEST(TokenResponse, Decoding) {
  struct Case {
    const char* Name;
    const char* Body;
    std::string Error;  // empty: decodes
  };
  const Case cases[] = {
      {"full", R"({"access_token":"a","token_type":"bearer","refresh_token":"r","expires_in":60,"id_token":"i"})", ""},
      {"expires_in as text", R"({"access_token":"a","expires_in":"60"})",
       "oauth2: member \"expires_in\" of the answer is not a number"},
      {"no access token", R"({"token_type":"Bearer"})", "oauth2: server response missing access_token"},
      {"not an object", R"(["a"])", "oauth2: the answer is not a JSON object"},
      {"not JSON", "access_token=a", "oauth2: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto t = internal::ParseTokenResponse(c.Body);
    // The values expected below are the same for each row that decodes, so a new row without an
    // error must also carry 60, "i" and "r", or bring its own expectations.
    if (c.Error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().Message();
      EXPECT_EQ(t->ExpiresIn, 60);
      EXPECT_EQ(t->IDToken, "i");
      EXPECT_EQ(t->RefreshToken, "r");
    } else {
      // A failed ASSERT leaves the whole test, so the rows after it do not run.
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), c.Error);
    }
  }
}

TEST(AuthCodeURL, ParametersSortedWithChallengeAndNonce) {
  AuthCodeRequest req{.RedirectURI = "https://app.test/cb", .State = "xyz"};
  // With no scopes, challenge or nonce, "scope=" is still present while the code_challenge pair
  // and the nonce are left out entirely.
  auto plain = AuthCodeURL("https://idp.test/auth", "c", req);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "https://idp.test/auth?client_id=c&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&response_type=code&"
                    "scope=&state=xyz");
  req.Scopes = {"openid", "email"};
  req.CodeChallenge = "ch";
  req.Nonce = "nn";
  // The endpoint's own prompt=login is sorted in among the added parameters, between nonce and
  // redirect_uri, and the space between the two scopes is written as a plus sign.
  auto full = AuthCodeURL("https://idp.test/auth?prompt=login", "c", req);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, "https://idp.test/auth?client_id=c&code_challenge=ch&code_challenge_method=S256&nonce=nn&"
                   "prompt=login&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&response_type=code&scope=openid+email&"
                   "state=xyz");
}

TEST(Discovery, MembersOfTheWrongTypeFail) {
  // Members the parser does not know are skipped whatever their type, here an object; a known
  // member of the wrong type fails the document.
  auto ok = ParseProviderMetadata(R"({"token_endpoint":"t","scopes_supported":["openid"],"unknown":{"a":1}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->TokenEndpoint, "t");
  EXPECT_EQ(ok->ScopesSupported, std::vector<std::string>{"openid"});
  auto bad = ParseProviderMetadata(R"({"token_endpoint":5})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "discovery document: \"token_endpoint\" is not a string");
  // The trailing slash of the issuer is not doubled in front of .well-known.
  EXPECT_EQ(DiscoveryURL("https://idp.test/realms/main/"), "https://idp.test/realms/main/.well-known/openid-configuration");
}

}  // namespace
}  // namespace brinmor::platform::oauth2
