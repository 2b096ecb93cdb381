/*
 * Checks decoding and validation of request bodies directly, with no server or connection. One
 * full body is decoded as both the reverse and the forward type, a table feeds the decoder odd
 * input, and a second table runs each body through all three validators. Most error texts are
 * compared in full, so rewording a message in the validators breaks these tests, and some cases
 * hold two faults to fix the order of the checks.
 */
#include "server/http/request_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

// Many(3, "t") gives t0, t1 and t2: distinct entries, so only their number can trip a limit.
std::vector<std::string> Many(size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(RequestBodyTest, DecodesWhatTheAgentSends) {
  // Holds every field at once, plus an unknown key with a nested object and a final newline,
  // neither of which may make decoding fail.
  const std::string body =
      "{\"type\":\"tcp\",\"endpoints\":[\"app\",\"@\"],\"custom_domains\":[\"shop.example.org\"],"
      "\"subdomain\":\"blue\",\"network_acl\":{\"allow\":[\"10.0.0.0/8\"],\"deny\":[\"10.1.0.0/16\"],"
      "\"allow_by_default\":true},\"tags\":[\"team:a\"],\"public_ip_addresses\":[\"203.0.113.9\"],"
      "\"use_dynamic_subdomain\":true,\"unknown\":{\"x\":1}}\n";
  auto r = DecodeRequestBody<ReverseRequestBody>(body);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Base.Type, "tcp");
  EXPECT_EQ(r->Base.Tags, (std::vector<std::string>{"team:a"}));
  EXPECT_EQ(r->Subdomain, "blue");
  EXPECT_EQ(r->Endpoints, (std::vector<std::string>{"app", "@"}));
  EXPECT_EQ(r->CustomDomains, (std::vector<std::string>{"shop.example.org"}));
  EXPECT_EQ(r->NetworkACL.AllowedNets, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(r->NetworkACL.DeniedNets, (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_TRUE(r->NetworkACL.AllowByDefault);
  EXPECT_EQ(r->PublicIPAddresses, (std::vector<std::string>{"203.0.113.9"}));
  EXPECT_TRUE(r->UseDynamicSubdomain);

  // The same text read as a forward body: subdomain, endpoints and the other reverse keys are now
  // unknown to the record and must be passed over.
  auto f = DecodeRequestBody<ForwardRequestBody>(body);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Base.Type, "tcp");
  EXPECT_EQ(f->NetworkACL.DeniedNets, (std::vector<std::string>{"10.1.0.0/16"}));

  // The agent writes absent lists as null.
  auto nulls = DecodeRequestBody<BaseRequestBody>("{\"type\":\"tcp\",\"tags\":null}");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Message();
  // A null list must decode like an empty one, not fail as a wrong type.
  EXPECT_TRUE(nulls->Tags.empty());
}

TEST(RequestBodyTest, OnlyTheFirstValueIsRead) {
  struct Case {
    std::string Name;
    std::string Data;
    bool Ok;
    std::string Type;
  };
  // In "brackets inside strings" a scan that counted every bracket would stop at the } within the
  // string; the right slice ends at the last } before " x". "not an object" and "a tag that is not
  // a string" are valid JSON, so they get through the parser and must fail when the record is
  // filled.
  std::vector<Case> cases = {
      {"trailing garbage", "{\"type\":\"a\"} not json", true, "a"},
      {"a second value", "{\"type\":\"a\"}{\"type\":\"b\"}", true, "a"},
      {"leading white space", " \r\n\t{\"type\":\"a\"}", true, "a"},
      {"brackets inside strings", "{\"type\":\"}]\\\"{\"} x", true, "}]\"{"},
      {"nested", "{\"network_acl\":{\"allow\":[\"1.2.3.4/32\"]},\"type\":\"n\"}]", true, "n"},
      {"empty", "", false, ""},
      {"white space only", "  \n", false, ""},
      {"cut off", "{\"type\":\"a\"", false, ""},
      {"not JSON", "type=a", false, ""},
      {"not an object", "[1,2]", false, ""},
      {"a tag that is not a string", "{\"tags\":[1]}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = DecodeRequestBody<BaseRequestBody>(c.Data);
    // Must be ASSERT, because the lines below read through r. A failure here ends the whole test,
    // leaving later cases unrun.
    ASSERT_EQ(r.has_value(), c.Ok) << (r ? "" : r.error().Message());
    if (c.Ok) {
      EXPECT_EQ(r->Type, c.Type);
    }
  }
}

TEST(RequestBodyTest, ShapeChecks) {
  struct Case {
    std::string Name;
    ReverseRequestBody Body;
    std::string Reverse;  // the reverse check's error, empty when it passes
    std::string Forward;  // the forward check's error on the same base and ACL
  };
  // Starts from a body that passes all checks and applies one change, so each case shows only what
  // sets it apart.
  auto with = [](auto change) {
    ReverseRequestBody b;
    b.Base.Type = "tcp";
    change(b);
    return b;
  };
  // The limits are tried from both sides for tags, 100 passing and 101 failing; a tag of 257 bytes
  // and a subdomain of 64 each exceed their maximum by one.
  std::vector<Case> cases = {
      {"minimal", with([](ReverseRequestBody&) {}), "", ""},
      {"everything valid", with([](ReverseRequestBody& b) {
         b.Base.Tags = {"a", "b"};
         b.Subdomain = "blue-2";
         b.Endpoints = {"@", "app", "a.b"};
         b.CustomDomains = {"shop.example.org"};
         b.PublicIPAddresses = {"203.0.113.9", "2001:db8::1"};
         b.NetworkACL.AllowedNets = {"10.0.0.0/8"};
         b.NetworkACL.DeniedNets = {"192.0.2.0/24"};
       }),
       "", ""},
      {"100 tags", with([](ReverseRequestBody& b) { b.Base.Tags = Many(100, "t"); }), "", ""},
      {"too many tags", with([](ReverseRequestBody& b) { b.Base.Tags = Many(101, "t"); }),
       "invalid tags: too many tags: 101 > 100", "invalid tags: too many tags: 101 > 100"},
      {"empty tag", with([](ReverseRequestBody& b) { b.Base.Tags = {"a", ""}; }),
       "invalid tags: tag at index 1 is empty", "invalid tags: tag at index 1 is empty"},
      {"tag too long", with([](ReverseRequestBody& b) { b.Base.Tags = {std::string(257, 'x')}; }),
       "invalid tags: tag at index 0 exceeds max length: 257 > 256",
       "invalid tags: tag at index 0 exceeds max length: 257 > 256"},
      {"tags are checked before the subdomain", with([](ReverseRequestBody& b) {
         // The subdomain is bad too, for its capital letter, but only the tag may be reported.
         b.Base.Tags = {""};
         b.Subdomain = "Bad";
       }),
       "invalid tags: tag at index 0 is empty", "invalid tags: tag at index 0 is empty"},
      {"bad subdomain", with([](ReverseRequestBody& b) { b.Subdomain = "Blue"; }),
       "invalid subdomain: subdomain contains invalid characters: Blue", ""},
      {"subdomain too long", with([](ReverseRequestBody& b) { b.Subdomain = std::string(64, 'a'); }),
       "invalid subdomain: subdomain exceeds max length: 64 > 63", ""},
      {"bad endpoint", with([](ReverseRequestBody& b) { b.Endpoints = {"app", ""}; }),
       "invalid endpoints: invalid endpoint at index 1: endpoint must not be empty; use \"@\" for the apex domain", ""},
      {"endpoints before custom domains", with([](ReverseRequestBody& b) {
         // "a..b" splits into "a", "" and "b", hence the empty label at position 1. The empty
         // custom domain would fail as well, yet must not be mentioned.
         b.Endpoints = {"a..b"};
         b.CustomDomains = {""};
       }),
       "invalid endpoints: invalid endpoint at index 0: endpoint contains empty label at position 1: a..b", ""},
      {"bad custom domain", with([](ReverseRequestBody& b) { b.CustomDomains = {"ok.example", ""}; }),
       "invalid custom domains: custom domain at index 1 is empty", ""},
      {"bad public address", with([](ReverseRequestBody& b) { b.PublicIPAddresses = {"203.0.113.9:80"}; }),
       "invalid public IP addresses: IP address at index 0 is invalid: 203.0.113.9:80", ""},
      {"bad allowed network", with([](ReverseRequestBody& b) { b.NetworkACL.AllowedNets = {"10.0.0.0/33"}; }),
       "invalid network ACL: invalid allowed CIDR at index 0: ", "invalid network ACL: invalid allowed CIDR at index 0: "},
      {"bad denied network", with([](ReverseRequestBody& b) { b.NetworkACL.DeniedNets = {"x"}; }),
       "invalid network ACL: invalid denied CIDR at index 0: ", "invalid network ACL: invalid denied CIDR at index 0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Network errors end with the address parser's text: compare the start only.
    auto check = [](const Status& s, const std::string& want) {
      if (want.empty()) {
        EXPECT_TRUE(s.has_value()) << s.error().Message();
        return;
      }
      // Returns from the lambda only, so the remaining validators still run for this case.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message().substr(0, want.size()), want);
      // A trailing space in the expected text marks it as a prefix, as in "invalid allowed CIDR at
      // index 0: "; other texts must match to the end.
      if (want.back() != ' ') {
        EXPECT_EQ(s.error().Message(), want);
      }
    };
    check(ValidateReverseRequestBody(&c.Body), c.Reverse);
    // Takes over just the base and the ACL, so a fault in the subdomain, endpoints, custom domains
    // or addresses must leave the forward check passing.
    ForwardRequestBody forward{.Base = c.Body.Base, .NetworkACL = c.Body.NetworkACL};
    check(ValidateForwardRequestBody(&forward), c.Forward);
    // The base check knows nothing of ACLs: it must repeat the forward error when that starts with
    // "invalid tags" and pass otherwise.
    check(ValidateBaseRequestBody(&c.Body.Base), c.Forward.rfind("invalid tags", 0) == 0 ? c.Forward : "");
  }
}

TEST(RequestBodyTest, NullBody) {
  // Each validator must refuse null by itself, before it reads a field or calls the base check.
  for (const Status& s : {ValidateBaseRequestBody(nullptr), ValidateReverseRequestBody(nullptr),
                          ValidateForwardRequestBody(nullptr)}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "request body cannot be nil");
  }
}

}  // namespace
}  // namespace brinmor::server::http
