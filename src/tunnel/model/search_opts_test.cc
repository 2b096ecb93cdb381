/*
 * Checks that search options select the right tunnels and that both ways of applying them agree.
 * One sample tunnel serves as the reference; the tables vary either the options or a single field
 * of the tunnel, so a wrong answer points to one criterion. Separate tests cover empty text, the
 * number of conditions produced and the helper functions that build options.
 */
#include "tunnel/model/search_opts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

// The expected results in the tables depend on these values. Two tags and two endpoints are needed
// to tell all-of from any-of.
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

// Most cases set one criterion, with a value that holds or one that does not, so each comparison
// is seen by itself.
TEST(SearchOptsTest, EverySetCriterionMustHold) {
  struct Case {
    std::string Name;
    SearchOpts Opts;
    bool Want;
  };
  // Starts from empty options and lets the given function set what the case needs; all other
  // criteria stay unset.
  auto with = [](auto set) {
    SearchOpts o;
    set(o);
    return o;
  };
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
         // Name and type hold for the sample tunnel and the tag does not, so this case fails if
         // criteria are ever joined by or.
         o.Name = "web";
         o.Type = "tcp";
         o.Tags = {"z"};
       }),
       false},
  };
  const TunnelIdentity t = Tunnel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Opts.Match(t), c.Want);
    // The conditions one by one say the same.
    std::vector<Filter> filters = c.Opts.Filters();
    // For empty options the list has no conditions and all_of is true, which agrees with Match.
    EXPECT_EQ(std::all_of(filters.begin(), filters.end(), [&t](const Filter& f) { return f(t); }), c.Want);
  }
}

// A tunnel whose fields are all empty: empty options match it, and a list holding only the
// empty text is a condition that it meets (and a named tunnel does not).
TEST(SearchOptsTest, EmptyFieldsAndTheEmptyText) {
  const TunnelIdentity blank;
  EXPECT_TRUE(SearchOpts().Match(blank));
  EXPECT_TRUE(SearchOpts().Filters().empty());
  SearchOpts empty_name;
  // A list with one empty text is not an empty list, so it does set a criterion, whereas an empty
  // Name would set none.
  empty_name.Names = {""};
  EXPECT_EQ(empty_name.Filters().size(), 1u);
  EXPECT_TRUE(empty_name.Match(blank));
  // The sample tunnel is named "web", which is not in the list.
  EXPECT_FALSE(empty_name.Match(Tunnel()));
  SearchOpts both;
  both.ServiceTypes = {"smtp", "submission"};
  both.ServiceType = "smtp";
  both.Tags = {"a", "b"};
  EXPECT_EQ(both.Filters().size(), 3u);  // a single value and its list are two; the tags one
}

// What the constructors look for, by whom they find.
TEST(SearchOptsTest, ConstructorsFindTheirTunnels) {
  // The helper is a template that needs just these three members, so a local type can stand for a
  // process dependency.
  struct Dependency {
    std::string Name;
    std::string Type;
    ServiceKind ServiceType;
  };
  // Each variant differs from the sample tunnel in one field, so a different answer can come from
  // that field alone.
  TunnelIdentity plain_http = Tunnel();
  plain_http.TrafficProtocol = "http";
  TunnelIdentity forward = Tunnel();
  forward.DirectionType = kDirectionForward;
  TunnelIdentity smtp = Tunnel();
  smtp.ServiceType = ServiceKind("smtp");
  struct Case {
    std::string Name;
    SearchOpts Opts;
    std::vector<std::pair<TunnelIdentity, bool>> Tunnels;
  };
  // Most cases pair a tunnel that must be found with one that must not. The dependency without a
  // service type finds both of its tunnels, because a kind with empty text sets no criterion.
  std::vector<Case> cases = {
      {"by id", ByID("id-1"), {{Tunnel(), true}, {TunnelIdentity{}, false}}},
      {"by dependency", ByDependency(Dependency{"web", "tcp", ServiceKind("tls")}), {{Tunnel(), true}, {smtp, false}}},
      {"by dependency without a service type", ByDependency(Dependency{"web", "tcp", ServiceKind()}),
       {{Tunnel(), true}, {smtp, true}}},
      {"by endpoint, name, tags, direction", ByEndpointNameTagsDirection("www.example.test", "web", {"a"}, "reverse"),
       {{Tunnel(), true}, {forward, false}}},
      {"by service types", ByServiceTypes({"smtp", "submission"}), {{smtp, true}, {Tunnel(), false}}},
      {"by type and tags", ByTypeAndTags("tcp", {"b"}), {{Tunnel(), true}, {TunnelIdentity{}, false}}},
      {"by domain, https only", ByDomain("web.example.test"), {{Tunnel(), true}, {plain_http, false}}},
      {"by domain in another case", ByDomain("WEB.example.test"), {{Tunnel(), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (size_t i = 0; i < c.Tunnels.size(); ++i) {
      // Adds the position in the list to a failure message, since the tunnels of a case have no
      // label of their own.
      SCOPED_TRACE(i);
      EXPECT_EQ(c.Opts.Match(c.Tunnels[i].first), c.Tunnels[i].second);
    }
  }
}

}  // namespace
}  // namespace brinmor::tunnel::model
