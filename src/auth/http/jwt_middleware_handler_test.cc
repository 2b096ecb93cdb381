/*
 * Tests the bearer middleware directly against a response recorder, and through a running server
 * with the principal authoriser behind it. Signed tokens come from a fake issuer, and Record or
 * Answer stands in as the next handler and reports which identity reached it. Record copies what
 * it finds in the request context into a shared Seen, which the test reads once ServeHTTP has been
 * awaited. A log writer that keeps its records lets the table of cases check what was logged as
 * well as what was answered.
 */
#include "auth/http/jwt_middleware_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/http/principal_handler.h"
#include "auth/principal.h"
#include "auth/sources.h"
#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::http::jwt_middleware {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using json = nlohmann::ordered_json;
namespace phttp = platform::http;
namespace jose = platform::jose;
using test::fakes::Issuer;

struct Lines final : platform::log::Writer {
  // A member may share the name of its struct only while the struct declares no constructor;
  // adding one to Lines would stop this from compiling.
  std::vector<json> Lines;
  Status Write(std::string_view r) override {
    Lines.push_back(json::parse(r));
    return Ok();
  }
};

// What the next handler saw.
struct Seen {
  // The flags start as false and change only when Record runs, so after a refusal they still hold
  // these values.
  bool Called = false;
  std::string Principal;
  bool HasPrincipal = false;
  bool HasRegistered = false;
  bool HasCustom = false;
  json Custom;
  bool HasTokenEntry = false;
};

// The shared pointer lets the bound handler and the test hold the same object.
asio::awaitable<void> Record(std::shared_ptr<Seen> seen, phttp::ResponseWriter& w, phttp::Request& r) {
  seen->Called = true;
  std::tie(seen->Principal, seen->HasPrincipal) = auth::AuthenticatedPrincipalFromContext(r.Context());
  seen->HasRegistered = auth::AuthenticatedRegisteredClaimsFromContext(r.Context()).second;
  std::tie(seen->Custom, seen->HasCustom) = auth::AuthenticatedCustomClaimsFromContext(r.Context());
  // Tells a validated token that names nobody from a request that had no token at all.
  seen->HasTokenEntry = jose::ValidatedTokenFromContext(r.Context()) != nullptr;
  (void)co_await w.WriteString("ok");
}

auth::jwt::ValidatorOptions Direct() {
  auth::jwt::ValidatorOptions o;
  o.Client = test::fakes::LoopbackClient();
  return o;
}

// The fake issuer, serving for the whole test.
using BearerMiddlewareTest = brinmor::testing::FakeFixture<Issuer>;

// A validator of the issuer's tokens for "api", signed with `alg` (or the default ones).
Result<std::unique_ptr<auth::jwt::TokenValidator>> ValidatorOf(const Issuer& idp, std::string alg) {
  auth::jwt::ValidatorConfig config;
  config.Issuer = idp.URL();
  config.Audiences = {"api"};
  config.SignatureAlgorithm = std::move(alg);
  return auth::jwt::NewValidatorFromConfigWithOptions(&config, Direct());
}

BRINMOR_CO_TEST_F(BearerMiddlewareTest, TokenSourcesAndRefusals) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.AddKey(jose::Algorithm::RS256, "k"));
  auto validator = ValidatorOf(idp, "");
  BRINMOR_CO_ASSERT_OK(validator);
  // Moved into a shared pointer so that the handlers of the different cases use one validator.
  auth::jwt::TokenValidatorPtr shared = std::move(*validator);
  const std::string good = *idp.Sign("k", {{"sub", "alice"}, {"aud", "api"}, {"team", "a"}});
  // Signed with the same key and for the same subject as the good token, so the refusal has to
  // come from the audience.
  const std::string bad = *idp.Sign("k", {{"sub", "alice"}, {"aud", "elsewhere"}});

  struct Case {
    const char* Name;
    std::vector<std::string> Authorization;
    std::string Cookie;
    bool Require;
    int WantStatus;
    std::string WantPrincipal;  // empty: no identity
    std::string WantLogged;     // the error logged with a refusal, when checked
  };
  // The rows mostly carry the same valid token and vary how it arrives. "bad header with a good
  // cookie" shows that the cookie does not rescue a malformed header. The last row sets Require to
  // false, to show that an invalid token is refused even where having none would pass.
  const Case cases[] = {
      {"bearer", {"Bearer " + good}, "", true, 200, "alice", ""},
      {"lower case and spaces", {"bearer    " + good}, "", true, 200, "alice", ""},
      {"upper case and a tab", {"BEARER\t" + good}, "", true, 200, "alice", ""},
      {"DPoP is refused", {"DPoP " + good}, "", true, 401, "",
       "DPoP tokens are not accepted: their proof is not checked"},
      {"scheme alone", {"Bearer"}, "", true, 401, "", "authorization header format must be Bearer {token}"},
      {"another scheme", {"Token " + good}, "", true, 401, "", ""},
      {"three fields", {"Bearer a b"}, "", true, 401, "", ""},
      {"two headers", {"Bearer " + good, "Bearer " + good}, "", true, 401, "", "more than one Authorization header"},
      {"bad header with a good cookie", {"Bearer"}, "auth_token=" + good, true, 401, "", ""},
      {"cookie", {}, "theme=dark; auth_token=" + good, true, 200, "alice", ""},
      {"quoted cookie", {}, "auth_token=\"" + good + "\"", true, 200, "alice", ""},
      {"other cookie only", {}, "session=" + good, true, 401, "", "no token provided"},
      {"nothing, token optional", {}, "", false, 200, "", ""},
      {"nothing, token required", {}, "", true, 401, "", "no token provided"},
      {"invalid token", {"Bearer " + bad}, "", false, 401, "", "jose: token is not for an accepted audience"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh writer for each case, so the count of one line below covers this request alone.
    auto lines = std::make_shared<Lines>();
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(lines));
    auto req = phttp::NewServerRequest(ctx, "GET", "/");
    BRINMOR_CO_ASSERT_OK(req);
    // Add rather than Set, so that the "two headers" row really carries two values; an empty list
    // leaves the header absent, which is what lets the cookie rows reach the cookie.
    for (const auto& a : c.Authorization) req->Header.Add("Authorization", a);
    if (!c.Cookie.empty()) req->Header.Add("Cookie", c.Cookie);
    auto seen = std::make_shared<Seen>();
    Handler handler(shared, "auth_token", Options{.RequireToken = c.Require});
    auto wrapped = handler.Wrap(phttp::MakeHandler(std::bind_front(&Record, seen)));
    phttp::ResponseRecorder w;
    co_await wrapped->ServeHTTP(w, *req);
    EXPECT_EQ(w.Code(), c.WantStatus);
    // The next handler must run exactly when the request is let through, so a refusal that still
    // called it would fail here.
    EXPECT_EQ(seen->Called, c.WantStatus == 200);
    if (c.WantStatus == 401) {
      EXPECT_EQ(json::parse(w.Body()), json({{"error", "unauthorized"}}));
      // The audience error begins with "jose", so finding that word in the body would mean the
      // cause had reached the caller.
      EXPECT_EQ(w.Body().find("jose"), std::string::npos);
      // Guards the index that follows: with no line logged, Lines[0] would be out of range.
      BRINMOR_CO_ASSERT(lines->Lines.size() == 1u);
      EXPECT_EQ(lines->Lines[0]["level"], "error");
      EXPECT_EQ(lines->Lines[0]["message"], "unauthorized");
      if (!c.WantLogged.empty()) {
        EXPECT_EQ(lines->Lines[0]["error"], c.WantLogged);
      }
    } else {
      EXPECT_EQ(seen->Principal, c.WantPrincipal);
      EXPECT_EQ(seen->HasPrincipal, !c.WantPrincipal.empty());
      EXPECT_EQ(seen->HasRegistered, !c.WantPrincipal.empty());
      // In this table the one 200 without a principal is also the one without a token, so the same
      // condition serves both flags. A token without a subject would break that and is tested on
      // its own below.
      EXPECT_EQ(seen->HasTokenEntry, !c.WantPrincipal.empty());
      if (!c.WantPrincipal.empty()) {
        EXPECT_EQ(seen->Custom["team"], "a");
      }
    }
  }

  // A token without a subject passes but names nobody; its payload is still the custom claims.
  {
    auto req = phttp::NewServerRequest(Background(), "GET", "/");
    req->Header.Set("Authorization", "Bearer " + *idp.Sign("k", {{"aud", "api"}, {"team", "b"}}));
    auto seen = std::make_shared<Seen>();
    phttp::ResponseRecorder w;
    // The empty cookie name turns the cookie lookup off. The temporary Handler and the wrapped
    // handler live until the end of the full expression, and so until the awaited call is done.
    co_await Handler(shared, "").Wrap(phttp::MakeHandler(std::bind_front(&Record, seen)))->ServeHTTP(w, *req);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_FALSE(seen->HasPrincipal);
    EXPECT_FALSE(seen->HasRegistered);
    EXPECT_TRUE(seen->HasCustom);
    EXPECT_EQ(seen->Custom["team"], "b");
  }
}

// A validator of another kind, whose claims are a plain map.
struct MapValidator final : auth::jwt::TokenValidator {
  std::string String() const override { return "map"; }
  asio::awaitable<Result<auth::jwt::TokenClaims>> ValidateToken(Context, std::string) const override {
    // A ClaimsMap is not the type that Serve casts to, so the cast gives null and this "sub" is
    // not taken as a principal.
    co_return auth::jwt::TokenClaims(jose::ClaimsMap(json{{"sub", "alice"}}));
  }
};

BRINMOR_CO_TEST(BearerMiddleware, ValidatorOfAnotherKind) {
  auto req = phttp::NewServerRequest(Background(), "GET", "/");
  BRINMOR_CO_ASSERT_OK(req);
  // MapValidator ignores the token's text, but the header still needs its two fields to get past
  // TokenFromHeader.
  req->Header.Set("Authorization", "Bearer opaque");
  auto seen = std::make_shared<Seen>();
  phttp::ResponseRecorder w;
  co_await Handler(std::make_shared<MapValidator>(), "").Wrap(phttp::MakeHandler(std::bind_front(&Record, seen)))
      ->ServeHTTP(w, *req);
  EXPECT_EQ(w.Code(), 200);
  // Serve stores the token entry before it looks at the type of the claims, so the entry is there
  // although no identity is.
  EXPECT_TRUE(seen->HasTokenEntry);
  EXPECT_FALSE(seen->HasPrincipal);
  EXPECT_FALSE(seen->HasCustom);
}

asio::awaitable<void> Answer(phttp::ResponseWriter& w, phttp::Request& r) {
  // Writes the principal's ID, or the error's message when there is none, so the body shows which
  // of the two happened.
  auto p = NewPrincipalExtractor({std::make_shared<JWTPrincipalSource>()})->ExtractPrincipal(r.Context());
  (void)co_await w.WriteString(p ? (*p)->ID : p.error().Message());
}

// Over a real server: the bearer middleware, the principal authoriser, and a handler that asks
// a principal extractor who is calling.
BRINMOR_CO_TEST_F(BearerMiddlewareTest, OverTheWireWithPrincipalAuthorisation) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.AddKey(jose::Algorithm::ES256, "k"));
  auto validator = ValidatorOf(idp, "ES256");
  BRINMOR_CO_ASSERT_OK(validator);

  common::acl::PrincipalACLConfig acl;
  acl.DenyList = {"mallory"};
  auto server = common::httpserver::NewServer(common::httpserver::Config{});
  // The order matters: the bearer middleware has to run first, because the authoriser judges the
  // principal that it puts in the context.
  server->Use({Handler(std::move(*validator), "auth_token", Options{.RequireToken = true}).Middleware(),
               auth::http::principal::Handler(acl).Middleware()});
  server->AddHandlerFunc("/", &Answer);
  auto running = co_await common::httpserver::testing::Start(Tasks(), server);
  BRINMOR_CO_ASSERT_OK(running);
  const std::string url = running->Url + "/";

  phttp::Client client = test::fakes::LoopbackClient();
  const std::string alice = "Bearer " + *idp.Sign("k", {{"sub", "alice"}, {"aud", "api"}});
  const std::string mallory = "Bearer " + *idp.Sign("k", {{"sub", "mallory"}, {"aud", "api"}});
  struct Case {
    const char* Name;
    std::vector<std::string> Authorization;
    int WantStatus;
    std::string WantBody;
  };
  // The bodies tell which layer refused: the JSON 401 is the bearer middleware's answer, the plain
  // "Forbidden" the authoriser's. The token for mallory is valid, so it passes the first layer and
  // is stopped by the deny list.
  const Case cases[] = {
      {"alice", {alice}, 200, "alice"},
      {"mallory is denied", {mallory}, 403, "Forbidden\n"},
      {"two headers", {alice, alice}, 401, "{\"error\":\"unauthorized\"}\n"},
      {"no token", {}, 401, "{\"error\":\"unauthorized\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto req = phttp::Request::New(Background(), "GET", url);
    BRINMOR_CO_ASSERT_OK(req);
    for (const auto& a : c.Authorization) req->Header.Add("Authorization", a);
    // The request is moved into Do, so each case builds its own.
    auto resp = co_await client.Do(Background(), std::move(*req));
    BRINMOR_CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->StatusCode, c.WantStatus);
    // The limit is 1 << 16 = 65536 bytes, far more than the longest expected body.
    auto body = co_await resp->ReadBody(1 << 16);
    BRINMOR_CO_ASSERT_OK(body);
    EXPECT_EQ(*body, c.WantBody);
  }
  co_await common::httpserver::testing::Stop(Tasks(), *running);
}

}  // namespace
}  // namespace brinmor::auth::http::jwt_middleware
