/*
 * Checks that a MaskedString shows a masked form through String, Sprintf and JSON, while
 * UnmaskedString still gives the raw value. Values built with an explicit config have an exact
 * expected text. Values made by Parse or NewMaskedString show a drawn length, so those tests check
 * a bound or compare against String of the same object. The remaining tests cover reading from
 * JSON, which replaces the value but keeps the config, and the zero state, which differs from an
 * empty value.
 */
#include "common/util/masked_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/util/zero.h"
#include "platform/base/format.h"

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

TEST(MaskedStringTest, Forms) {
  struct Case {
    const char* Name;
    std::string Value;
    MaskedConfig Config;
    std::string Want;
  };
  // Counts are taken from the 8 bytes of "abcdefgh": showing 2 and 2 leaves 4 to mask, so a
  // minimum of 4 passes and 5 masks everything. The mask text stands for one hidden byte, so "#-"
  // repeated for 7 bytes gives 14 characters after the "a". With a shown length of 12 and a prefix
  // of 2, 10 mask characters follow.
  const Case cases[] = {
      {"prefix and suffix", "abcdefgh", {.PrefixCount = 2, .SuffixCount = 2}, "ab****gh"},
      {"minimum mask not met", "abcdefgh", {.PrefixCount = 2, .SuffixCount = 2, .MinMask = 5}, "********"},
      {"minimum mask met", "abcdefgh", {.PrefixCount = 2, .SuffixCount = 2, .MinMask = 4}, "ab****gh"},
      {"prefix and suffix meet", "abcdefgh", {.PrefixCount = 4, .SuffixCount = 4}, "********"},
      {"zero config", "abcdefgh", {}, "********"},
      {"prefix longer than the value", "abcdefgh", {.PrefixCount = 9, .SuffixCount = 2}, "******gh"},
      {"suffix longer than the value", "abcdefgh", {.PrefixCount = 2, .SuffixCount = 9}, "ab******"},
      {"custom mask", "abcdefgh", {.PrefixCount = 1, .Mask = "#-"}, "a#-#-#-#-#-#-#-"},
      {"obfuscated shorter", "abcdefgh", {.ObfuscateLength = true, .ObfuscatedLength = 3}, "***"},
      {"obfuscated longer", "abcdefgh", {.PrefixCount = 2, .ObfuscateLength = true, .ObfuscatedLength = 12},
       "ab**********"},
      {"obfuscated zero length", "abcdefgh", {.ObfuscateLength = true}, ""},
      {"clear part never exceeds the shown length", "abcdefgh",
       {.PrefixCount = 2, .SuffixCount = 2, .ObfuscateLength = true, .ObfuscatedLength = 3}, "***"},
      {"length without obfuscation is ignored", "abc", {.ObfuscatedLength = 9}, "***"},
      {"empty value", "", {.PrefixCount = 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MaskedString m(c.Value, c.Config);
    EXPECT_EQ(m.String(), c.Want);
    // Both format verbs have to give the masked form, or formatting a config value would print the
    // secret.
    EXPECT_EQ(Sprintf("%v|%s", m, m), c.Want + "|" + c.Want);
    EXPECT_EQ(m.UnmaskedString(), c.Value);
  }
}

TEST(MaskedStringTest, DecodedSecretsHideTheirLength) {
  struct Case {
    std::string Value;
    size_t Bound;  // lengths shown are in [0, bound)
  };
  // For the non-empty rows the bound is one and a half times the length, rounded down: 4 gives 6
  // and 10 gives 15. A bound of 1 means that "x" shows as nothing at all, while the empty value
  // may show up to 7 mask characters.
  const Case cases[] = {{"", 8}, {"x", 1}, {"abcd", 6}, {"abcdefgh", 12}, {"0123456789", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    std::set<size_t> lengths;
    // Each round parses again because an object keeps the length it drew, so repeated String calls
    // on one object would not sample the range.
    for (int i = 0; i < 400; ++i) {
      auto m = MaskedString::Parse(c.Value);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->UnmaskedString(), c.Value);
      EXPECT_TRUE(m->Config().ObfuscateLength);
      const std::string shown = m->String();
      EXPECT_EQ(shown, std::string(shown.size(), '*'));
      EXPECT_LT(shown.size(), c.Bound);
      lengths.insert(shown.size());
    }
    // Drawn, not fixed: every length of a small bound turns up in 400 draws.
    EXPECT_EQ(lengths.size(), c.Bound);
  }
  MaskedString typed = NewMaskedString("typed-in");
  EXPECT_TRUE(typed.Config().ObfuscateLength);
  EXPECT_EQ(typed.Config().PrefixCount, 0u);
  EXPECT_LT(typed.String().size(), 12u);
}

TEST(MaskedStringTest, JsonNeverCarriesTheSecret) {
  auto m = MaskedString::Parse("supersecret").value();
  const std::string json = m.MarshalJSON();
  // The length is random, so the expected JSON is built from the same object's String instead of a
  // literal.
  EXPECT_EQ(json, "\"" + m.String() + "\"");
  EXPECT_EQ(json.find("secret"), std::string::npos);

  nlohmann::ordered_json doc;
  doc["client_secret"] = m;
  EXPECT_EQ(doc.dump(), "{\"client_secret\":" + json + "}");
  nlohmann::ordered_json via_method;
  m.ToJson(via_method);
  EXPECT_EQ(via_method, m.String());

  // The clear part of a prefix is escaped as JSON text.
  MaskedString quoted("a\"bcdefg", {.PrefixCount = 2});
  // Masking comes before escaping: the prefix of 2 covers the letter and the quote, 6 bytes are
  // masked, and the added backslash counts for neither.
  EXPECT_EQ(quoted.MarshalJSON(), "\"a\\\"******\"");

  // Counts are in bytes, so a prefix may end inside a character; the JSON form stays valid text.
  MaskedString cut("\xC3\xA9" "abcdefg", {.PrefixCount = 1});
  std::string cut_json;
  ASSERT_NO_THROW(cut_json = cut.MarshalJSON());
  // The value has 9 bytes, the first character taking two. The prefix keeps its first byte alone,
  // which is not valid UTF-8 and becomes the replacement character, and the other 8 bytes are
  // masked.
  EXPECT_EQ(cut_json, "\"\xEF\xBF\xBD********\"");
  EXPECT_TRUE(nlohmann::ordered_json::accept(cut_json));
  nlohmann::ordered_json cut_doc;
  cut_doc["secret"] = cut;
  EXPECT_EQ(cut_doc.dump(), "{\"secret\":" + cut_json + "}");
}

TEST(MaskedStringTest, UnmarshalReadsStringsOnly) {
  MaskedString m("old-secret", {.PrefixCount = 2});
  const MaskedString copy = m;
  ASSERT_TRUE(m.UnmarshalJSON("\"new-secret\"").has_value());
  EXPECT_EQ(m.UnmaskedString(), "new-secret");
  EXPECT_EQ(m.Config().PrefixCount, 2u);
  EXPECT_EQ(m.String(), "ne********");
  EXPECT_EQ(copy.UnmaskedString(), "old-secret");  // copies are values

  // The first three are valid JSON of the wrong type, the last two do not parse. In both cases the
  // value of the last successful read must survive.
  for (const char* bad : {"42", "null", "[\"x\"]", "\"unterminated", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(m.UnmarshalJSON(bad).has_value());
    EXPECT_EQ(m.UnmaskedString(), "new-secret");
  }
  EXPECT_EQ(m.UnmarshalJSON("42").error().Message(), "json: cannot unmarshal number into a masked string");

  EXPECT_TRUE(m.FromJson(nlohmann::ordered_json("from-json")).has_value());
  EXPECT_EQ(m.UnmaskedString(), "from-json");
  EXPECT_FALSE(m.FromJson(nlohmann::ordered_json(true)).has_value());
  EXPECT_EQ(m.UnmaskedString(), "from-json");
}

// The defaulted comparison goes member by member, so the secret's own equality decides whether a
// settings object with an empty ClientID equals a default one.
struct ClientSettings {
  std::string ClientID{};
  MaskedString ClientSecret;
  bool operator==(const ClientSettings&) const = default;
};

TEST(MaskedStringTest, ZeroOnlyWhenLeftOut) {
  MaskedString unset;
  EXPECT_TRUE(unset.IsZero());
  EXPECT_EQ(unset.String(), "");
  EXPECT_EQ(unset.UnmaskedString(), "");
  EXPECT_TRUE(common::util::IsZeroValue(ClientSettings{}));
  // A secret that was given but is empty is not zero, which keeps it apart from one that was left
  // out.
  EXPECT_FALSE(common::util::IsZeroValue(ClientSettings{.ClientSecret = MaskedString::Parse("").value()}));
  EXPECT_EQ(MaskedString("a", {}), MaskedString("a", {}));
  EXPECT_FALSE(MaskedString("a", {}) == MaskedString("b", {}));
  EXPECT_FALSE(MaskedString("", {}) == MaskedString());
}

}  // namespace
}  // namespace brinmor::common::util
