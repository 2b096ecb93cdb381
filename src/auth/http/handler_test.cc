/*
 * Runs authentication sections through NewHandler and checks which middleware comes out, or which
 * error. In the selection test Decode turns YAML into a ServerConfig, NewHandler builds the
 * handler, and RefusalOf sends it a bare request and names the refusal a client would see. Two
 * further tests send credentials: one a Basic user and password, the other bearer tokens signed by
 * an issuer started on loopback, with a config filled in by hand. The plain tests drive coroutines
 * with RunCoroutine; the bearer test is itself a coroutine and shares its executor with the
 * issuer.
 */
#include "auth/http/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "auth/http/testing/serve.h"
#include "auth/http/testing/users_file.h"
#include "common/util/masked_string.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/proxy.h"
#include "platform/http/recorder.h"
#include "platform/record/decode.h"
#include "platform/record/yaml.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::http {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
namespace phttp = platform::http;

using testing::UsersFile;

// The section as an operator writes it.
ServerConfig Decode(const std::string& yaml) {
  // A failure below is recorded without ending the test, so the caller still gets a config: the
  // default one when the text does not parse.
  ServerConfig config;
  auto parsed = platform::record::ParseYaml(yaml);
  EXPECT_TRUE(parsed.has_value()) << yaml;
  if (!parsed) return config;
  Status st = platform::record::DecodeStrict(*parsed, config);
  // The streamed message is evaluated only when the expectation fails, which is when st holds an
  // error to read.
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return config;
}

// What kind of refusal a request without credentials gets.
std::string RefusalOf(const Handler& handler) {
  // The request carries neither Authorization nor Cookie, so the answer depends on the chosen
  // middleware alone.
  auto r = phttp::NewServerRequest(Background(), "GET", "/");
  if (!r) return "no request";
  // bind_front keeps a copy of the Handler; the copy shares the same middleware through its
  // shared_ptr.
  testing::Answer a = RunCoroutine(testing::Serve(std::bind_front(&Handler::Wrap, handler), *r));
  if (a.Passed) return "open";
  // Basic is told apart by its challenge field, so it is tested before the two kinds of 401 that
  // are known by their bodies.
  if (a.Header.Get("WWW-Authenticate").starts_with("Basic realm=")) return "basic 401";
  if (a.Code == 401 && a.Body == "{\"error\":\"unauthorized\"}\n") return "bearer 401";
  // hmac and github both answer this way, so the label cannot separate them; the Kind() check in
  // Selection does.
  if (a.Code == 401 && a.Body == "Unauthorized\n") return "plain 401";
  // The Location is part of the label, which lets a case check the login path: "login 303 /in" for
  // `login-path: /in`.
  if (a.Code == 303) return "login 303 " + a.Header.Get("Location");
  return "other " + std::to_string(a.Code) + " " + a.Body;
}

// The cases cover an explicit `type`, the precedence between sections when `type` is absent, and
// which settings are enough to select a section. No identity provider is started here, so the jwt
// and oidc cases that expect success also show that building does not wait for one to answer.
TEST(NewHandler, Selection) {
  UsersFile users;
  const std::string basic = "basic: {htpasswd-file: " + users.Path() + "}\n";
  const std::string jwt = "jwt: {issuer: 'http://127.0.0.1:9', audiences: [api]}\n";
  const std::string hmac = "hmac: {shared-key: k}\n";
  const std::string github = "github: {client-id: app, client-secret: s}\n";
  const std::string oidc = "oidc: {url: 'http://127.0.0.1:9', client-id: c, redirect-uri: /auth/callback}\n";
  // An empty Error means the handler must be built, and then Kind and Refusal are compared;
  // otherwise only the error text is.
  struct Case {
    const char* Name;
    std::string Yaml;
    std::string Kind;     // on success
    std::string Refusal;  // of a request without credentials
    std::string Error;    // the whole message, or a part of it when partial is set
    bool Partial = false;
  };
  // Several precedence cases write the sections against the order of preference, so that position
  // in the YAML cannot explain the result: in hmac, jwt, basic, github the last one wins, and in
  // oidc, jwt it is jwt. With a `type`, the other sections are ignored even when they rank higher,
  // as with basic chosen beside github.
  const std::vector<Case> cases = {
      {"nothing set: open", "{}", "", "open", ""},
      {"only providers: open", "providers: [a]", "", "open", ""},
      {"type basic", "type: basic\n" + basic, "basic", "basic 401", ""},
      {"type jwt", "type: jwt\n" + jwt, "jwt", "bearer 401", ""},
      {"type hmac", "type: hmac\n" + hmac, "hmac", "plain 401", ""},
      {"type github", "type: github\n" + github, "github", "plain 401", ""},
      {"Basic in capitals is unknown", "type: Basic\n" + basic, "", "",
       "unknown auth type \"Basic\" — use one of: github, basic, hmac, jwt, oidc"},
      {"unknown type", "type: ldap", "", "", "unknown auth type \"ldap\" — use one of: github, basic, hmac, jwt, oidc"},
      {"basic before jwt", basic + jwt, "basic", "basic 401", ""},
      {"github before everything", hmac + jwt + basic + github, "github", "plain 401", ""},
      {"hmac before jwt", jwt + hmac, "hmac", "plain 401", ""},
      {"jwt alone", jwt, "jwt", "bearer 401", ""},
      {"type jwt ignores a populated basic section", "type: jwt\n" + basic + jwt, "jwt", "bearer 401", ""},
      {"type basic ignores github", "type: basic\n" + github + basic, "basic", "basic 401", ""},
      {"a throttle setting alone selects basic, whose empty path is the working folder",
       "basic: {throttle: {disabled: true}}", "", "", "should be 0600 or 0400", true},
      {"realm alone selects basic", "basic: {realm: r}", "", "", "error: basic auth file permissions are too open d", true},
      {"hmac without a key", "hmac: {max-request-size: 5}", "", "", "hmac: shared key must not be empty"},
      {"type hmac with no section", "type: hmac", "", "", "hmac: shared key must not be empty"},
      {"one key of the github section", "github: {config-file: x}\n" + basic, "github", "plain 401", ""},
      {"type oidc", "type: oidc\n" + oidc, "oidc", "login 303 /login", ""},
      {"oidc alone", oidc, "oidc", "login 303 /login", ""},
      {"jwt before oidc", oidc + jwt, "jwt", "bearer 401", ""},
      {"oidc with its own login path", "oidc: {url: 'http://127.0.0.1:9', redirect-uri: 'https://a.example/cb', login-path: /in}",
       "oidc", "login 303 /in", ""},
      {"oidc without redirect-uri", "oidc: {url: 'http://127.0.0.1:9', client-id: c}", "", "",
       "oidc auth: redirect-uri is required to complete a login"},
      {"oidc redirect-uri without a path", "oidc: {url: 'http://127.0.0.1:9', redirect-uri: 'https://a.example'}", "", "",
       "oidc auth: redirect-uri \"https://a.example\" must be a valid absolute URL with a path"},
      {"oidc redirect-uri that does not parse", "oidc: {url: 'http://127.0.0.1:9', redirect-uri: 'http://[::1/cb'}", "", "",
       "oidc auth: redirect-uri \"http://[::1/cb\" must be a valid absolute URL with a path"},
      {"oidc client that cannot be made comes first",
       "oidc: {url: 'http://127.0.0.1:9', client-secret: s, client-secret-file: /f}", "", "",
       "failed to resolve oidc client secret: client-secret and client-secret-file are mutually exclusive"},
      {"jwt with an unknown algorithm", "jwt: {issuer: 'http://127.0.0.1:9', signature_algorithm: XX999}", "", "",
       "XX999", true},
      // A list or map written empty is a setting: its section is chosen, and then refuses or
      // fails to build; it never leaves the surface open.
      {"basic users: []", "basic: {users: []}", "", "", "should be 0600 or 0400", true},
      {"jwt audiences: []", "jwt: {audiences: []}", "", "", "issuer must be provided"},
      {"jwt signature_algorithms: []", "jwt: {signature_algorithms: []}", "", "", "issuer must be provided"},
      {"jwt claim_predicates: {}", "jwt: {claim_predicates: {}}", "", "", "issuer must be provided"},
      {"github principals allow-list: []", "github: {principals: {allow-list: []}}", "github", "plain 401", ""},
      {"github principals deny-list: []", "github: {principals: {deny-list: []}}", "github", "plain 401", ""},
      {"hmac signed-headers: []", "hmac: {signed-headers: []}", "", "", "hmac: shared key must not be empty"},
      {"oidc scopes: []", "oidc: {scopes: []}", "", "", "failed to create new oidc endpoint", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto handler = RunCoroutine(NewHandler(Background(), Decode(c.Yaml)));
    if (!c.Error.empty()) {
      // Kind() is read only when this assertion fails, and then the handler does exist. A failed
      // ASSERT also ends the whole test, so later cases do not run.
      ASSERT_FALSE(handler.has_value()) << "kind " << (*handler)->Kind();
      if (c.Partial) {
        EXPECT_NE(handler.error().Message().find(c.Error), std::string::npos) << handler.error().Message();
      } else {
        EXPECT_EQ(handler.error().Message(), c.Error);
      }
      continue;
    }
    ASSERT_TRUE(handler.has_value()) << handler.error().Message();
    EXPECT_EQ((*handler)->Kind(), c.Kind);
    EXPECT_EQ(RefusalOf(**handler), c.Refusal);
    auto [login, has_login] = (*handler)->LoginRoutes();
    // LoginRoutes is checked for each handler that gets built, so a kind that wrongly offers login
    // routes fails here too.
    EXPECT_EQ(has_login, c.Kind == "oidc") << "only the cookie login has login routes";
    if (has_login) {
      EXPECT_EQ(login->CallbackPath(), c.Yaml.find("/cb") != std::string::npos ? "/cb" : "/auth/callback");
      EXPECT_EQ(login->LogoutPath(), "/logout");
    }
  }
}

// Goes past the choice of middleware: a known user must reach the next handler, and the principal
// must be the user name without the password.
TEST(NewHandler, BasicSurfaceAdmitsItsUsers) {
  UsersFile users;
  auto handler = RunCoroutine(NewHandler(Background(), Decode("basic: {htpasswd-file: " + users.Path() + "}")));
  ASSERT_TRUE(handler.has_value()) << handler.error().Message();
  auto r = phttp::NewServerRequest(Background(), "GET", "/");
  ASSERT_TRUE(r.has_value());
  r->Header.Set("Authorization", phttp::BasicAuth("alice", "secret"));
  testing::Answer a = RunCoroutine(testing::Serve(std::bind_front(&Handler::Wrap, **handler), *r));
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Principal, "alice");
}

// Checks where a jwt surface looks for its token: the Authorization field first, and the
// auth_token cookie only when that field is absent.
BRINMOR_CO_TEST(NewHandler, BearerSurfaceReadsTheAuthTokenCookie) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto issuer = test::fakes::Issuer::Start(tasks, platform::jose::Algorithm::RS256, "k");
  BRINMOR_CO_ASSERT_OK(issuer);
  ServerConfig config;
  config.Type = "jwt";
  config.JWTAuthConfig.Issuer = (*issuer)->URL();
  config.JWTAuthConfig.Audiences = {"api"};
  // The three-argument NewHandler is needed here to hand the validator a client for the loopback
  // issuer.
  Options options;
  options.JWT.Client = test::fakes::LoopbackClient();
  auto handler = co_await NewHandler(Background(), config, options);
  BRINMOR_CO_ASSERT_OK(handler);
  // The two claim sets differ only in `aud`, and both tokens are signed with the same key, so a
  // refusal of the second one comes from its audience and not from its signature.
  nlohmann::ordered_json good_claims = {{"sub", "alice"}, {"aud", "api"}};
  nlohmann::ordered_json bad_claims = {{"sub", "alice"}, {"aud", "other"}};
  const std::string good = *(*issuer)->Sign("k", good_claims);
  const std::string bad = *(*issuer)->Sign("k", bad_claims);

  struct Case {
    std::string Name;
    std::string Authorization;
    std::string Cookie;
    int Code;
  };
  // Filled at run time because the tokens exist only once the issuer has signed them.
  std::vector<Case> cases;
  cases.push_back({"header", "Bearer " + good, "", 200});
  // The token has to be found behind another cookie in the same field.
  cases.push_back({"auth_token cookie", "", "theme=dark; auth_token=" + good, 200});
  // The token itself is good; only the cookie's name is wrong.
  cases.push_back({"another cookie", "", "session=" + good, 401});
  cases.push_back({"no token: one is required", "", "", 401});
  cases.push_back({"token for another audience", "Bearer " + bad, "", 401});
  // The cookie alone would pass, so a 401 proves that a bad header is not rescued by falling back
  // to it.
  cases.push_back({"the cookie is not read when a header is there", "Bearer " + bad, "auth_token=" + good, 401});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = testing::NewRequest(Background(), c.Authorization, c.Cookie);
    BRINMOR_CO_ASSERT_OK(r);
    testing::Answer a = co_await testing::Serve(std::bind_front(&Handler::Wrap, **handler), *r);
    EXPECT_EQ(a.Code, c.Code);
    if (c.Code == 200) {
      EXPECT_EQ(a.Principal, "alice");
    }
  }
  // Stopped after the last case, so the issuer is up for the whole loop.
  co_await (*issuer)->Stop();
}

}  // namespace
}  // namespace brinmor::auth::http
