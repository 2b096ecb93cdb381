/*
 * Checks the exact JSON texts that EncodeCreateInstance produces, the errors for values without a
 * JSON form, and the way back through PluginReverseConfig::ReverseConfig. PrEveryKey supplies the
 * filled-in configuration that most of the tests start from. Whole strings are compared, so a
 * change in key order or in the omission of empty values fails here.
 */
#include "plugin/protocol/reverse_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/record/json.h"

namespace brinmor::plugin::protocol {
namespace BRINMOR_UNITY_ID {

using agent::types::ReverseConfig;
using nlohmann::ordered_json;
using tunnel::model::TunnelMetadata;
using PrStrings = std::vector<std::string>;

// Sets every field that PluginReverseConfig carries, plus two that it does not, so one fixture
// shows both what is passed on and what is held back.
ReverseConfig PrEveryKey() {
  ReverseConfig c;
  c.TunnelName = "web";
  c.TunnelType = "echo";
  c.TunnelEndpoint = "https://tunnels.example.test/";
  c.TunnelTags = PrStrings{"blue", "green"};
  // A braced list of pairs that start with a string becomes a JSON object, so limits is {"n":2}
  // and not an array. The nesting shows that settings are carried below the top level.
  c.TunnelConfig = agent::types::ServerTypeSettings{{"greeting", "hi"}, {"limits", ordered_json{{"n", 2}}}};
  c.Hostname = "www";
  c.ExtraNames = PrStrings{"www2"};
  c.Subdomain = "team";
  c.CustomDomains = PrStrings{"shop.example.test"};
  // The settings that stay with the agent.
  c.PublishPublicIP = "auto";
  c.TunnelNetworkACL = std::make_shared<common::acl::NetworkACLConfig>();
  c.TunnelNetworkACL->AllowByDefault = true;
  return c;
}

// Covers the three states of an optional list: unset, present but empty, and filled. The first two
// must give the same text.
TEST(PluginReverseConfigTest, EncodesTheKeysInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    const char* name;
    ReverseConfig config;
    std::string json;
  };
  ReverseConfig only_name_and_type;
  only_name_and_type.TunnelName = "web";
  only_name_and_type.TunnelType = "echo";
  ReverseConfig empty_name;
  empty_name.TunnelType = "echo";
  // Copied from the name-and-type case, so the expected text is the same and only the present but
  // empty members differ.
  ReverseConfig empty_lists = only_name_and_type;
  empty_lists.TunnelTags = PrStrings{};
  empty_lists.ExtraNames = PrStrings{};
  empty_lists.CustomDomains = PrStrings{};
  empty_lists.TunnelConfig = agent::types::ServerTypeSettings{};
  const Case cases[] = {
      {"name and type only", only_name_and_type, R"({"name":"web","type":"echo"})"},
      {"an empty name is still written", empty_name, R"({"name":"","type":"echo"})"},
      {"present but empty lists and settings", empty_lists, R"({"name":"web","type":"echo"})"},
      {"every key", PrEveryKey(),
       R"({"name":"web","type":"echo","endpoint":"https://tunnels.example.test/","tags":["blue","green"],)"
       R"("hostname":"www","extra_names":["www2"],"subdomain":"team","custom_domains":["shop.example.test"],)"
       R"("config":{"greeting":"hi","limits":{"n":2}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = EncodeCreateInstance(c.config);
    // The assertion guards the dereferences below, and a failure ends the whole test, not just
    // this case.
    ASSERT_TRUE(docs.has_value()) << docs.error().Message();
    EXPECT_EQ(docs->ReverseConfigJSON, c.json);
    EXPECT_EQ(docs->MetadataJSON, "{}") << "no metadata yet";
  }
}

// Metadata merged after the configuration was built must show up, since encoding reads it at the
// time of the call.
TEST(PluginReverseConfigTest, CarriesTheMetadataAsItIsNow) {
  ReverseConfig c = PrEveryKey();
  TunnelMetadata granted;
  granted.ID = "t-1";
  granted.Principal = "alice";
  granted.EndpointDomains = {"www.team.example.test"};
  c.MergeMetadata(granted);
  auto docs = EncodeCreateInstance(c);
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  // The keys follow the metadata record's own order, not the order of the assignments above: id
  // was set first and comes last. Members left empty are missing.
  EXPECT_EQ(docs->MetadataJSON, R"({"principal":"alice","endpoint_domains":["www.team.example.test"],"id":"t-1"})");
}

// The whole message is compared, which fixes the prefix, the quoted key and the wording for each
// kind of value.
TEST(PluginReverseConfigTest, SettingsWithoutAJsonFormFailTheEncoding) {
  struct Case {
    const char* name;
    ordered_json value;
    std::string text;
  };
  // The nested case puts a valid 1 before the infinity, so the search has to pass a good element
  // and go down through an object and an array. The error still names "v", not "deep".
  const Case cases[] = {
      {"not a number", std::numeric_limits<double>::quiet_NaN(),
       R"(encode plugin reverse config: config "v" holds NaN, which has no JSON form)"},
      {"infinite, nested", ordered_json{{"deep", ordered_json::array({1, -std::numeric_limits<double>::infinity()})}},
       R"(encode plugin reverse config: config "v" holds -Inf, which has no JSON form)"},
      {"binary", ordered_json::binary({1, 2, 3}),
       R"(encode plugin reverse config: config "v" holds binary data, which has no JSON form)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseConfig config = PrEveryKey();
    // The bad value joins otherwise valid settings, so one entry is enough to fail the encoding.
    config.Config()["v"] = c.value;
    auto docs = EncodeCreateInstance(config);
    ASSERT_FALSE(docs.has_value());
    EXPECT_EQ(docs.error().Message(), c.text);
  }
}

// Goes through the JSON text and not just the struct, so it also proves that each key is read back
// into the member it was written from.
TEST(PluginReverseConfigTest, TheWayBackRebuildsTheConfigurationWithTheMetadata) {
  const ReverseConfig original = PrEveryKey();
  auto docs = EncodeCreateInstance(original);
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  PluginReverseConfig received;
  ASSERT_TRUE(platform::record::FromJsonText(docs->ReverseConfigJSON, received).has_value());
  // These values differ from the encoded metadata, which was empty, so the last metadata check can
  // pass only if the argument is used.
  TunnelMetadata metadata;
  metadata.ID = "t-9";
  metadata.Aliases = {"www", "www2"};
  ReverseConfig back = received.ReverseConfig(metadata);
  EXPECT_EQ(back.Name(), "web");
  EXPECT_EQ(back.Type(), "echo");
  EXPECT_EQ(back.Endpoint(), "https://tunnels.example.test/");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(back.Tags(), (PrStrings{"blue", "green"}));
  EXPECT_EQ(back.Hostname, "www");
  EXPECT_EQ(back.ExtraNames, (PrStrings{"www2"}));
  EXPECT_EQ(back.Subdomain, "team");
  EXPECT_EQ(back.CustomDomains, (PrStrings{"shop.example.test"}));
  // Compared as text, which also checks that the settings keep their order.
  EXPECT_EQ(ordered_json(back.Config()).dump(), R"({"greeting":"hi","limits":{"n":2}})");
  EXPECT_EQ(back.Metadata(), metadata);
  // What the agent keeps to itself does not come back.
  EXPECT_EQ(back.PublishPublicIP, "");
  EXPECT_EQ(back.TunnelNetworkACL, nullptr);
}

// The smallest record a plug-in can receive: keys missing from the JSON leave their members empty,
// and the optional lists then stay unset.
TEST(PluginReverseConfigTest, TheWayBackWithoutConfigGivesEmptySettingsAndOwnMetadata) {
  PluginReverseConfig received;
  ASSERT_TRUE(platform::record::FromJsonText(R"({"name":"web","type":"echo"})", received).has_value());
  TunnelMetadata metadata;
  metadata.ID = "t-1";
  ReverseConfig back = received.ReverseConfig(metadata);
  EXPECT_TRUE(back.Config().empty());
  EXPECT_TRUE(back.Tags().empty());
  EXPECT_FALSE(back.ExtraNames.has_value());
  EXPECT_EQ(back.ID(), "t-1");
  // The holder is the configuration's own: a copy made before a write shares it, nothing else.
  ReverseConfig other = received.ReverseConfig(metadata);
  // Both configurations were built from the same metadata object. If they shared a holder, the
  // value written through other would be visible through back.
  other.AddExtraMetadata("k", "v");
  EXPECT_EQ(back.GetExtraMetadata("k"), "");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::protocol
