/*
 * Checks SearchOpts::Match against one fixed tunnel identity. Each table row builds options that
 * start out empty, sets the criteria under test and states whether the tunnel should match. Most
 * criteria are set alone, so a wrong answer points to the comparison of that field.
 */
#include "sdk/tunnel/search/search_opts.h"

#include <gtest/gtest.h>

namespace brinmor::sdk::tunnel::search {
namespace {

// Every field that a criterion can address is filled, with two tags and two endpoints, so that the
// any-of and all-of rules can be told apart.
TunnelIdentity Tunnel() {
  TunnelIdentity t;
  t.ID = "id-1";
  t.Name = "web";
  t.Type = "tcp";
  t.Tags = {"a", "b"};
  t.Endpoints = {"web.example.test", "www.example.test"};
  t.ServiceType = ServiceKind("tls");
  t.DirectionType = kDirectionReverse;
  t.VisibilityType = kVisibilityPublic;
  t.TrafficProtocol = "https";
  return t;
}

TEST(SearchOptsTest, EverySetCriterionMustHold) {
  struct Case {
    std::string name;
    SearchOpts opts;
    bool want;
  };
  // Starts from fresh options and lets the callback change them, so no row inherits a criterion
  // from another.
  auto with = [](auto set) {
    SearchOpts o;
    set(o);
    return o;
  };
  // Tags {"b", "a"} match although the tunnel has them in the other order, while {"a", "c"} fail
  // on "c". Endpoints {"x.example.test", "web.example.test"} match because one hit is enough.
  std::vector<Case> cases = {
      {"empty options match", {}, true},
      {"id equal", with([](SearchOpts& o) { o.ID = "id-1"; }), true},
      {"id differs", with([](SearchOpts& o) { o.ID = "id-2"; }), false},
      {"ids any of", with([](SearchOpts& o) { o.IDs = {"x", "id-1"}; }), true},
      {"ids none", with([](SearchOpts& o) { o.IDs = {"x"}; }), false},
      {"type", with([](SearchOpts& o) { o.Type = "tcp"; }), true},
      {"type differs in case", with([](SearchOpts& o) { o.Type = "TCP"; }), false},
      {"types none", with([](SearchOpts& o) { o.Types = {"socks5"}; }), false},
      {"name", with([](SearchOpts& o) { o.Name = "web"; }), true},
      {"names none", with([](SearchOpts& o) { o.Names = {"mail"}; }), false},
      {"names any", with([](SearchOpts& o) { o.Names = {"mail", "web"}; }), true},
      {"all tags present", with([](SearchOpts& o) { o.Tags = {"b", "a"}; }), true},
      {"one tag missing", with([](SearchOpts& o) { o.Tags = {"a", "c"}; }), false},
      {"service type", with([](SearchOpts& o) { o.ServiceType = "tls"; }), true},
      {"service type differs", with([](SearchOpts& o) { o.ServiceType = "dns"; }), false},
      {"service types none", with([](SearchOpts& o) { o.ServiceTypes = {"dns"}; }), false},
      {"visibility", with([](SearchOpts& o) { o.VisibilityType = "private"; }), false},
      {"visibilities any", with([](SearchOpts& o) { o.VisibilityTypes = {"private", "public"}; }), true},
      {"direction", with([](SearchOpts& o) { o.DirectionType = "forward"; }), false},
      {"directions any", with([](SearchOpts& o) { o.DirectionTypes = {"reverse"}; }), true},
      {"endpoint contained", with([](SearchOpts& o) { o.Endpoint = "www.example.test"; }), true},
      {"endpoint absent", with([](SearchOpts& o) { o.Endpoint = "x.example.test"; }), false},
      {"endpoints one of", with([](SearchOpts& o) { o.Endpoints = {"x.example.test", "web.example.test"}; }), true},
      {"endpoints none", with([](SearchOpts& o) { o.Endpoints = {"x.example.test"}; }), false},
      {"traffic protocol", with([](SearchOpts& o) { o.TrafficProtocol = "http"; }), false},
      {"several criteria, one fails", with([](SearchOpts& o) {
         // Name and type both hold here, so only the tag "z" can make the result false.
         o.Name = "web";
         o.Type = "tcp";
         o.Tags = {"z"};
       }),
       false},
  };
  const TunnelIdentity t = Tunnel();
  // SCOPED_TRACE adds the row's name to a failure, and EXPECT_EQ lets the remaining rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.opts.Match(t), c.want);
  }
}

}  // namespace
}  // namespace brinmor::sdk::tunnel::search
