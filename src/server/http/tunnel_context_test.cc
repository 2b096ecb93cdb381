/*
 * Checks TunnelContext together with the request rules beneath it, by exact header lines, error
 * texts and statuses. The table tests build a context with the Reverse and Grant fixtures, adjust
 * it, call one or two methods and compare. Each case makes its own context, so cases do not affect
 * one another. The last test instead sends an in-memory request through NewTunnelContext as a
 * coroutine, and there the cases share one authorised Context and a list of the connection ids
 * seen.
 */
#include "server/http/tunnel_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "auth/principal.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "server/http/authorisation.h"
#include "server/http/test_requests.h"
#include "server/http/tunnel_request_error.h"

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

namespace http = platform::http;
namespace pnet = platform::net;
using tunnel::model::DirectionKind;
using tunnel::model::ServiceKind;
using tunnel::model::VisibilityKind;
using fixtures::Grant;
using fixtures::kAlice;
using fixtures::Reverse;

// Keeps the header's iteration order and gives a repeated name one line per value, so comparing
// the result checks order and repetition as well as content.
std::vector<std::string> Lines(const http::Header& h) {
  std::vector<std::string> out;
  for (const auto& [name, value] : h) out.push_back(name + ": " + value);
  return out;
}

// Runs the body through ReverseTunnelInfo and the result through ReverseResponseHeaders, then
// compares the complete list of lines; a header too many fails just as a missing one does.
TEST(TunnelContextTest, ReverseHeaders) {
  const std::string base = std::string(kAlice) + ".tunnel.example";
  struct Case {
    std::string Name;
    std::string Body;
    std::shared_ptr<const server::authz::TunnelAuthorisation> Grant;
    // Applied after Reverse has built the context and before any method runs, for what the fixture
    // does not set.
    std::function<void(TunnelContext&)> change;
    std::vector<std::string> Want;
  };
  auto nothing = [](TunnelContext&) {};
  // The lines every case starts with. The values are those the Reverse fixture fills in, and the
  // two must change together.
  const std::vector<std::string> generic = {
      "X-Tunnel-Origin-Addr: 192.0.2.7:50000", "X-Tunnel-Connection-Id: 6f1c2c4e-93a5-4f1e-8a47-0c7d2b1e9f00",
      "X-Tunnel-Principal: alice",             "X-Tunnel-Service-Type: tls",
      "X-Tunnel-Direction-Type: reverse",      "X-Tunnel-Visibility-Type: public",
  };
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = generic;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  // In the first case "@" stands for the base domain itself and "app" for a name beneath it.
  // "Shop.Example.org" comes back in lower case, and both custom domains show up twice: among the
  // endpoint domains and as custom domains. That makes eight lines after the six generic ones. The
  // email cases name no endpoints and so expect no endpoint line.
  std::vector<Case> cases = {
      {"two granted custom domains after the endpoint names",
       "{\"type\":\"tcp\",\"endpoints\":[\"@\",\"app\"],\"custom_domains\":[\"Shop.Example.org\",\"x.example.org\"]}",
       Grant("alice", true), nothing,
       with({"X-Tunnel-Base-Domain: " + base, "X-Tunnel-Traffic-Port: 443", "X-Tunnel-Endpoint-Domains: " + base,
             "X-Tunnel-Endpoint-Domains: app." + base, "X-Tunnel-Endpoint-Domains: shop.example.org",
             "X-Tunnel-Endpoint-Domains: x.example.org", "X-Tunnel-Custom-Domains: shop.example.org",
             "X-Tunnel-Custom-Domains: x.example.org"})},
      {"no custom domains: no custom-domain line", "{\"type\":\"tcp\",\"endpoints\":[\"@\"]}", Grant("alice", true),
       nothing,
       with({"X-Tunnel-Base-Domain: " + base, "X-Tunnel-Traffic-Port: 443", "X-Tunnel-Endpoint-Domains: " + base})},
      {"the GitHub address first", "{\"type\":\"tcp\"}", Grant("alice", false),
       [](TunnelContext& tc) {
         // Both records are set, with different addresses, so the expected line shows which one
         // wins.
         auto user = std::make_shared<auth::GitHubUserInfo>();
         user->PrimaryEmail = "a@gh.example";
         tc.UserInfo = user;
         auto claims = std::make_shared<auth::oidc::IntrospectionResponse>();
         claims->Email = "a@idp.example";
         tc.TokenClaims = claims;
       },
       with({"X-Tunnel-Principal-Email: a@gh.example", "X-Tunnel-Base-Domain: " + base, "X-Tunnel-Traffic-Port: 443"})},
      {"the token's address", "{\"type\":\"tcp\"}", Grant("alice", false),
       [](TunnelContext& tc) {
         // UserInfo stays null here, which is what lets the token's address through.
         auto claims = std::make_shared<auth::oidc::IntrospectionResponse>();
         claims->Email = "a@idp.example";
         tc.TokenClaims = claims;
       },
       with({"X-Tunnel-Principal-Email: a@idp.example", "X-Tunnel-Base-Domain: " + base,
             "X-Tunnel-Traffic-Port: 443"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TunnelContext tc = Reverse(c.Body, c.Grant);
    c.change(tc);
    auto info = tc.ReverseTunnelInfo("tunnel.example", 443, {});
    // Must be an ASSERT, since *info is read next; a failure here also ends the test before the
    // remaining cases.
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    auto headers = tc.ReverseResponseHeaders(*info);
    ASSERT_TRUE(headers.has_value()) << headers.error().Message();
    EXPECT_EQ(Lines(*headers), c.Want);
  }
}

TEST(TunnelContextTest, ForwardHeaders) {
  TunnelContext tc = Reverse("{\"type\":\"tcp\"}", Grant("alice", true, true));
  // The fixture says "reverse", and the header repeats the context's direction, so it has to be
  // changed by hand.
  tc.DirectionType = DirectionKind("forward");
  server::tunnels::ForwardTunnelTargetGroup targets(2);
  targets[0].RemoteInternetAddresses = {"198.51.100.1", "198.51.100.2"};
  targets[1].RemoteAddress = "198.51.100.1:443";
  auto headers = tc.ForwardResponseHeaders(targets);
  ASSERT_TRUE(headers.has_value()) << headers.error().Message();
  EXPECT_EQ(headers->Get("X-Tunnel-Forward-Target-Internet-Addr"), "198.51.100.1,198.51.100.2");
  EXPECT_EQ(headers->Get("X-Tunnel-Direction-Type"), "forward");
  // These belong to reverse tunnels, except the email, which is absent because the context has
  // neither a GitHub profile nor token claims.
  for (const char* name : {"X-Tunnel-Base-Domain", "X-Tunnel-Traffic-Port", "X-Tunnel-Endpoint-Domains",
                           "X-Tunnel-Custom-Domains", "X-Tunnel-Principal-Email"}) {
    EXPECT_FALSE(headers->Has(name)) << name;
  }
  // An empty group must leave the header out altogether, not send it with an empty value.
  auto none = tc.ForwardResponseHeaders({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Has("X-Tunnel-Forward-Target-Internet-Addr"));
}

// Covers the stages at which a request can fail, told apart by their prefixes: the base body, the
// direction's own body, and then the rules, whose refusals carry no prefix.
TEST(TunnelContextTest, BodyFailuresAndRefusals) {
  std::string many_tags = "{\"type\":\"tcp\",\"tags\":[";
  // Runs from t0 to t100, which is 101 tags and one more than the limit of 100; the comma is
  // skipped before the first.
  for (int i = 0; i < 101; i++) many_tags += Sprintf("%s\"t%d\"", i ? "," : "", i);
  many_tags += "]}";
  struct Case {
    std::string Name;
    std::string Body;
    std::string Want;
    int Status;
  };
  // The first two fail in BaseBody and so carry two prefixes. The next two pass it, even without a
  // "type", and fail the reverse validation. The last two are well formed and are refused by the
  // rules.
  std::vector<Case> cases = {
      {"not JSON", "tags=a", "failed to get base tunnel info: failed to get base request body: HTTP 400: failed to decode request body: ",
       400},
      {"too many tags", many_tags,
       "failed to get base tunnel info: failed to get base request body: HTTP 400: request body validation failed: "
       "invalid tags: too many tags: 101 > 100",
       400},
      {"a bad subdomain", "{\"subdomain\":\"Blue\"}",
       "failed to get reverse request body: HTTP 400: reverse request body validation failed: invalid subdomain: "
       "subdomain contains invalid characters: Blue",
       400},
      {"a bad address", "{\"public_ip_addresses\":[\"x\"]}",
       "failed to get reverse request body: HTTP 400: reverse request body validation failed: invalid public IP "
       "addresses: IP address at index 0 is invalid: x",
       400},
      {"a rule refusal keeps its status and text", "{\"custom_domains\":[\"tunnel.example\"]}",
       "HTTP 400: custom domain \"tunnel.example\" must not equal or be an ancestor of \"tunnel.example\"", 400},
      {"a privilege refusal", "{\"network_acl\":{\"deny\":[\"10.0.0.0/8\"]}}",
       "HTTP 403: principal alice is not authorized to use network ACLs", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Custom domains are granted, so the "tunnel.example" case gets as far as the rule on the name
    // itself; network ACLs are not, which the last case relies on.
    TunnelContext tc = Reverse(c.Body, Grant("alice", true));
    auto info = tc.ReverseTunnelInfo("tunnel.example", 443, {});
    ASSERT_FALSE(info.has_value());
    // Only the beginning is compared, so the "not JSON" case does not pin down the decoder's own
    // wording after the colon.
    EXPECT_EQ(info.error().Message().substr(0, c.Want.size()), c.Want);
    // The status has to be found even where the 400 sits beneath one or two prefixes.
    EXPECT_EQ(TunnelRequestErrorStatus(info.error()), c.Status);
  }

  // Grant leaves forward tunnels off by default, so this valid body is refused by the rules and
  // not by validation.
  TunnelContext forward = Reverse("{\"type\":\"tcp\"}", Grant("alice", true));
  auto refused = forward.ForwardTunnelInfo();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "HTTP 403: principal alice is not authorized to create forward tunnels: forward tunnels not enabled");
  // Forward tunnels are granted here, which leaves the malformed CIDR "x" as the only reason to
  // fail.
  TunnelContext bad_forward = Reverse("{\"network_acl\":{\"allow\":[\"x\"]}}", Grant("alice", true, true));
  auto shape = bad_forward.ForwardTunnelInfo();
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(TunnelRequestErrorStatus(shape.error()), 400);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(shape.error().Message().rfind("failed to get forward request body: HTTP 400: forward request body "
                                          "validation failed: invalid network ACL: invalid allowed CIDR at index 0",
                                          0),
            0u)
      << shape.error().Message();
}

TEST(TunnelContextTest, ReservedTags) {
  // Tags starting with "team:" are open to the role "ops" and to no principal by name, so the
  // outcome hangs on the roles of each case.
  const std::vector<server::authz::ReservedTagPrefix> prefixes = {{.Prefix = "team:", .Roles = {"ops"}, .Principals = {}}};
  struct Case {
    std::string Name;
    std::string Body;
    std::vector<server::authz::ReservedTagPrefix> Prefixes;
    std::vector<std::string> Roles;
    std::string Want;
  };
  // The same unreadable body passes without prefixes and fails with them, which shows that it is
  // decoded only when there is something to check. In the denied case the message names "team:a"
  // but not "b", which no prefix reserves.
  std::vector<Case> cases = {
      {"no prefixes: the body is not read", "not json", {}, {}, ""},
      {"a bad body with prefixes", "not json", prefixes, {}, "failed to get base request body: HTTP 400: "},
      {"denied", "{\"tags\":[\"team:a\",\"b\"]}", prefixes, {"dev"},
       "HTTP 403: principal alice is not authorized to use reserved tags: team:a"},
      {"granted by role", "{\"tags\":[\"team:a\"]}", prefixes, {"ops"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TunnelContext tc = Reverse(c.Body, Grant("alice", false));
    tc.Roles = c.Roles;
    Status s = tc.AuthorizeTags(c.Prefixes);
    // An empty Want stands for success. The text after << is built only when the check fails, so
    // s.error() is not touched on a good status.
    if (c.Want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message().substr(0, c.Want.size()), c.Want);
    }
  }
}

// With a null authorisation the grant falls back to one with every switch off, so asking for a
// subdomain is refused. The name is empty too, hence the two spaces after "principal" in the
// expected text.
TEST(TunnelContextTest, NoAuthorisation) {
  TunnelContext tc = Reverse("{\"subdomain\":\"blue\"}", nullptr);
  EXPECT_EQ(tc.PrincipalName(), "");
  EXPECT_FALSE(tc.GrantedPrivileges().HasPrivilege(server::authz::PrivilegeCustomSubdomain));
  auto info = tc.ReverseTunnelInfo("tunnel.example", 443, {});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(), "HTTP 403: principal  is not authorized to use custom subdomains");
}

// BodySize counts bytes; Ok is false where reading the body must fail.
struct ContextCase {
  std::string Name;
  std::string RequestId;
  size_t BodySize;
  bool Ok;
};

// Built outside the coroutine: g++ 12 miscompiles braced lists of string literals inside one.
std::vector<ContextCase> ContextCases() {
  return {
      {"with a request id", "agent-7", 10, true},
      {"without one", "", 10, true},
      {"a body of exactly 10,240 bytes", "x", 10240, true},
      {"one byte more", "x", 10241, false},
  };
}

// Gives both the principal's roles and the expected ones, so the two cannot drift apart.
std::vector<std::string> Ops() { return {"ops"}; }

// The grant's name, "alice@example", differs from the principal's ID, "alice", so the test can
// tell that PrincipalName reports the former.
Context AuthorisedContext() {
  auto principal = std::make_shared<const auth::PrincipalContext>(
      auth::PrincipalContext{.ID = "alice", .Source = "jwt", .Attributes = nullptr, .Roles = Ops()});
  Context ctx = ContextWithTunnelAuthorisation(Background(), Grant("alice@example", false));
  return auth::ContextWithPrincipalContext(ctx, principal);
}

// Reads the request context of a request built by the test.
BRINMOR_CO_TEST(TunnelContextTest, FromTheRequest) {
  const Context ctx = AuthorisedContext();
  const std::vector<ContextCase> cases = ContextCases();
  // Gathered over all cases that succeed, for the comparison after the loop.
  std::vector<std::string> connection_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The body is nothing but spaces, which is no valid JSON: NewTunnelContext stores it without
    // decoding, so only its size matters here.
    auto req = http::NewServerRequest(ctx, "POST", "/brinmor/svc/", std::string(c.BodySize, ' '));
    // gtest's own ASSERT macros leave by a plain return, which a coroutine may not contain; hence
    // the CO variants in this test.
    BRINMOR_CO_ASSERT_OK(req);
    req->RemoteAddr = "192.0.2.7:50000";
    if (!c.RequestId.empty()) req->Header.Set("X-Quarn-Request-Id", c.RequestId);
    auto tc = co_await NewTunnelContext(DirectionKind("reverse"), ServiceKind("tls"), VisibilityKind("public"), *req);
    if (!c.Ok) {
      BRINMOR_CO_ASSERT(!tc.has_value());
      EXPECT_EQ(tc.error().Message().rfind("failed to read request body: ", 0), 0u) << tc.error().Message();
      // Looks through the added prefix to the cause, which callers can therefore still tell from
      // other read failures.
      EXPECT_TRUE(tc.error().Is(http::ErrBodyTooLarge));
      continue;
    }
    BRINMOR_CO_ASSERT_OK(tc);
    EXPECT_EQ(tc->BodyData.size(), c.BodySize);
    if (c.RequestId.empty()) {
      EXPECT_EQ(tc->RequestID.size(), 36u);
      // In the text form of a UUID the version digit is at index 14: eight digits, a dash, four
      // digits and another dash come before it.
      EXPECT_EQ(tc->RequestID[14], '4');
    } else {
      EXPECT_EQ(tc->RequestID, c.RequestId);
    }
    EXPECT_EQ(tc->ConnectionID.size(), 36u);
    connection_ids.push_back(tc->ConnectionID);
    EXPECT_EQ(tc->PrincipalName(), "alice@example");
    EXPECT_EQ(tc->Roles, Ops());
    EXPECT_EQ(tc->RemoteAddr, "192.0.2.7:50000");
    EXPECT_EQ(tc->ServiceType, "tls");
    EXPECT_EQ(tc->DirectionType, "reverse");
    EXPECT_EQ(tc->VisibilityType, "public");
  }
  // Requests with one request id still get connection ids of their own.
  EXPECT_EQ(std::set<std::string>(connection_ids.begin(), connection_ids.end()).size(), connection_ids.size());
}

}  // namespace
}  // namespace brinmor::server::http
