#include "platform/record/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/record/decode.h"
#include "platform/record/settings.h"
#include "platform/record/test_records.h"

namespace brinmor::platform::record {
namespace {

using nlohmann::ordered_json;
using testing::AppConfig;
using testing::Service;
using testing::Token;

AppConfig Filled() {
  AppConfig c;
  c.CommonConfig.Logging.Level = "debug";
  c.ShutdownTimeout = 90 * Second;
  c.ClientSecret = *Token::Parse("s3cret");
  c.Password = "hunter2";
  c.Tags = std::vector<std::string>{};
  c.Labels = {{"Team", "core"}};
  c.Services = {Service{.Name = "a", .Timeout = Second, .Enabled = true}};
  c.Internal = "kept";
  return c;
}

TEST(JsonTest, WritesJsonNamesNanosecondsAndMaskedSecrets) {
  ordered_json j = ToJson(Filled());
  EXPECT_EQ(j.dump(),
            R"({"log":{"level":"debug","file":"","max_size":0,"compress":false},)"
            R"("listen_address":"127.0.0.1:4444","shutdown_timeout":90000000000,"retries":3,"offset":0,)"
            R"("rate":0.0,"client_secret":"***","password":"********","bind_ip":"","shade":"red",)"
            R"("endpoint_urls":[],"tag_list":[],"labels":{"Team":"core"},)"
            R"("services":[{"name":"a","timeout":1000000000,"enabled":true}],"defaults":null,)"
            R"("config":null,"Internal":"kept","json":false})");
  AppConfig empty;
  EXPECT_FALSE(ToJson(empty).contains("password")) << "omit-empty";
  EXPECT_TRUE(ToJson(empty)["tag_list"].is_null());
  // What JSON writes reads back, unset text values included.
  AppConfig back;
  back.Tags.emplace();
  Status s = FromJsonText(ToJsonText(empty), back);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(back.Tags.has_value());
  EXPECT_EQ(ToJsonText(back), ToJsonText(empty));
}

TEST(JsonTest, ReadsBackWithoutWeakConversions) {
  AppConfig c;
  c.Tags = std::vector<std::string>{"x"};
  Status s = FromJsonText(R"({"LISTEN_ADDRESS":":9","shutdown_timeout":"2s","retries":4,
      "tag_list":null,"labels":{"K":"v"},"services":[{"name":"b","timeout":5}],"unknown":1})",
                          c);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(c.ListenAddress, ":9");
  EXPECT_EQ(c.ShutdownTimeout, 2 * Second);
  EXPECT_EQ(c.Retries, 4);
  EXPECT_FALSE(c.Tags.has_value());
  EXPECT_EQ(c.Labels.at("K"), "v");
  EXPECT_EQ(c.Services.at(0).Timeout, Duration(5));

  AppConfig d;
  Status bad = FromJsonText(R"({"listen_address":5,"json":"true"})", d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "decoding failed due to the following error(s):\n\n"
            "'listen_address' expected a string, got number 5\n\n"
            "'json' expected a bool, got string \"true\"");
  EXPECT_TRUE(FromJsonText("{", d).error().Message().starts_with("invalid JSON: "));
}

TEST(SettingsTest, WritesFileKeysDurationTextAndClearSecrets) {
  AppConfig c = Filled();
  ordered_json s = ToSettings(c, SettingsOptions{.omit_zero = true});
  EXPECT_EQ(s.dump(),
            R"({"log":{"level":"debug"},"listen-address":"127.0.0.1:4444","shutdown-timeout":"1m30s",)"
            R"("retries":3,"client-secret":"s3cret","password":"hunter2","shade":"red","tags":[],)"
            R"("labels":{"Team":"core"},"services":[{"name":"a","timeout":"1s","enabled":true}]})");
  // Read back, the settings give the same record.
  AppConfig back;
  Status st = DecodeStrict(ToSettings(c), back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(back.ClientSecret.UnmaskedString(), "s3cret");
  EXPECT_EQ(ToJson(back).dump(), [&] { AppConfig x = c; x.Internal.clear(); return ToJson(x).dump(); }());
}

TEST(SettingsTest, TemplateDataUsesMemberNames) {
  ordered_json t = TemplateData(Filled());
  EXPECT_EQ(t["Logging"]["Level"], "debug");  // the squashed section's member is promoted
  EXPECT_FALSE(t.contains("CommonConfig"));
  EXPECT_EQ(t["ShutdownTimeout"], "1m30s");
  EXPECT_EQ(t["ClientSecret"], "***");
  EXPECT_EQ(t["Password"], "********");
  EXPECT_EQ(t["Services"][0]["Name"], "a");
  EXPECT_EQ(t["Internal"], "kept");
  EXPECT_TRUE(t["Defaults"].is_null());
  ordered_json clear = TemplateData(Filled(), TemplateOptions{.reveal_secrets = true});
  EXPECT_EQ(clear["ClientSecret"], "s3cret");
  EXPECT_EQ(clear["Password"], "hunter2");
}

}  // namespace
}  // namespace brinmor::platform::record
