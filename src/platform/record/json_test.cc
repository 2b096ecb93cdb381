/*
 * Pins down the exact output of the three written forms of a record (JSON, settings and template
 * data) and what reading accepts. The tests mostly take a filled record, compare its dump as text,
 * read that back into a fresh record and compare by encoding again. Since whole dumps are
 * compared, member order counts as well as values. A last group holds ParseJson to the results of
 * the library's own parser and checks its depth limit and its handling of large objects.
 */
#include "platform/record/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/record/decode.h"
#include "platform/record/flags.h"
#include "platform/record/settings.h"
#include "platform/record/test_records.h"

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

using nlohmann::ordered_json;
using testing::AppConfig;
using testing::Service;
using testing::Token;

// The values are chosen so that the forms differ. The 90 seconds appear as 90000000000 in JSON and
// as 1m30s in settings, and both kinds of secret are set, a Token and a plain string. Tags is
// present but empty, which must be written as [] and not as null. Internal appears in JSON but not
// in settings.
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
  // The empty password is left out altogether, while the absent tag list is still written, as
  // null.
  EXPECT_FALSE(ToJson(empty).contains("password")) << "omit-empty";
  EXPECT_TRUE(ToJson(empty)["tag_list"].is_null());
  // What JSON writes reads back, unset text values included.
  AppConfig back;
  // Tags is made present first so that the null in the text has something to clear. With a fresh
  // record the check below would pass even if null were ignored.
  back.Tags.emplace();
  Status s = FromJsonText(ToJsonText(empty), back);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(back.Tags.has_value());
  EXPECT_EQ(ToJsonText(back), ToJsonText(empty));
}

TEST(JsonTest, ReadsBackWithoutWeakConversions) {
  AppConfig c;
  // The list is filled beforehand so that the null for tag_list visibly clears it.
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
  // A bare number is a count of nanoseconds, so 5 is five nanoseconds, whereas the "2s" above goes
  // through duration text.
  EXPECT_EQ(c.Services.at(0).Timeout, Duration(5));

  // Decoding goes on after the first bad member: both failures are collected into one message, in
  // the order shown. Neither the number 5 nor the text "true" is converted to the type wanted.
  AppConfig d;
  Status bad = FromJsonText(R"({"listen_address":5,"json":"true"})", d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "decoding failed due to the following error(s):\n\n"
            "'listen_address' expected a string, got number 5\n\n"
            "'json' expected a bool, got string \"true\"");
  // Only the prefix is compared, because the rest of the message is the library's own text.
  EXPECT_TRUE(FromJsonText("{", d).error().Message().starts_with("invalid JSON: "));
}

// Settings are meant to be read back, so secrets are written in clear; a mask would otherwise be
// decoded as the secret. With OmitZero the empty log members and the absent defaults disappear,
// but tags stays as [] because a present optional is not a zero value.
TEST(SettingsTest, WritesFileKeysDurationTextAndClearSecrets) {
  AppConfig c = Filled();
  ordered_json s = ToSettings(c, SettingsOptions{.OmitZero = true});
  EXPECT_EQ(s.dump(),
            R"({"log":{"level":"debug"},"listen-address":"127.0.0.1:4444","shutdown-timeout":"1m30s",)"
            R"("retries":3,"client-secret":"s3cret","password":"hunter2","shade":"red","tags":[],)"
            R"("labels":{"Team":"core"},"services":[{"name":"a","timeout":"1s","enabled":true}]})");
  // Read back, the settings give the same record.
  AppConfig back;
  // This time zero values are written too, so the strict decoder also has to accept each of them.
  Status st = DecodeStrict(ToSettings(c), back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(back.ClientSecret.UnmaskedString(), "s3cret");
  // Internal is not carried by settings, so the expected text comes from a copy with that member
  // cleared.
  EXPECT_EQ(ToJson(back).dump(), [&] { AppConfig x = c; x.Internal.clear(); return ToJson(x).dump(); }());
}

TEST(SettingsTest, TemplateDataUsesMemberNames) {
  ordered_json t = TemplateData(Filled());
  EXPECT_EQ(t["Logging"]["Level"], "debug");  // the squashed section's member is promoted
  EXPECT_FALSE(t.contains("CommonConfig"));
  EXPECT_EQ(t["ShutdownTimeout"], "1m30s");
  // The Token is masked by its own text form and the plain string by the fixed mask, hence the two
  // lengths. RevealSecrets below uncovers both.
  EXPECT_EQ(t["ClientSecret"], "***");
  EXPECT_EQ(t["Password"], "********");
  EXPECT_EQ(t["Services"][0]["Name"], "a");
  EXPECT_EQ(t["Internal"], "kept");
  EXPECT_TRUE(t["Defaults"].is_null());
  ordered_json clear = TemplateData(Filled(), TemplateOptions{.RevealSecrets = true});
  EXPECT_EQ(clear["ClientSecret"], "s3cret");
  EXPECT_EQ(clear["Password"], "hunter2");
}

// Named sections whose settings keys sit in the enclosing level while JSON keeps them as objects,
// next to an embedded section that is flat in both.
struct Backoff {
  unsigned Interval = 0;
  Duration Max;
  // Each field has two names because it sits at two depths. The settings key lies beside the keys
  // of the enclosing record and carries the retry- prefix itself; the JSON name lies inside the
  // retry object and needs none.
  static const Record<Backoff>& Fields() {
    static const auto fields = Record<Backoff>()
                                   .Field(BRINMOR_FIELD(Interval), "retry-interval")
                                   .Json("interval")
                                   .OmitEmpty()
                                   .Field(BRINMOR_FIELD(Max), "retry-max")
                                   .Json("max")
                                   .OmitEmpty();
    return fields;
  }
};

// A second section of the same kind, used in Fetcher with OmitZero so that it can be compared with
// Backoff, which is used without it.
struct Window {
  Duration Length;
  static const Record<Window>& Fields() {
    static const auto fields =
        Record<Window>().Field(BRINMOR_FIELD(Length), "window-length").Json("length").OmitEmpty();
    return fields;
  }
};

// Retry and Batch are registered without a settings key, since SquashKeys puts their fields
// straight into the enclosing level. Only Batch has OmitZero: in a zero Fetcher it disappears,
// while Retry is written as {} once its own empty members are left out.
struct Fetcher {
  testing::Common CommonConfig;
  std::string Source;
  Backoff Retry;
  Window Batch;
  static const Record<Fetcher>& Fields() {
    static const auto fields = Record<Fetcher>()
                                   .Field(BRINMOR_FIELD(CommonConfig), "common")
                                   .Squash()
                                   .Field(BRINMOR_FIELD(Source), "source")
                                   .Field(BRINMOR_FIELD(Retry))
                                   .Json("retry")
                                   .SquashKeys()
                                   .Field(BRINMOR_FIELD(Batch))
                                   .Json("batch")
                                   .SquashKeys()
                                   .OmitZero();
    return fields;
  }
};

// Non-zero values in both named sections, so that none of their members is dropped: 3 seconds
// become 3000000000 and the minute 60000000000 in JSON.
Fetcher FilledFetcher() {
  Fetcher f;
  f.CommonConfig.Logging.Level = "debug";
  f.Source = "s";
  f.Retry = Backoff{.Interval = 2, .Max = 3 * Second};
  f.Batch.Length = Minute;
  return f;
}

TEST(SquashKeysTest, SettingsKeysFlatJsonNested) {
  const Fetcher f = FilledFetcher();
  // This one text is the expected output for the original and for the record rebuilt from
  // settings, and then the input for the JSON read. The three steps together show that no value is
  // lost in either form.
  const std::string json_text =
      R"({"log":{"level":"debug","file":"","max_size":0,"compress":false},"source":"s",)"
      R"("retry":{"interval":2,"max":3000000000},"batch":{"length":60000000000}})";

  ordered_json settings = ToSettings(f, SettingsOptions{.OmitZero = true});
  EXPECT_EQ(settings.dump(),
            R"({"log":{"level":"debug"},"source":"s","retry-interval":2,"retry-max":"3s",)"
            R"("window-length":"1m0s"})");
  Fetcher from_settings;
  Status st = DecodeStrict(settings, from_settings);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ToJsonText(from_settings), json_text);

  EXPECT_EQ(ToJsonText(f), json_text);
  Fetcher from_json;
  st = FromJsonText(json_text, from_json);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(from_json.Retry.Interval, 2u);
  EXPECT_EQ(from_json.Retry.Max, 3 * Second);
  EXPECT_EQ(from_json.Batch.Length, Minute);
  // The JSON round trip is compared in the settings form, so a member that landed in the wrong
  // section would show up here.
  EXPECT_EQ(ToSettings(from_json).dump(), ToSettings(f).dump());

  // Flags and variables follow the settings keys; the member path keeps the section's name.
  auto leaves = Leaves<Fetcher>();
  // The leaf is looked up by key path because that holds the flat settings key, retry-interval.
  // The flag name is made from the member name alone and is just interval, as the squashed section
  // adds no prefix.
  auto interval = std::find_if(leaves.begin(), leaves.end(),
                               [](const Leaf& l) { return l.KeyPath == "retry-interval"; });
  ASSERT_NE(interval, leaves.end());
  EXPECT_EQ(interval->FlagName, "interval");
  EXPECT_EQ(interval->FieldPath, "Retry.Interval");

  // Template data keeps the named section under its member name, the embedded one promoted.
  ordered_json t = TemplateData(f);
  EXPECT_EQ(t["Retry"]["Interval"], 2);
  EXPECT_EQ(t["Batch"]["Length"], "1m0s");
  EXPECT_FALSE(t.contains("Interval"));
  EXPECT_EQ(t["Logging"]["Level"], "debug");
}

// The same record is given input in the shape of the other form. Settings reject it, because
// strict decoding reports unknown keys; JSON ignores it.
TEST(SquashKeysTest, EachFormReadsOnlyItsOwnShape) {
  // Settings: the section's keys are flat, so its name is an unknown key.
  Fetcher strict;
  // Both problems are reported together, the bad duration first and the list of unknown keys last.
  Status st = DecodeStrict(ordered_json::parse(R"({"retry":{"interval":1},"retry-max":"x"})"), strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "decoding failed due to the following error(s):\n\n"
            "'retry-max' time: invalid duration \"x\"\n\n"
            "has invalid keys: retry");

  // JSON: flat members are not the section's; failures inside it carry its JSON name.
  Fetcher read;
  // The top-level interval and length are decoys: had JSON looked for them there, Interval would
  // be 5 and Length 7 instead of zero. Only the max inside retry is taken.
  st = FromJsonText(R"({"interval":5,"length":7,"retry":{"max":"2s"}})", read);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(read.Retry.Interval, 0u);
  EXPECT_EQ(read.Retry.Max, 2 * Second);
  EXPECT_EQ(read.Batch.Length, Duration());
  st = FromJsonText(R"({"retry":{"interval":"x"}})", read);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "decoding failed due to the following error(s):\n\n"
            "'retry.interval' expected a number (uint32), got string \"x\"");

  // A record is never empty, so the section is written even when zero, unless it omits zero.
  EXPECT_EQ(ToJsonText(Fetcher{}),
            R"({"log":{"level":"","file":"","max_size":0,"compress":false},"source":"","retry":{}})");
}

}  // namespace
}  // namespace brinmor::platform::record

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

// Results are compared with the library's parser instead of fixed text, so the two must agree on
// number kinds, escapes and repeated members. The largest unsigned 64-bit number checks that it is
// not turned into a float or a negative. Among the repeats, {"a": {"x": 1}, "a": [2]} checks that
// a later value replaces a whole container, and that "" works as a key like other names.
TEST(ParseJsonTest, ReadsAsTheLibraryParserDoes) {
  const char* texts[] = {
      "null",
      "[1, -2, 3.5, 18446744073709551615, true, false, null, \"s\\u00e9\"]",
      R"({"b": 1, "a": {"z": [], "y": {}}, "c": [{"k": 1}, {"k": 2}]})",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": {"x": 1}, "a": [2]})",
      R"({"A": 1, "a": 2})",
      R"({"": 1, "": 2})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto got = ParseJson(text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->dump(), nlohmann::ordered_json::parse(text).dump());
  }
  // Besides broken syntax, the list has empty input and "1 2", where a complete value is followed
  // by more text; both must fail.
  for (const char* bad : {"{", "[1,]", "{\"a\" 1}", "", "1 2"}) {
    SCOPED_TRACE(bad);
    auto got = ParseJson(bad);
    ASSERT_FALSE(got.has_value());
    // The wanted message is taken from the library at run time, so its wording is not fixed here.
    // Should the library accept one of these texts, want holds the dump instead and the comparison
    // fails.
    std::string want;
    try {
      auto parsed = nlohmann::ordered_json::parse(bad);
      want = parsed.dump();
    } catch (const nlohmann::ordered_json::exception& e) {
      want = e.what();
    }
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(ParseJsonTest, NestingIsBounded) {
  // Builds arrays and objects in turn, since both count towards the limit. Closers are inserted at
  // the front so that they mirror the openers: depth 3 gives [{"k": [1]}].
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += i % 2 ? "{\"k\": " : "[";
      close.insert(0, i % 2 ? "}" : "]");
    }
    return open + "1" + close;
  };
  auto deepest = ParseJson(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Message();
  EXPECT_EQ(deepest->dump(), nlohmann::ordered_json::parse(nested(kMaxJsonDepth)).dump());
  // One level too many shows where the limit lies. The second text has 10485760 open brackets and
  // is refused at the 513th, long before its end.
  for (const std::string& text : {nested(kMaxJsonDepth + 1), std::string(10 << 20, '[')}) {
    SCOPED_TRACE(text.size());
    auto got = ParseJson(text);
    ASSERT_FALSE(got.has_value());
    // The number is written out, so a change to kMaxJsonDepth needs a change here too.
    EXPECT_EQ(got.error().Message(), "JSON nested deeper than 512 levels");
  }
}

// Searching all keys on each insert would take about 200 million comparisons for 20000 members, so
// this size also makes a slow insertion noticeable.
TEST(ParseJsonTest, ManyMembersKeepTheirOrder) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += Sprintf("%s\"k%d\": %d", i ? ", " : "", i, i);
  // The repeated k7 must overwrite in place: the size stays 20000, and the loop finds "last" at
  // position 7 between k6 and k8.
  text += ", \"k7\": \"last\"}";
  auto got = ParseJson(text);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 20000u);
  int i = 0;
  for (const auto& [key, value] : got->items()) {
    ASSERT_EQ(key, Sprintf("k%d", i));
    if (i == 7)
      EXPECT_EQ(value, "last");
    else
      ASSERT_EQ(value, i);
    ++i;
  }
}

}  // namespace
}  // namespace brinmor::platform::record
