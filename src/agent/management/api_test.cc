/*
 * Drives the management API's metadata routes through their HTTP handler, without a socket on the
 * agent's side, and checks the status, content type and text of the answers. MakeWorld fills a
 * tunnel manager and wraps its search service in a MetadataResource; Call sends one request to the
 * resulting handler and returns an Answer. The identity and account tests reuse only the manager
 * and build their own resources around fixed tokens. The account test also starts a real HTTP
 * server as the upstream.
 */
#include "agent/management/api.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/management/api_testing.h"
#include "auth/oidc/token_file.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/testing/server.h"
#include "platform/jose/base64url.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
using json = nlohmann::ordered_json;
using testing::Answer;
using testing::Call;
using testing::Keys;
using testing::Seq;

// Three tunnels: a reverse one of the "probe" type with settings, tags, a TLS client and an empty
// ACL; a forward one; and a bare reverse one with nothing set.
struct World {
  std::shared_ptr<testing::ProbeBuilds> Builds = std::make_shared<testing::ProbeBuilds>();
  std::shared_ptr<types::Registry> Registry;
  tunnels::ManagerServicePtr Manager;
  std::shared_ptr<types::ReverseConfig> Web;
  std::shared_ptr<types::ForwardConfig> Fwd;
  std::shared_ptr<types::ReverseConfig> Bare;
  std::shared_ptr<MetadataResource> Resource;
  phttp::HandlerPtr Handler;
};

// Builds the parts in the order they depend on each other. Without with_tunnels the manager stays
// empty and Web, Fwd and Bare are null. Without with_registry only the resource lacks the server
// types; the manager still has them, so the tunnels are the same and just the masking has less to
// go by.
World MakeWorld(asio::any_io_executor ex, bool with_tunnels = true, bool with_registry = true) {
  World w;
  w.Registry = testing::ProbeRegistry(w.Builds);
  w.Manager = testing::NewManager(ex, w.Registry);
  if (with_tunnels) {
    w.Web = std::make_shared<types::ReverseConfig>();
    w.Web->TunnelName = "web";
    w.Web->TunnelType = "probe";
    w.Web->TunnelEndpoint = "https://tunnels.example.test";
    w.Web->TunnelTags = std::vector<std::string>{"a", "b"};
    w.Web->Hostname = "web.example.test";
    w.Web->TunnelTLSClient = std::make_shared<common::tlsconfig::ClientConfig>();
    w.Web->TunnelTLSClient->RootCAFile = "/etc/ca.pem";
    // Present but with no field set: the security route is expected to leave it out, so its answer
    // holds tls_client alone.
    w.Web->TunnelNetworkACL = std::make_shared<common::acl::NetworkACLConfig>();
    auto settings = json::parse(R"({"path":"/srv","token":"t0p","password":"hunter2",
        "nested":{"key":"k1","plain":"p1"},"items":[{"key":"k2","plain":"p2"}],"stray":"s"})");
    // TunnelConfig has to hold a value before the loop writes through it. Bare skips this step,
    // and its view must still show config as {}.
    w.Web->TunnelConfig.emplace();
    for (auto it = settings.begin(); it != settings.end(); ++it) (*w.Web->TunnelConfig)[it.key()] = it.value();

    w.Fwd = std::make_shared<types::ForwardConfig>();
    w.Fwd->TunnelName = "fwd";
    w.Fwd->ListenAddress = "127.0.0.1:9000";
    w.Fwd->TunnelConfig.emplace();
    (*w.Fwd->TunnelConfig)["x"] = "1";

    w.Bare = std::make_shared<types::ReverseConfig>();
    w.Bare->TunnelName = "bare";
    w.Bare->TunnelType = "plain";
    w.Bare->Hostname = "a<b>&c";
    w.Manager->Add({w.Web, w.Fwd, w.Bare});
  }
  MetadataResourceOptions o;
  o.SearchService = w.Manager->GetSearchService();
  if (with_registry) o.ServerTypes = w.Registry;
  w.Resource = NewMetadataResource(std::move(o));
  w.Handler = w.Resource->Handler();
  return w;
}

// One request and what must come back. The defaults of the last three members switch their checks
// off, so a row can stop after Code, as the two 405 rows do.
struct RouteCase {
  std::string Name;
  std::string Method;
  std::string Target;
  std::string Body;
  int Code;
  // Compared when not empty.
  std::string ExactBody = {};
  std::string ContentType = {};
  // The number of elements of an array answer; -1: not an array check.
  int Count = -1;
};

// Needs a world made with tunnels, since it reads the IDs of Web and Bare. An empty ExactBody
// means no comparison rather than an empty answer, so the HEAD row checks only status and content
// type. A missing or malformed search body expects all 3 tunnels, while an unknown id expects an
// empty array.
std::vector<RouteCase> RouteCases(const World& w) {
  const std::string web = w.Web->ID(), bare = w.Bare->ID();
  const std::string nf = "404 page not found\n", text = "text/plain; charset=utf-8", js = "application/json";
  return {
      {"every tunnel", "GET", "/tunnels", "", 200, "", js, 3},
      {"search by id", "POST", "/search", Sprintf(R"({"id":%q})", web), 200, "", js, 1},
      {"search by an unknown id", "POST", "/search", R"({"id":"nope"})", 200, "[]\n", js},
      {"search by name", "POST", "/search", R"({"names":["fwd","bare"]})", 200, "", js, 2},
      {"search with an empty body lists all", "POST", "/search", "", 200, "", js, 3},
      {"search with a body that is not JSON lists all", "POST", "/search", "{nope", 200, "", js, 3},
      {"unknown tunnel", "GET", "/tunnel/nope", "", 404, nf, text},
      {"unknown tunnel part", "GET", "/tunnel/nope/config", "", 404, nf, text},
      {"trailing slash is the router's", "GET", "/tunnel/" + web + "/", "", 404, nf, text},
      {"another method", "DELETE", "/tunnels", "", 405},
      {"GET of the search", "GET", "/search", "", 405},
      {"no security settings", "GET", "/tunnel/" + bare + "/security", "", 200, "{}\n", js},
      {"a TLS client only; the empty ACL counts as none", "GET", "/tunnel/" + web + "/security", "", 200,
       R"({"tls_client":{"root_ca_file":"/etc/ca.pem"}})" "\n", js},
      {"tags", "GET", "/tunnel/" + web + "/tags", "", 200, "[\"a\",\"b\"]\n", js},
      {"no tags", "GET", "/tunnel/" + bare + "/tags", "", 200, "null\n", js},
      {"head of a tunnel", "HEAD", "/tunnel/" + web, "", 200, "", js},
      {"identity without a token source", "GET", "/identity", "", 404, nf, text},
      {"account without an account service", "GET", "/account", "", 404, nf, text},
  };
}

BRINMOR_CO_TEST(MetadataResourceTest, RoutesAnswerAsTheTableSays) {
  World w = MakeWorld(co_await asio::this_coro::executor);
  for (const RouteCase& c : RouteCases(w)) {
    SCOPED_TRACE(c.Name);
    Answer a = co_await Call(w.Handler, c.Method, c.Target, c.Body);
    EXPECT_EQ(a.Code, c.Code) << a.Body;
    if (!c.ExactBody.empty()) {
      EXPECT_EQ(a.Body, c.ExactBody);
    }
    if (!c.ContentType.empty()) {
      EXPECT_EQ(a.ContentType, c.ContentType);
    }
    // -1 skips this block; 0 would still demand an empty array. is_array is checked too, because
    // size also answers for an object, where it counts members.
    if (c.Count >= 0) {
      json list = a.JSON();
      EXPECT_TRUE(list.is_array());
      EXPECT_EQ(static_cast<int>(list.size()), c.Count);
    }
  }
}

BRINMOR_CO_TEST(MetadataResourceTest, NoTunnelsIsAnEmptyArray) {
  World w = MakeWorld(co_await asio::this_coro::executor, false);
  Answer a = co_await Call(w.Handler, "GET", "/tunnels");
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Body, "[]\n");
}

// Compares views of the same tunnel from the list, its own route and its config route, which must
// agree in full. The raw text is searched as well, so a secret is noticed even in a member that no
// comparison looks at.
BRINMOR_CO_TEST(MetadataResourceTest, ATunnelViewKeepsItsKeyOrderAndMasksSecretSettings) {
  World w = MakeWorld(co_await asio::this_coro::executor);
  Answer all = co_await Call(w.Handler, "GET", "/tunnels");
  json list = all.JSON();
  BRINMOR_CO_ASSERT(list.is_array() && list.size() == 3);
  // Every tunnel once; the views are looked at by name.
  json web, fwd_view;
  for (const json& t : list) {
    if (t["tunnel_config"]["name"] == "web") web = t;
    if (t["tunnel_config"]["name"] == "fwd") fwd_view = t;
  }
  BRINMOR_CO_ASSERT(web.is_object() && fwd_view.is_object());
  // Keys returns the names as they stood in the text, because ordered_json keeps insertion order;
  // the sorted json type would hide a change of order.
  EXPECT_EQ(Keys(web), Seq("tunnel_config,metadata,stats,has_extension,state"));
  EXPECT_EQ(web["state"], "registered");
  EXPECT_EQ(web["metadata"]["id"], w.Web->ID());

  Answer one = co_await Call(w.Handler, "GET", "/tunnel/" + w.Web->ID());
  EXPECT_EQ(one.JSON(), web);

  Answer config = co_await Call(w.Handler, "GET", "/tunnel/" + w.Web->ID() + "/config");
  json c = config.JSON();
  EXPECT_EQ(Keys(c), Seq("name,type,endpoint,tags,config,tls_server,tls_client,network_acl,hostname,extra_names,"
                           "subdomain,custom_domains,publish_public_ip,dns"));
  EXPECT_EQ(c["hostname"], "web.example.test");
  EXPECT_EQ(c["type"], "probe");
  EXPECT_TRUE(c["tls_server"].is_object());
  // path is a plain field and shows /srv; token and the nested keys are masked by type, password
  // by its Secret mark. stray is no field of ProbeSettings and is masked too. nested and items
  // keep their shape, so p1 and p2 stay readable.
  EXPECT_EQ(c["config"].dump(),
            R"({"items":[{"key":"******","plain":"p2"}],"nested":{"key":"******","plain":"p1"},)"
            R"("password":"******","path":"/srv","stray":"******","token":"******"})");
  EXPECT_EQ(web["tunnel_config"], c);
  // Nothing secret anywhere in the answers.
  for (const std::string& secret : Seq("t0p,hunter2,k1,k2,\"s\"")) {
    EXPECT_EQ(all.Body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(config.Body.find(secret), std::string::npos) << secret;
  }

  Answer fwd = co_await Call(w.Handler, "GET", "/tunnel/" + w.Fwd->ID() + "/config");
  json f = fwd.JSON();
  EXPECT_EQ(Keys(f), Seq("name,type,endpoint,tags,config,tls_server,tls_client,network_acl,listen_address"));
  EXPECT_EQ(f["listen_address"], "127.0.0.1:9000");
  // A forward tunnel has no server type to tell its settings' secrecy.
  EXPECT_EQ(f["config"].dump(), R"({"x":"******"})");

  Answer bare = co_await Call(w.Handler, "GET", "/tunnel/" + w.Bare->ID() + "/config");
  json b = bare.JSON();
  // Bare sets no settings, tags or ACL, and each has its own empty form: {} for config, null for
  // tags, an object for the ACL.
  EXPECT_EQ(b["config"], json::object());
  EXPECT_TRUE(b["tags"].is_null());
  EXPECT_TRUE(b["network_acl"].is_object());
  // Markup characters are escaped in the text, as the JSON answers escape them.
  EXPECT_EQ(b["hostname"], "a<b>&c");
  EXPECT_NE(bare.Body.find(R"("hostname":"a\u003cb\u003e\u0026c")"), std::string::npos) << bare.Body;
  EXPECT_NE(all.Body.find(R"("hostname":"a\u003cb\u003e\u0026c")"), std::string::npos);
}

// Without the field records the resource cannot tell plain settings from secret ones, so even path
// is hidden, and nested and items become one mask each instead of being walked.
BRINMOR_CO_TEST(MetadataResourceTest, WithoutTheServerTypesEverySettingIsMasked) {
  World w = MakeWorld(co_await asio::this_coro::executor, true, false);
  Answer a = co_await Call(w.Handler, "GET", "/tunnel/" + w.Web->ID() + "/config");
  EXPECT_EQ(a.JSON()["config"].dump(),
            R"({"items":"******","nested":"******","password":"******","path":"******","stray":"******","token":"******"})");
}

BRINMOR_CO_TEST(MetadataResourceTest, MetadataAndStatsOfOneTunnel) {
  World w = MakeWorld(co_await asio::this_coro::executor);
  Answer m = co_await Call(w.Handler, "GET", "/tunnel/" + w.Web->ID() + "/metadata");
  EXPECT_EQ(m.Code, 200);
  EXPECT_EQ(m.JSON()["id"], w.Web->ID());
  Answer s = co_await Call(w.Handler, "GET", "/tunnel/" + w.Web->ID() + "/stats");
  EXPECT_EQ(s.Code, 200);
  EXPECT_EQ(s.JSON()["established"], false);
  EXPECT_EQ(Keys(s.JSON()).front(), "start_time");
}

// ---- identity ----

class FixedTokens final : public brinmor::auth::TokenSource {
 public:
  explicit FixedTokens(Result<brinmor::auth::Token> token) : token_(std::move(token)) {}
  // The stored result is copied out, so each call gives the same answer, be it a token or an
  // error.
  asio::awaitable<Result<brinmor::auth::Token>> Token(Context) override { co_return token_; }

 private:
  Result<brinmor::auth::Token> token_;
};

// Joins three parts in the compact JWS form. The signature is plain text, so the result suits only
// code that reads the claims without verifying them.
std::string JWT(const std::string& payload) {
  return platform::jose::Base64URLEncode(R"({"alg":"none"})") + "." + platform::jose::Base64URLEncode(payload) + ".sig";
}

// With expiry left at its default, the identity cases expect the time to come from the exp claim,
// or token_expiry to be absent when there is no exp either.
brinmor::auth::Token TokenOf(std::string access, std::string refresh = "", brinmor::auth::WallTime expiry = {}) {
  brinmor::auth::Token t;
  t.AccessToken = brinmor::auth::Secret(std::move(access));
  t.RefreshToken = brinmor::auth::Secret(std::move(refresh));
  t.Expiry = expiry;
  return t;
}

struct IdentityCase {
  std::string Name;
  Result<brinmor::auth::Token> Token;
  int Code;
  std::string Body;
};

std::vector<IdentityCase> IdentityCases() {
  // 1700000000 seconds is 2023-11-14T22:13:20Z. The extra 250 ms must show as .25 and tell this
  // expiry apart from an exp in whole seconds.
  const brinmor::auth::WallTime kept = brinmor::auth::WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  // Uses the real error, since a missing token file must give 404 where other failures give 503.
  // If the path did exist, the first row would carry a plain error and fail on its code.
  Result<brinmor::auth::Token> missing = brinmor::auth::oidc::ResolveTokenFromFile("/nonexistent-folder/auth.yaml");
  // The opaque token has no dots to split at, and the middle part of a.b*c.d has a character
  // outside the base64url alphabet; neither yields a subject, hence 503. Claims that are absent
  // leave their member out of the answer.
  return {
      {"no token file yet", missing.has_value() ? Result<brinmor::auth::Token>(Error("the file exists")) : missing, 404,
       "404 page not found\n"},
      {"another failure", Result<brinmor::auth::Token>(Error("refresh refused")), 503,
       R"({"error":"failed to retrieve identity token"})" "\n"},
      {"an opaque token", TokenOf("opaque-token-text"), 503,
       R"({"error":"identity token contains no extractable subject"})" "\n"},
      {"a payload that is not base64url", TokenOf("a.b*c.d"), 503,
       R"({"error":"identity token contains no extractable subject"})" "\n"},
      {"claims, expiry from exp", TokenOf(JWT(R"({"sub":"u1","email":"u@example.test","name":"U","iss":"https://i.test","exp":1700000000})")),
       200,
       R"({"subject":"u1","email":"u@example.test","name":"U","issuer":"https://i.test","token_expiry":"2023-11-14T22:13:20Z","has_refresh_token":false})" "\n"},
      {"the token's own expiry wins over exp", TokenOf(JWT(R"({"sub":"u1","exp":1})"), "refresh", kept), 200,
       R"({"subject":"u1","token_expiry":"2023-11-14T22:13:20.25Z","has_refresh_token":true})" "\n"},
      {"a preferred user name, no exp", TokenOf(JWT(R"({"sub":"u2","preferred_username":"u.two"})")), 200,
       R"({"subject":"u2","preferred_username":"u.two","has_refresh_token":false})" "\n"},
  };
}

BRINMOR_CO_TEST(MetadataResourceTest, IdentityFromTheAgentsToken) {
  auto ex = co_await asio::this_coro::executor;
  World w = MakeWorld(ex, false);
  for (IdentityCase& c : IdentityCases()) {
    SCOPED_TRACE(c.Name);
    MetadataResourceOptions o;
    o.SearchService = w.Manager->GetSearchService();
    o.TokenSource = std::make_shared<FixedTokens>(c.Token);
    phttp::HandlerPtr handler = NewMetadataResource(std::move(o))->Handler();
    Answer a = co_await Call(handler, "GET", "/identity");
    EXPECT_EQ(a.Code, c.Code);
    EXPECT_EQ(a.Body, c.Body);
  }
}

TEST(IdentityFromTokenTest, ATokenBeyondTheBoundIsNotDecoded) {
  // The padding alone is kMaxIdentityTokenBytes long, and base64url turns three bytes into four
  // characters, so the token is over the bound. The short token with the same sub shows that
  // length makes the difference.
  std::string payload = R"({"sub":"u1","pad":")" + std::string(kMaxIdentityTokenBytes, 'x') + R"("})";
  EXPECT_EQ(IdentityFromToken(TokenOf(JWT(payload))).Subject, "");
  EXPECT_EQ(IdentityFromToken(TokenOf(JWT(R"({"sub":"u1"})"))).Subject, "u1");
  // A huge exp is ignored rather than overflowing the time.
  EXPECT_FALSE(IdentityFromToken(TokenOf(JWT(R"({"sub":"u1","exp":9223372036854775807})"))).TokenExpiry);
}

// ---- account ----

struct Upstream {
  int Status = 403;
  std::string Body = R"({"error":"forbidden","plan":null})";
  std::vector<std::string> Paths;
};

asio::awaitable<void> ServeUpstream(std::shared_ptr<Upstream> up, phttp::ResponseWriter& w, phttp::Request& r) {
  up->Paths.push_back(r.URL.Path);
  w.Header().Set("Content-Type", "text/weird");
  w.WriteHeader(up->Status);
  // Copied because WriteString is handed the string by move, and the test still compares the
  // answer with up->Body afterwards.
  std::string body = up->Body;
  (void)co_await w.WriteString(std::move(body));
}

BRINMOR_CO_TEST(MetadataResourceTest, AccountPassesTheServersAnswerThrough) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto up = std::make_shared<Upstream>();
  auto served = phttp::testing::StartServer(tasks, phttp::MakeHandler(std::bind_front(&ServeUpstream, up)));
  BRINMOR_CO_ASSERT_OK(served);
  World w = MakeWorld(ex, false);
  auto tokens = std::make_shared<FixedTokens>(TokenOf("tok"));

  // Builds a resource for one server address and token source. An empty url or a null source
  // leaves nobody to ask, and the route must then answer 404, not the 502 of a failed connection.
  auto handler_for = [&](std::string url, brinmor::auth::TokenSourcePtr source) {
    account::Options ao;
    ao.ServerURL = std::move(url);
    ao.TokenSource = source;
    ao.HTTP = phttp::testing::DirectClient();
    MetadataResourceOptions o;
    o.SearchService = w.Manager->GetSearchService();
    o.AccountService = std::make_shared<account::Service>(std::move(ao));
    return NewMetadataResource(std::move(o))->Handler();
  };

  phttp::HandlerPtr passing = handler_for(served->Url + "/brinmor", tokens);
  Answer a = co_await Call(passing, "GET", "/account");
  EXPECT_EQ(a.Code, 403);
  EXPECT_EQ(a.ContentType, "application/json");
  EXPECT_EQ(a.Body, up->Body);
  // The /brinmor path of the configured URL does not appear in the request, and the single entry
  // shows that the server was asked once.
  EXPECT_EQ(up->Paths, Seq("/api/account/summary"));

  phttp::HandlerPtr no_server = handler_for("", tokens);
  Answer none = co_await Call(no_server, "GET", "/account");
  EXPECT_EQ(none.Code, 404);

  phttp::HandlerPtr no_tokens = handler_for(served->Url, nullptr);
  Answer unsigned_in = co_await Call(no_tokens, "GET", "/account");
  EXPECT_EQ(unsigned_in.Code, 404);

  std::string gone = served->Url;
  // Awaited before the next request, so the server has stopped answering and the client meets a
  // failed connection, which must become a 502.
  co_await served->Server->Shutdown(Background());
  phttp::HandlerPtr unreachable = handler_for(gone, tokens);
  Answer bad = co_await Call(unreachable, "GET", "/account");
  EXPECT_EQ(bad.Code, 502);
  EXPECT_EQ(bad.Body, R"({"error":"failed to reach brinmor server"})" "\n");
  (void)co_await tasks.Stop(5 * Second);
}

}  // namespace
}  // namespace brinmor::agent::management
