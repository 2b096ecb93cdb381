/*
 * Pins the wire forms of the tunnel model: header names, JSON names and their order, what is left
 * out, and how null, times and durations are written. FullGrant is the shared sample, compared as
 * headers, as JSON and after a round trip. Literal expected texts make a renamed or reordered
 * field fail here, while the round trips catch values that are written but not read back.
 */
#include "tunnel/model/metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/record/json.h"

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

namespace record = platform::record;
using nlohmann::ordered_json;
using platform::http::Header;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Fills the twelve fields, including ones that belong only to forward or only to reverse tunnels,
// so it covers the mapping and does not model a real grant.
TunnelConnectMetadata FullGrant() {
  TunnelConnectMetadata c;
  c.OriginAddr = "192.0.2.10:5123";
  c.ConnectionID = "0b6f2f57-3f0c-4c39-9a36-1f1f4a3c2c11";
  c.Principal = "alice";
  c.ServiceType = kServiceTypeHTTPS;
  c.DirectionType = kDirectionReverse;
  c.VisibilityType = kVisibilityPublic;
  c.PrincipalEmail = "alice@example.test";
  c.ForwardTargetInternetAddr = "198.51.100.1,198.51.100.2";
  c.BaseDomain = "example.test";
  c.TrafficPort = "443";
  c.EndpointDomains = {"web.example.test", "www.example.test"};
  c.GrantedCustomDomains = {"alice.test"};
  return c;
}

TEST(TunnelConnectMetadataTest, HeadersCarryEveryFieldUnderItsName) {
  auto h = MarshalConnectHeaders(FullGrant());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // Copied into a list of pairs so that order and repeated names count. Twelve fields give
  // thirteen lines: the two endpoint domains take a line each, while the comma-joined forward
  // addresses are a single text and stay on one.
  EXPECT_EQ(Lines(h->begin(), h->end()), (Lines{
                                             {"X-Tunnel-Origin-Addr", "192.0.2.10:5123"},
                                             {"X-Tunnel-Connection-Id", "0b6f2f57-3f0c-4c39-9a36-1f1f4a3c2c11"},
                                             {"X-Tunnel-Principal", "alice"},
                                             {"X-Tunnel-Service-Type", "https"},
                                             {"X-Tunnel-Direction-Type", "reverse"},
                                             {"X-Tunnel-Visibility-Type", "public"},
                                             {"X-Tunnel-Principal-Email", "alice@example.test"},
                                             {"X-Tunnel-Forward-Target-Internet-Addr", "198.51.100.1,198.51.100.2"},
                                             {"X-Tunnel-Base-Domain", "example.test"},
                                             {"X-Tunnel-Traffic-Port", "443"},
                                             {"X-Tunnel-Endpoint-Domains", "web.example.test"},
                                             {"X-Tunnel-Endpoint-Domains", "www.example.test"},
                                             {"X-Tunnel-Custom-Domains", "alice.test"},
                                         }));
  auto back = UnmarshalConnectHeaders(*h);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, FullGrant());
}

TEST(TunnelConnectMetadataTest, EmptyFieldsWriteNoHeaderAndAbsentHeadersReadEmpty) {
  TunnelConnectMetadata c;
  c.Principal = "bob";
  // The empty element is dropped when writing, so this two-element list yields one header and
  // would read back with one element.
  c.EndpointDomains = {"", "a.example.test"};
  auto h = MarshalConnectHeaders(c);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(Lines(h->begin(), h->end()),
            (Lines{{"X-Tunnel-Principal", "bob"}, {"X-Tunnel-Endpoint-Domains", "a.example.test"}}));

  // A server answer: names in any case, a repeated text header (the first value counts), and
  // the custom domains under their own header name only.
  Header in;
  in.Add("x-tunnel-principal", "carol");
  // The same header name in another case, so it counts as a repeat and the first value, "carol",
  // is kept.
  in.Add("X-Tunnel-Principal", "mallory");
  // This follows the field's name instead of its declared header. It must neither fill
  // GrantedCustomDomains nor make the decoding fail.
  in.Add("X-Tunnel-Granted-Custom-Domains", "ignored.test");
  in.Add("X-Tunnel-Custom-Domains", "c1.test");
  in.Add("X-Tunnel-Custom-Domains", "c2.test");
  auto got = UnmarshalConnectHeaders(in);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Principal, "carol");
  EXPECT_EQ(got->GrantedCustomDomains, (std::vector<std::string>{"c1.test", "c2.test"}));
  EXPECT_TRUE(got->EndpointDomains.empty());
  EXPECT_TRUE(got->OriginAddr.empty());
  // ServiceType is a kind type and not a string, so its empty value is asked for with IsZero.
  EXPECT_TRUE(got->ServiceType.IsZero());
}

TEST(TunnelConnectMetadataTest, ToTunnelMetadataCopiesTheTwelveFieldsOnly) {
  TunnelConnectMetadata only_custom;
  only_custom.GrantedCustomDomains = {"a.test", "b.test"};
  auto m = only_custom.ToTunnelMetadata();
  // Empty members are left out of the JSON, so a single remaining member shows that the other
  // fields are still empty.
  EXPECT_EQ(record::ToJson(m), ordered_json::parse(R"({"granted_custom_domains":["a.test","b.test"]})"));
  EXPECT_TRUE(m.ID.empty());

  EXPECT_EQ(record::ToJson(FullGrant().ToTunnelMetadata()), ordered_json::parse(R"({
    "origin_addr": "192.0.2.10:5123", "connection_id": "0b6f2f57-3f0c-4c39-9a36-1f1f4a3c2c11",
    "principal": "alice", "service_type": "https", "direction_type": "reverse", "visibility_type": "public",
    "principal_email": "alice@example.test", "forward_target_internet_addr": "198.51.100.1,198.51.100.2",
    "base_domain": "example.test", "traffic_port": "443",
    "endpoint_domains": ["web.example.test", "www.example.test"], "granted_custom_domains": ["alice.test"]})"));
}

TEST(TunnelMetadataTest, JsonLeavesOutEmptyMembersAndRoundTrips) {
  TunnelMetadata only_id;
  only_id.ID = "t-1";
  EXPECT_EQ(record::ToJsonText(only_id), R"({"id":"t-1"})");
  EXPECT_EQ(record::ToJsonText(TunnelMetadata{}), "{}");

  // Starts from the twelve granted fields and sets the other six below, so the full record of
  // eighteen members is written. A new member should be set here as well, or the round trip would
  // compare only its default.
  TunnelMetadata m = FullGrant().ToTunnelMetadata();
  m.ID = "t-2";
  m.TrafficProtocol = "https";
  m.Aliases = {"web", "www"};
  m.ExternalURLs = {"https://web.example.test"};
  // This member is text that happens to hold JSON. The expected output therefore has it as a
  // string with escaped quotes, not as a nested object.
  m.DNSConfig = R"({"txt":[{"value":"v=1"}]})";
  m.Extra = {{"k", "v"}};
  const auto want = ordered_json::parse(R"({
    "origin_addr": "192.0.2.10:5123",
    "connection_id": "0b6f2f57-3f0c-4c39-9a36-1f1f4a3c2c11",
    "principal": "alice",
    "service_type": "https",
    "direction_type": "reverse",
    "visibility_type": "public",
    "principal_email": "alice@example.test",
    "forward_target_internet_addr": "198.51.100.1,198.51.100.2",
    "base_domain": "example.test",
    "traffic_port": "443",
    "endpoint_domains": ["web.example.test", "www.example.test"],
    "granted_custom_domains": ["alice.test"],
    "id": "t-2",
    "traffic_protocol": "https",
    "aliases": ["web", "www"],
    "external_urls": ["https://web.example.test"],
    "dns_config": "{\"txt\":[{\"value\":\"v=1\"}]}",
    "extra": {"k": "v"}
  })");
  auto json = record::ToJson(m);
  // Comparing the dumped text checks the order of the members along with their values.
  EXPECT_EQ(json.dump(), want.dump());
  TunnelMetadata back;
  ASSERT_TRUE(record::FromJson(json, back).has_value());
  EXPECT_EQ(back, m);
}

TEST(TunnelMetadataTest, ExtraValues) {
  TunnelMetadata m;
  EXPECT_EQ(m.GetExtraMetadata("k"), "");
  m.AddExtraMetadata("k", "1");
  EXPECT_EQ(m.GetExtraMetadata("k"), "1");
  m.AddExtraMetadata("k", "2");
  EXPECT_EQ(m.GetExtraMetadata("k"), "2");
  EXPECT_EQ(m.GetExtraMetadata("other"), "");
  // Still one entry: the second add replaced the value, and looking up missing keys added none.
  EXPECT_EQ(m.Extra.size(), 1u);
}

TEST(TunnelStatusTest, EveryMemberIsWrittenWithTimesAsTextAndDurationsAsNanoseconds) {
  using std::chrono::system_clock;
  TunnelStatus s;
  // A zero Time is written as the first day of year 1, not as the Unix epoch, and unset members
  // still appear.
  EXPECT_EQ(record::ToJson(s), ordered_json::parse(R"({
    "start_time": "0001-01-01T00:00:00Z", "update_time": "0001-01-01T00:00:00Z",
    "duration": 0, "bytes_read": 0, "bytes_written": 0, "ping": 0,
    "last_ping_time": "0001-01-01T00:00:00Z", "established": false})"));

  auto start = *Time::Parse("2024-05-01T13:04:05Z");
  s.StartTime = start;
  // 13:04:05 plus 1500 ms is 13:04:06.5; the fraction is written without trailing zeros.
  s.UpdateTime = Time(start.Point() + std::chrono::milliseconds(1500));
  // Set by hand, as the struct does not work it out from the two times. Durations are written in
  // nanoseconds: 1500 ms becomes 1500000000, and the 3 ms ping below becomes 3000000.
  s.Elapsed = 1500 * Millisecond;
  s.BytesRead = 10;
  s.BytesWritten = 20;
  s.Ping = 3 * Millisecond;
  // 15:04:05 at +02:00 is 13:04:05 UTC, the form in which it is written. The last digit checks
  // that one nanosecond survives.
  s.LastPingTime = *Time::Parse("2024-05-01T15:04:05.000000001+02:00");
  s.Established = true;
  auto json = record::ToJson(s);
  EXPECT_EQ(json, ordered_json::parse(R"({
    "start_time": "2024-05-01T13:04:05Z", "update_time": "2024-05-01T13:04:06.5Z",
    "duration": 1500000000, "bytes_read": 10, "bytes_written": 20, "ping": 3000000,
    "last_ping_time": "2024-05-01T13:04:05.000000001Z", "established": true})"));
  TunnelStatus back;
  ASSERT_TRUE(record::FromJson(json, back).has_value());
  // Holds although LastPingTime was parsed with an offset and read back in UTC, so equal instants
  // must compare equal.
  EXPECT_EQ(back, s);
}

TEST(TimeTest, ParsesAndWritesRfc3339) {
  struct Case {
    const char* In;
    const char* Out;  // null: refused
  };
  // Accepted input is normalised to UTC: 01:30 at +01:30 becomes 00:00, and 00:00 at -00:30
  // becomes 00:30. Lower-case "t" and "z" are read but written in upper case, and .120 shortens to
  // .12. Refused are 29 February in the non-leap year 2023, a space for the "T", a missing zone, a
  // point without digits, ten fraction digits, hour 24 and trailing text.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.120Z", "2024-02-29T23:59:59.12Z"},
      {"2024-03-01T01:30:00+01:30", "2024-03-01T00:00:00Z"},
      {"2024-03-01T00:00:00-00:30", "2024-03-01T00:30:00Z"},
      {"1999-12-31t23:00:00.5z", "1999-12-31T23:00:00.5Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-05-01 13:04:05Z", nullptr},
      {"2024-05-01T13:04:05", nullptr},
      {"2024-05-01T13:04:05.Z", nullptr},
      {"2024-05-01T13:04:05.1234567890Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T13:04:05Zjunk", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto t = Time::Parse(c.In);
    if (c.Out == nullptr) {
      EXPECT_FALSE(t.has_value());
      // Refused inputs stop here, because the checks below read the parsed value.
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->String(), c.Out);
  }
}

TEST(EventPayloadTest, MembersAreFieldNamesAndAbsentListsAreNull) {
  TunnelLocation t;
  t.Principal = "alice";
  t.ExternalPort = 443;
  auto json = record::ToJson(t);
  // Tags was never set, and an unset optional is written as null instead of being left out.
  EXPECT_TRUE(json.at("Tags").is_null());
  EXPECT_TRUE(json.at("Status").is_object());
  EXPECT_EQ(json.at("Status").at("established"), false);
  std::vector<std::string> keys;
  // Collects the names in the order they were written. Sorted names would put ConnectionID before
  // Principal, so the comparison also pins the order of the table.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Principal", "ConnectionID", "DirectionType", "SourceAddress",
                                            "TunnelID", "VisibilityType", "Tags", "ServiceType", "ExternalPort",
                                            "ServiceIPAddress", "ServicePort", "Status"}));
  t.Tags = std::vector<std::string>{};
  EXPECT_TRUE(record::ToJson(t).at("Tags").is_array()) << "a present empty list is not null";

  // Only two members are set, so the expected text also shows the defaults: empty strings, zero
  // ports and null for the absent Tags.
  EndpointLocation e;
  e.Hostname = "web.example.test";
  e.RemoteInternetAddresses = std::vector<std::string>{"203.0.113.7"};
  auto ej = record::ToJson(e);
  EXPECT_EQ(ej, ordered_json::parse(R"({"Principal":"","ConnectionID":"","Hostname":"web.example.test",
    "ExternalPort":0,"ServiceType":"","VisibilityType":"","Tags":null,"ServiceIPAddress":"","ServicePort":0,
    "RemoteInternetAddresses":["203.0.113.7"]})"));
}

}  // namespace
}  // namespace brinmor::tunnel::model
