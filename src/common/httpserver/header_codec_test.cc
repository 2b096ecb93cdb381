/*
 * Checks the header codec in both directions through three sample records: one holding the
 * supported kinds, one with awkward field names and one with unsupported types. Most tests marshal
 * a record or fill a header map by hand, unmarshal into a local record and compare values or exact
 * error texts. The order of fields in each record's table matters, since it sets the order of the
 * written lines and decides which fields are read before a failure. Changing a table can therefore
 * break tests that never name the moved field.
 */
#include "common/httpserver/header_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/net/ip.h"

namespace brinmor::common::httpserver {

namespace record = platform::record;
using platform::http::Header;
using platform::net::IP;

namespace BRINMOR_UNITY_ID {

enum class Mode { kNone, kActive, kPassive };
// The unnamed parameter only picks the overload for the enum type. The table is static because the
// returned span points into it. kNone is named "", so a field with that value writes no header.
std::span<const record::EnumName> RecordEnumNames(Mode) {
  static constexpr record::EnumName kNames[] = {{0, ""}, {1, "active"}, {2, "passive"}};
  return kNames;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// Flattens the map into name and value pairs, so a comparison also checks the order of lines and
// repeated names.
Lines LinesOf(const Header& h) { return Lines(h.begin(), h.end()); }

// Every kind the codec carries, tagged the way the tunnel metadata is.
struct Connect {
  std::string OriginAddr;
  std::string Principal;
  bool Verified = false;
  // The integers come in several widths and both signs so that the width-dependent loads and
  // stores are exercised.
  int8_t Hops = 0;
  int32_t Weight = 0;
  int64_t Offset = 0;
  uint16_t TrafficPort = 0;
  uint64_t Bytes = 0;
  Duration Lifetime;
  Mode Direction = Mode::kNone;
  IP Peer;
  std::vector<std::string> EndpointDomains;
  std::vector<IP> Peers;
  // An optional string keeps absent and empty apart, which the plain strings above cannot do on
  // the wire.
  std::optional<std::string> Note;
  std::optional<int32_t> Retries;
  // Lets a test compare whole records, so a field added to the struct but not to the table shows
  // up as a round-trip difference once FullConnect sets it.
  bool operator==(const Connect&) const = default;
  static const record::Record<Connect>& Fields();
};

const record::Record<Connect>& Connect::Fields() {
  // Each .Header() applies to the .Field() before it; fields without one take their name from the
  // member. The order here is the order of writing and reading: Principal comes before, and Peers
  // after, each field that the failure tests break.
  static const auto fields = record::Record<Connect>()
                                 .Field(BRINMOR_FIELD(OriginAddr))
                                 .Header("X-Tunnel-Origin-Addr")
                                 .Field(BRINMOR_FIELD(Principal))
                                 .Header("X-Tunnel-Principal")
                                 .Field(BRINMOR_FIELD(Verified))
                                 .Field(BRINMOR_FIELD(Hops))
                                 .Field(BRINMOR_FIELD(Weight))
                                 .Field(BRINMOR_FIELD(Offset))
                                 .Field(BRINMOR_FIELD(TrafficPort))
                                 .Header("X-Tunnel-Traffic-Port")
                                 .Field(BRINMOR_FIELD(Bytes))
                                 .Field(BRINMOR_FIELD(Lifetime))
                                 .Field(BRINMOR_FIELD(Direction))
                                 .Field(BRINMOR_FIELD(Peer))
                                 .Field(BRINMOR_FIELD(EndpointDomains))
                                 .Header("X-Tunnel-Endpoint-Domains")
                                 .Field(BRINMOR_FIELD(Peers))
                                 .Field(BRINMOR_FIELD(Note))
                                 .Field(BRINMOR_FIELD(Retries));
  return fields;
}

Connect FullConnect() {
  // Gives each field a value other than its default, so a field lost on the way cannot pass
  // unnoticed.
  Connect c;
  c.OriginAddr = "192.0.2.10:5123";
  c.Principal = "alice";
  c.Verified = true;
  // A negative value in one byte fails to come back if the sign is not extended on loading.
  c.Hops = -3;
  // Too large for 16 bits, so it shows that the full 32 are kept.
  c.Weight = 70000;
  // The one value whose size does not fit int64 as a positive number; it exercises the negative
  // limit in the parser.
  c.Offset = INT64_MIN;
  c.TrafficPort = 443;
  // Above the int64 range, so it would fail if unsigned fields went through the signed parser.
  c.Bytes = UINT64_MAX;
  // 90 s is 90000000000 ns and 5 ms is 5000000 ns, which gives the 90005000000 expected on the
  // wire.
  c.Lifetime = 90 * Second + 5 * Millisecond;
  c.Direction = Mode::kPassive;
  c.Peer = *IP::Parse("2001:db8::7");
  c.EndpointDomains = {"a.example.test", "b.example.test"};
  c.Peers = {*IP::Parse("192.0.2.1"), *IP::Parse("::1")};
  // Present but empty, and the line below is present but zero. Both must be sent and must come
  // back as present.
  c.Note = "";
  c.Retries = 0;
  return c;
}

TEST(HeaderCodecTest, RoundTripsEveryKindWithItsWireForm) {
  const Connect in = FullConnect();
  auto h = MarshalHeader(in, "", false, true);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // Lists the lines in table order with names in canonical form: the member name Verified becomes
  // "verified" in kebab case and "Verified" in the map.
  EXPECT_EQ(LinesOf(*h), (Lines{
                             {"X-Tunnel-Origin-Addr", "192.0.2.10:5123"},
                             {"X-Tunnel-Principal", "alice"},
                             {"Verified", "true"},
                             {"Hops", "-3"},
                             {"Weight", "70000"},
                             {"Offset", "-9223372036854775808"},
                             {"X-Tunnel-Traffic-Port", "443"},
                             {"Bytes", "18446744073709551615"},
                             {"Lifetime", "90005000000"},
                             {"Direction", "passive"},
                             {"Peer", "2001:db8::7"},
                             {"X-Tunnel-Endpoint-Domains", "a.example.test"},
                             {"X-Tunnel-Endpoint-Domains", "b.example.test"},
                             {"Peers", "192.0.2.1"},
                             {"Peers", "::1"},
                             {"Note", ""},
                             {"Retries", "0"},
                         }));
  // Starts from defaults, so an equal result can only come from the headers.
  Connect out;
  Status st = UnmarshalHeader(*h, &out, "", false, true);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, in);
}

TEST(HeaderCodecTest, ZeroValues) {
  // Empty texts, absent optionals and empty lists send nothing; numbers and bools always go.
  auto h = MarshalHeader(Connect{}, "", false, true);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // The lines that are missing matter as much as those listed: Direction is absent because kNone
  // is named "", and Peer because its zero value counts as empty text.
  EXPECT_EQ(LinesOf(*h), (Lines{{"Verified", "false"},
                                {"Hops", "0"},
                                {"Weight", "0"},
                                {"Offset", "0"},
                                {"X-Tunnel-Traffic-Port", "0"},
                                {"Bytes", "0"},
                                {"Lifetime", "0"}}));

  // Reading them back leaves what the reader had for the fields that were not sent.
  Connect out = FullConnect();
  ASSERT_TRUE(UnmarshalHeader(*h, &out, "", false, true).has_value());
  // Only the seven fields sent above are reset; the others must still hold what FullConnect gave
  // them.
  Connect want = FullConnect();
  want.Verified = false;
  want.Hops = 0;
  want.Weight = 0;
  want.Offset = 0;
  want.TrafficPort = 0;
  want.Bytes = 0;
  want.Lifetime = Duration();
  EXPECT_EQ(out, want);
}

TEST(HeaderCodecTest, ListSkipsEmptyElementsAndReadsEveryValue) {
  Connect in;
  // The empty element sits in the middle, so the test shows that it is left out and that the
  // elements around it keep their order. The list therefore does not round-trip exactly.
  in.EndpointDomains = {"one.test", "", "three.test"};
  auto h = MarshalHeader(&in, "", false, true);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Values("X-Tunnel-Endpoint-Domains"), (std::vector<std::string>{"one.test", "three.test"}));

  Header wire;
  wire.Add("X-Tunnel-Principal", "first");
  // A plain string field takes the first of its lines, so this one is ignored, whereas the list
  // field below takes both of its lines.
  wire.Add("X-Tunnel-Principal", "second");
  wire.Add("X-Tunnel-Endpoint-Domains", "x.test");
  wire.Add("X-Tunnel-Endpoint-Domains", "y.test");
  Connect out;
  // The old element must be gone afterwards, since reading a list replaces it.
  out.EndpointDomains = {"old.test"};
  ASSERT_TRUE(UnmarshalHeader(wire, &out, "", false, true).has_value());
  EXPECT_EQ(out.Principal, "first");
  EXPECT_EQ(out.EndpointDomains, (std::vector<std::string>{"x.test", "y.test"}));
}

TEST(HeaderCodecTest, NamesAreMatchedWithoutRegardToCase) {
  Header wire;
  // The names go in with odd casing, to show that matching does not rely on the sender's spelling.
  wire.AddRaw("x-tunnel-principal", "bob");
  wire.AddRaw("x-TUNNEL-endpoint-domains", "z.test");
  // Also covers a short spelling of true, which the codec reads but never writes.
  wire.AddRaw("verified", "T");
  Connect out;
  ASSERT_TRUE(UnmarshalHeader(wire, &out, "", false, true).has_value());
  EXPECT_EQ(out.Principal, "bob");
  EXPECT_EQ(out.EndpointDomains, std::vector<std::string>{"z.test"});
  EXPECT_TRUE(out.Verified);
}

TEST(HeaderCodecTest, ReadsNumbersInTheFieldsWidth) {
  struct Case {
    const char* Field;
    const char* Text;
    // Wide enough for each field under test, so one comparison serves them all.
    int64_t Want;
  };
  // The text is parsed in 64 bits and then cut to the field's width. 300 - 256 leaves 44. -129
  // ends in the byte 0x7F, which is 127. 4294967297 is 2^32 + 1 and 65537 is 2^16 + 1, so both
  // leave 1. The Offset row fills the full width and stays whole.
  const Case cases[] = {
      {"Hops", "300", 44},          // the higher bits are dropped
      {"Hops", "-129", 127},
      {"Weight", "+4294967297", 1},
      {"Offset", "-9223372036854775808", INT64_MIN},
      {"X-Tunnel-Traffic-Port", "65537", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Field) + "=" + c.Text);
    Header wire;
    wire.Set(c.Field, c.Text);
    Connect out;
    ASSERT_TRUE(UnmarshalHeader(wire, &out, "", false, true).has_value());
    // Picks the field that the row wrote to. A new row for another field needs a branch here, or
    // TrafficPort is compared instead.
    int64_t got = std::string_view(c.Field) == "Hops"     ? out.Hops
                  : std::string_view(c.Field) == "Weight" ? out.Weight
                  : std::string_view(c.Field) == "Offset" ? out.Offset
                                                          : out.TrafficPort;
    EXPECT_EQ(got, c.Want);
  }
}

TEST(HeaderCodecTest, ReadFailuresNameTheFieldAndStop) {
  struct Case {
    const char* Name;
    Lines Wire;
    // The complete message, so the wrapping order is checked too: the call, then the field, then
    // the parse step, then the cause.
    std::string Want;
  };
  // Each row breaks one field. The two out-of-range integers are exactly one above INT64_MAX and
  // UINT64_MAX, the smallest values that must fail.
  const Case cases[] = {
      {"int", {{"Weight", "abc"}},
       "UnmarshalHeader: fieldSet Weight: failed to parse int: parsing \"abc\": invalid syntax"},
      {"int out of range", {{"Offset", "9223372036854775808"}},
       "UnmarshalHeader: fieldSet Offset: failed to parse int: parsing \"9223372036854775808\": value out of range"},
      {"uint with sign", {{"Bytes", "-1"}},
       "UnmarshalHeader: fieldSet Bytes: failed to parse uint: parsing \"-1\": invalid syntax"},
      {"uint out of range", {{"Bytes", "18446744073709551616"}},
       "UnmarshalHeader: fieldSet Bytes: failed to parse uint: parsing \"18446744073709551616\": value out of range"},
      {"bool", {{"Verified", "yes"}},
       "UnmarshalHeader: fieldSet Verified: failed to parse bool: parsing \"yes\": invalid syntax"},
      {"duration as text", {{"Lifetime", "1m"}},
       "UnmarshalHeader: fieldSet Lifetime: failed to parse int: parsing \"1m\": invalid syntax"},
      {"text type", {{"Peer", "not-an-ip"}}, "UnmarshalHeader: fieldSet Peer: failed parsing ip"},
      {"enum", {{"Direction", "sideways"}}, "UnmarshalHeader: fieldSet Direction: unknown Mode value \"sideways\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Header wire;
    // Principal comes before the failing fields in the table, so it is set by the time the read
    // stops.
    wire.Set("X-Tunnel-Principal", "read-before");
    wire.Set("Peers", "192.0.2.99");  // after every failing field: never read
    for (const auto& [k, v] : c.Wire) wire.Set(k, v);
    Connect out;
    Status st = UnmarshalHeader(wire, &out, "", false, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.Want);
    // Reading does not roll back, so the value set before the failure stays.
    EXPECT_EQ(out.Principal, "read-before");
    EXPECT_TRUE(out.Peers.empty());
  }
}

TEST(HeaderCodecTest, FailedReadsLeaveListsAndOptionalsAsTheyWere) {
  Header wire;
  // A good value comes before the bad one, to show that the good one does not slip into the list
  // when the second fails.
  wire.Add("Peers", "192.0.2.1");
  wire.Add("Peers", "bad");
  // Retries comes after Peers in the table, so the first read stops before it gets here.
  wire.Set("Retries", "many");
  Connect out;
  out.Peers = {*IP::Parse("198.51.100.1")};
  Status st = UnmarshalHeader(wire, &out, "", false, true);
  ASSERT_FALSE(st.has_value());
  // The parse error can still be recognised through the field and call messages wrapped around it.
  EXPECT_TRUE(st.error().Is(platform::net::ErrParseIP)) << st.error().Message();
  EXPECT_EQ(out.Peers, std::vector<IP>{*IP::Parse("198.51.100.1")});

  // With Peers out of the way the next read reaches Retries and fails there.
  wire.Del("Peers");
  st = UnmarshalHeader(wire, &out, "", false, true);
  ASSERT_FALSE(st.has_value());
  // The failed parse must not leave an optional that is present with a default value.
  EXPECT_EQ(out.Retries, std::nullopt);
}

// The member names cover the kebab rules: capitals at the end of a name, capitals at its start,
// and a digit before a capital. The remaining members are there for their tags.
struct TunnelInfo {
  std::string TunnelID;
  std::string HTTPServer;
  std::string Skipped;
  std::string OptionsOnly;
  std::string Tagged;
  std::string Port8080Open;
  static const record::Record<TunnelInfo>& Fields();
};

const record::Record<TunnelInfo>& TunnelInfo::Fields() {
  // Covers the tag forms: "-" skips the field, a tag with nothing before its comma falls back to
  // the member name, and a custom name loses the spaces around it.
  static const auto fields = record::Record<TunnelInfo>()
                                 .Field(BRINMOR_FIELD(TunnelID))
                                 .Field(BRINMOR_FIELD(HTTPServer))
                                 .Field(BRINMOR_FIELD(Skipped))
                                 .Header("-")
                                 .Field(BRINMOR_FIELD(OptionsOnly))
                                 .Header(",omitempty")
                                 .Field(BRINMOR_FIELD(Tagged))
                                 .Header(" customName , omitempty")
                                 .Field(BRINMOR_FIELD(Port8080Open));
  return fields;
}

TEST(HeaderCodecTest, FieldNames) {
  // Filled by position, so the order must follow the member declarations. Each value differs,
  // which exposes a value that lands in the wrong field.
  TunnelInfo in{"t1", "s1", "never", "o1", "c1", "p1"};
  struct Case {
    const char* Prefix;
    bool TypeName;
    bool Kebab;
    std::vector<std::string> Want;
  };
  // The expected names are in the canonical form of the header map: "tunnel-id" shows as
  // "Tunnel-Id", and without kebab "TunnelID" shows as "Tunnelid". "Customname" is the same in the
  // first two rows because a tag is not put in kebab case. The last row shows that the type name
  // is, even with kebab off.
  const Case cases[] = {
      {"", false, true, {"Tunnel-Id", "Http-Server", "Options-Only", "Customname", "Port8080-Open"}},
      {"", false, false, {"Tunnelid", "Httpserver", "Optionsonly", "Customname", "Port8080open"}},
      {"X-Meta",
       true,
       true,
       {"X-Meta-Tunnel-Info-Tunnel-Id", "X-Meta-Tunnel-Info-Http-Server", "X-Meta-Tunnel-Info-Options-Only",
        "X-Meta-Tunnel-Info-Customname", "X-Meta-Tunnel-Info-Port8080-Open"}},
      {"", true, false, {"Tunnel-Info-Tunnelid", "Tunnel-Info-Httpserver", "Tunnel-Info-Optionsonly",
                         "Tunnel-Info-Customname", "Tunnel-Info-Port8080open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Prefix) + (c.TypeName ? " type" : "") + (c.Kebab ? " kebab" : ""));
    auto h = MarshalHeader(in, c.Prefix, c.TypeName, c.Kebab);
    ASSERT_TRUE(h.has_value());
    std::vector<std::string> names;
    // Collects the names in written order; the skipped field must not appear among them.
    for (const auto& [k, v] : *h) names.push_back(k);
    EXPECT_EQ(names, c.Want);

    // The same names read back, and the skipped field is not read even when its header is there.
    Header wire = *h;
    // In the rows without prefix and type name this is the very name the field would have if it
    // were not skipped.
    wire.Set("Skipped", "sent anyway");
    TunnelInfo out;
    // Must get the same three naming arguments as the write, or no header would match and the
    // fields would stay empty.
    ASSERT_TRUE(UnmarshalHeader(wire, &out, c.Prefix, c.TypeName, c.Kebab).has_value());
    EXPECT_EQ(out.TunnelID, "t1");
    EXPECT_EQ(out.HTTPServer, "s1");
    EXPECT_EQ(out.Skipped, "");
    EXPECT_EQ(out.OptionsOnly, "o1");
    EXPECT_EQ(out.Tagged, "c1");
    EXPECT_EQ(out.Port8080Open, "p1");
  }
}

TEST(HeaderCodecTest, ToKebabCase) {
  // In "ABTest" the "B" is followed by another capital and gets no "-", while the "T" before "e"
  // does, giving "ab-test". "ID" has no lower-case letter and stays one word.
  const std::pair<std::string, std::string> cases[] = {
      {"TunnelID", "tunnel-id"}, {"HTTPServer", "http-server"}, {"OriginAddr", "origin-addr"},
      {"Port8080Open", "port8080-open"}, {"", ""}, {"ID", "id"}, {"already-kebab", "already-kebab"},
      {"ABTest", "ab-test"}, {"a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToKebabCase(in), want) << in;
}

// One supported field followed by one of each refused shape, including an optional whose held type
// is refused.
struct Unsupported {
  std::string Name;
  double Ratio = 0;
  std::vector<int32_t> Counts;
  std::map<std::string, std::string> Labels;
  TunnelInfo Nested;
  std::shared_ptr<std::string> Shared;
  std::optional<double> MaybeRatio;
  static const record::Record<Unsupported>& Fields();
};

const record::Record<Unsupported>& Unsupported::Fields() {
  // Ratio is the first unsupported entry, which is why the write error at the end of the test
  // names it.
  static const auto fields = record::Record<Unsupported>()
                                 .Field(BRINMOR_FIELD(Name))
                                 .Field(BRINMOR_FIELD(Ratio))
                                 .Field(BRINMOR_FIELD(Counts))
                                 .Field(BRINMOR_FIELD(Labels))
                                 .Field(BRINMOR_FIELD(Nested))
                                 .Field(BRINMOR_FIELD(Shared))
                                 .Field(BRINMOR_FIELD(MaybeRatio));
  return fields;
}

TEST(HeaderCodecTest, UnsupportedFieldsFailOnlyWhereTheyAreUsed) {
  // Reading: absent headers are fine.
  Header wire;
  wire.Set("Name", "n");
  Unsupported u;
  // Kebab is off in this test, so header names are the plain member names and a row's Field also
  // serves as the header name.
  ASSERT_TRUE(UnmarshalHeader(wire, &u, "", false, false).has_value());
  EXPECT_EQ(u.Name, "n");

  struct Case {
    const char* Field;
    std::string Cause;
  };
  // Counts is refused for its element type and so has a message of its own; MaybeRatio reports the
  // held type and not "optional".
  const Case cases[] = {
      {"Ratio", "unsupported fieldSet type: float64"}, {"Counts", "unsupported slice type: []int32"},
      {"Labels", "unsupported fieldSet type: map"},    {"Nested", "unsupported fieldSet type: struct"},
      {"Shared", "unsupported fieldSet type: ptr"},    {"MaybeRatio", "unsupported fieldSet type: float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Field);
    Header present;
    // The text does not matter, because the kind is refused before any parsing. That is also why
    // `u` can be reused from row to row.
    present.Set(c.Field, "1");
    Status st = UnmarshalHeader(present, &u, "", false, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "UnmarshalHeader: fieldSet " + std::string(c.Field) + ": " + c.Cause);
  }

  // Writing fails at the first unsupported field, whatever its value.
  auto h = MarshalHeader(u, "", false, false);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "marshal header: fieldSet Ratio: unsupported fieldSet type: float64");
}

TEST(HeaderCodecTest, WhatIsMarshalled) {
  // A typed null pointer and nullptr take different branches in MarshalHeader, so the loop below
  // tries both.
  const Connect* null_record = nullptr;
  std::optional<Connect> absent;
  std::shared_ptr<Connect> null_shared;
  // Not a record at all, yet being empty it gives an empty header map; the table below shows that
  // a list with an element is an error.
  std::vector<std::string> empty_list;
  for (auto h : {MarshalHeader(null_record, "", false, true), MarshalHeader(nullptr, "", false, true),
                 MarshalHeader(absent, "", false, true), MarshalHeader(null_shared, "", false, true),
                 MarshalHeader(empty_list, "", false, true)}) {
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_TRUE(h->empty());
  }

  Connect c = FullConnect();
  auto shared = std::make_shared<Connect>(c);
  auto via_shared = MarshalHeader(shared, "", false, true);
  auto via_optional = MarshalHeader(std::optional<Connect>(c), "", false, true);
  auto direct = MarshalHeader(c, "", false, true);
  // All three are checked before they are dereferenced in the comparisons.
  ASSERT_TRUE(via_shared.has_value() && via_optional.has_value() && direct.has_value());
  // Holding the record in a pointer or an optional must leave no trace in the names or values.
  EXPECT_EQ(*via_shared, *direct);
  EXPECT_EQ(*via_optional, *direct);

  struct Case {
    const char* Name;
    Result<Header> Got;
    const char* Want;
  };
  int32_t number = 5;
  // &shared is a pointer to a std::shared_ptr: the raw pointer is followed, the std::shared_ptr
  // behind it is not, and so the message says "ptr".
  const Case cases[] = {
      {"number", MarshalHeader(number, "", false, true), "marshal header: expected struct, got int32"},
      {"pointer to number", MarshalHeader(&number, "", false, true), "marshal header: expected struct, got int32"},
      {"list", MarshalHeader(std::vector<std::string>{"x"}, "", false, true),
       "marshal header: expected struct, got slice"},
      {"pointer to pointer", MarshalHeader(&shared, "", false, true), "marshal header: expected struct, got ptr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Got.has_value());
    EXPECT_EQ(c.Got.error().Message(), c.Want);
  }
}

TEST(HeaderCodecTest, WhatCanBeUnmarshalledInto) {
  Header wire;
  wire.Set("X-Tunnel-Principal", "carol");
  Connect value;
  // Null and pointing to const at once: the expected "nil pointer" shows that the null test comes
  // before the settable test.
  const Connect* null_record = nullptr;
  // Taking the address of this gives a pointer to const although `value` itself is mutable; the
  // pointer's type decides.
  const Connect& const_ref = value;
  int32_t number = 0;
  struct Case {
    const char* Name;
    Status Got;
    const char* Want;
  };
  // The calls run while the table is built, before any check. In the last row the message names
  // OriginAddr, the first field in the table, although the wire holds only a Principal line: a
  // const target is refused before headers are looked up.
  const Case cases[] = {
      {"nullptr", UnmarshalHeader(wire, nullptr, "", false, true), "UnmarshalHeader: nil destination"},
      {"record value", UnmarshalHeader(wire, value, "", false, true),
       "UnmarshalHeader: expected pointer to struct, got struct"},
      {"null pointer", UnmarshalHeader(wire, null_record, "", false, true), "UnmarshalHeader: nil pointer"},
      {"null shared", UnmarshalHeader(wire, std::shared_ptr<Connect>(), "", false, true),
       "UnmarshalHeader: nil pointer"},
      {"pointer to number", UnmarshalHeader(wire, &number, "", false, true),
       "UnmarshalHeader: expected pointer to struct, got pointer to int32"},
      {"pointer to const", UnmarshalHeader(wire, &const_ref, "", false, true),
       "UnmarshalHeader: fieldSet OriginAddr: fieldSet is not settable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Got.has_value());
    EXPECT_EQ(c.Got.error().Message(), c.Want);
  }
  // `value` was passed both directly and through a pointer to const; neither refused call may have
  // written to it.
  EXPECT_EQ(value.Principal, "");

  // A std::shared_ptr is accepted as a destination, and the record it holds is changed in place.
  auto shared = std::make_shared<Connect>();
  ASSERT_TRUE(UnmarshalHeader(wire, shared, "", false, true).has_value());
  EXPECT_EQ(shared->Principal, "carol");
}

}  // namespace
}  // namespace brinmor::common::httpserver
