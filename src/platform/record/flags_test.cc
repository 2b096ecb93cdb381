/*
 * Checks how a record's field descriptions become flag leaves, and how text gets into and out of a
 * record through those leaves. Small local records cover naming and inheritance, while AppConfig
 * from the shared test records covers value shapes and parsing. The leaf tests build a vector with
 * Leaves, pick entries from it by flag name through Find, and either compare the leaf's fields or
 * pass the leaf with a record pointer to SetLeafFromText, LeafText and LeafValue. The vector has
 * to stay alive and unchanged while such a pointer is in use.
 */
#include "platform/record/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/record/test_records.h"

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::AppConfig;

// The cases fix the word rule. A capital after a lower-case letter or a digit starts a word, and
// so does the last capital of a run when a lower-case letter follows it: TLSMinVersion breaks
// before the M of Min and gives tls-min-version. Capitals at the end stay together, as in
// EndpointURLS. A digit joins the word before it, but a letter after a digit starts a new one, so
// ID2fa gives id2-fa.
TEST(FlagNameTest, SplitsWordsAtClassChanges) {
  struct Case {
    const char* Member;
    const char* Flag;
  };
  const Case cases[] = {
      {"MaxSize", "max-size"},       {"ClientID", "client-id"},     {"TLSMinVersion", "tls-min-version"},
      {"EndpointURLS", "endpoint-urls"}, {"JSON", "json"},          {"Level", "level"},
      {"GL11Version", "gl11-version"}, {"Sha256Sum", "sha256-sum"}, {"ProfileCPUOutput", "profile-cpu-output"},
      {"lowerCase", "lower-case"},   {"A", "a"},                    {"ID2fa", "id2-fa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Member);
    EXPECT_EQ(FlagName(c.Member), c.Flag);
  }
}

// Returns a pointer into the caller's vector, or null when no leaf has that flag name. The first
// match wins. Leaves marked NoFlag are found too, because they still carry a name.
const Leaf* Find(const std::vector<Leaf>& leaves, std::string_view flag) {
  for (const Leaf& l : leaves)
    if (l.FlagName == flag) return &l;
  return nullptr;
}

// Cmd uses this one section three times, so differences between its leaves can only come from the
// options on the enclosing field. Old is deprecated without a notice or a doc, which leaves only
// the fallback text for it.
struct Section {
  std::string Value;
  std::string Old;
  static const Record<Section>& Fields() {
    static const auto fields = Record<Section>()
                                   .Field(BRINMOR_FIELD(Value), "value")
                                   .Doc("a value")
                                   .Field(BRINMOR_FIELD(Old), "old")
                                   .Deprecated();
    return fields;
  }
};

// Each section field carries a different option to hand down: a squash, a flag prefix with hiding,
// a deprecation notice, and NoFlag. Output has a settings key and a flag name that differ, so a
// mix-up of the two shows.
struct Cmd {
  testing::Common CommonConfig;
  Section Advanced;
  Section Legacy;
  Section Skipped;
  std::string Output = "out.txt";
  static const Record<Cmd>& Fields() {
    static const auto fields = Record<Cmd>()
                                   .Field(BRINMOR_FIELD(CommonConfig), "common")
                                   .Squash()
                                   .Field(BRINMOR_FIELD(Advanced), "advanced")
                                   .Flag("adv")
                                   .Hidden()
                                   .Field(BRINMOR_FIELD(Legacy), "legacy")
                                   .Deprecated("use advanced")
                                   .Field(BRINMOR_FIELD(Skipped), "skipped")
                                   .NoFlag()
                                   .Field(BRINMOR_FIELD(Output), "profile-output")
                                   .Flag("out");
    return fields;
  }
};

// The two lists differ on purpose: FlagLeaves drops the Skipped section, while Leaves keeps it
// with NoFlag set.
TEST(LeavesTest, NamesPrefixesAndInheritance) {
  auto leaves = Leaves<Cmd>();
  std::vector<std::string> flags;
  for (const Leaf& l : FlagLeaves<Cmd>()) flags.push_back(l.FlagName);
  EXPECT_THAT(flags, ElementsAre("logging-level", "logging-file", "logging-max-size", "logging-compress",
                                 "adv-value", "adv-old", "legacy-value", "legacy-old", "out"));

  const Leaf* level = Find(leaves, "logging-level");
  ASSERT_NE(level, nullptr);
  // The key path is built from settings keys and the flag name from member names, hence log here
  // and logging in the flag. The squashed CommonConfig adds nothing to either.
  EXPECT_EQ(level->KeyPath, "log.level");
  EXPECT_EQ(level->FieldPath, "Logging.Level");
  EXPECT_EQ(level->Doc, "least level that is logged");

  const Leaf* adv = Find(leaves, "adv-value");
  ASSERT_NE(adv, nullptr);
  EXPECT_TRUE(adv->Hidden);
  // Hidden and Deprecated are inherited separately: hiding the Advanced section does not deprecate
  // the leaves in it.
  EXPECT_FALSE(adv->Deprecated);
  EXPECT_TRUE(Find(leaves, "adv-old")->Deprecated);
  EXPECT_EQ(Find(leaves, "adv-old")->DeprecatedNotice, "Deprecated");
  // Value has no deprecation of its own, so both the mark and the notice come from the Legacy
  // field above it.
  EXPECT_EQ(Find(leaves, "legacy-value")->DeprecatedNotice, "use advanced");
  EXPECT_TRUE(Find(leaves, "skipped-value")->NoFlag);
  // A .Flag() name replaces only the flag name; the settings key stays as registered.
  EXPECT_EQ(Find(leaves, "out")->KeyPath, "profile-output");
  EXPECT_EQ(Find(leaves, "out")->DefaultText, "out.txt");
}

TEST(SnakeNameTest, DashesAndDotsBecomeUnderscores) {
  EXPECT_EQ(SnakeName("max-size"), "max_size");
  EXPECT_EQ(SnakeName("log.level"), "log_level");
  EXPECT_EQ(SnakeName("plain"), "plain");
}

// An option applies to the field registered just before it, so .Deprecated() marks Old and leaves
// Value alone.
struct Inner {
  std::string Value;
  std::string Old;
  static const Record<Inner>& Fields() {
    static const auto fields =
        Record<Inner>().Field(BRINMOR_FIELD(Value), "value").Field(BRINMOR_FIELD(Old), "old").Deprecated();
    return fields;
  }
};
// The "-" stands in two different places: as the flag name of Dashed and as the settings key of
// Unset. The first takes away flags and keeps key paths, the second does the reverse.
struct Outer {
  Inner Dashed;
  Inner Unset;
  Inner Moved;
  static const Record<Outer>& Fields() {
    static const auto fields = Record<Outer>()
                                   .Field(BRINMOR_FIELD(Dashed), "dashed")
                                   .Flag("-")
                                   .Field(BRINMOR_FIELD(Unset), "-")
                                   .Field(BRINMOR_FIELD(Moved), "moved")
                                   .Deprecated("use other");
    return fields;
  }
};

// Even with a flag name or key of "-", the prefix still comes from the member name, which is why
// dashed-value and unset-value can be looked up at all.
TEST(LeavesTest, WhatSectionsHandDown) {
  auto leaves = Leaves<Outer>();
  struct Case {
    const char* Flag;
    bool NoFlag;
    const char* KeyPath;
    const char* Notice;  // empty: not deprecated
  };
  const Case cases[] = {
      {"dashed-value", true, "dashed.value", ""},      // a flag name of "-" means no flag below it
      {"unset-value", false, "", ""},                  // a key of "-" is never set, nor anything below
      {"unset-old", false, "", "Deprecated"},
      {"moved-value", false, "moved.value", "use other"},
      {"moved-old", false, "moved.old", "use other"},  // a field's own empty notice keeps the section's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flag);
    const Leaf* l = Find(leaves, c.Flag);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->NoFlag, c.NoFlag);
    EXPECT_EQ(l->KeyPath, c.KeyPath);
    // One column gives two expectations: an empty notice means the leaf must not be deprecated,
    // and only for a deprecated leaf is the text compared.
    EXPECT_EQ(l->Deprecated, *c.Notice != '\0');
    if (l->Deprecated) {
      EXPECT_EQ(l->DeprecatedNotice, c.Notice);
    }
  }
}

TEST(LeavesTest, ShapesAndDefaults) {
  auto leaves = Leaves<AppConfig>();
  struct Case {
    const char* Flag;
    bool flaggable, is_bool, is_list, is_map;
    const char* DefaultText;
  };
  // The optional list tags has the same shape as the plain list endpoint-urls. The services and
  // defaults rows are leaves that cannot be flags, since services holds records rather than
  // scalars, and their shape marks are all false.
  const Case cases[] = {
      {"listen-address", true, false, false, false, "127.0.0.1:4444"},
      {"shutdown-timeout", true, false, false, false, "5s"},
      {"retries", true, false, false, false, "3"},
      {"json", true, true, false, false, "false"},
      {"shade", true, false, false, false, "red"},
      {"endpoint-urls", true, false, true, false, ""},
      {"tags", true, false, true, false, ""},
      {"labels", true, false, false, true, ""},
      {"services", false, false, false, false, ""},
      {"defaults", false, false, false, false, ""},
      {"client-secret", true, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flag);
    const Leaf* l = Find(leaves, c.Flag);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Flaggable, c.flaggable);
    EXPECT_EQ(l->IsBool, c.is_bool);
    EXPECT_EQ(l->IsList, c.is_list);
    EXPECT_EQ(l->IsMap, c.is_map);
    EXPECT_EQ(l->DefaultText, c.DefaultText);
  }
  EXPECT_TRUE(Find(leaves, "config")->NoFlag);
  EXPECT_EQ(Find(leaves, "internal")->KeyPath, "");
}

// One record is used for the whole test, so later checks see what earlier calls stored. It is
// passed as an untyped pointer, so the compiler cannot notice a leaf that belongs to another
// record type.
TEST(SetLeafTest, ParsesTextAsTheLeafType) {
  auto leaves = Leaves<AppConfig>();
  AppConfig c;
  ASSERT_TRUE(SetLeafFromText(*Find(leaves, "shutdown-timeout"), &c, "1m"));
  EXPECT_EQ(c.ShutdownTimeout, Minute);
  ASSERT_TRUE(SetLeafFromText(*Find(leaves, "logging-level"), &c, "info"));
  EXPECT_EQ(c.CommonConfig.Logging.Level, "info");
  ASSERT_TRUE(SetLeafFromText(*Find(leaves, "json"), &c, "true"));
  EXPECT_TRUE(c.JSON);
  ASSERT_TRUE(SetLeafFromText(*Find(leaves, "client-secret"), &c, "pw"));
  EXPECT_EQ(c.ClientSecret.UnmaskedString(), "pw");

  // The list starts non-empty to show that the first set replaces it: {default} becomes {a, b},
  // and only the call with append adds c to what is there.
  c.EndpointURLS = {"default"};
  const Leaf& urls = *Find(leaves, "endpoint-urls");
  ASSERT_TRUE(SetLeafFromText(urls, &c, "a,b"));
  ASSERT_TRUE(SetLeafFromText(urls, &c, "c", true));
  EXPECT_THAT(c.EndpointURLS, ElementsAre("a", "b", "c"));
  EXPECT_EQ(LeafText(urls, &c), "a,b,c");

  // Tags starts absent, so this call has to create the list before it can add x.
  const Leaf& tags = *Find(leaves, "tags");
  ASSERT_TRUE(SetLeafFromText(tags, &c, "x"));
  ASSERT_TRUE(c.Tags.has_value());
  EXPECT_THAT(*c.Tags, ElementsAre("x"));

  const Leaf& labels = *Find(leaves, "labels");
  // Key case is kept. The pairs are given in byte order, capital T before lower-case e, so the
  // expected order is the same whether the map sorts its keys or keeps them as given.
  ASSERT_TRUE(SetLeafFromText(labels, &c, "Team=core,env=dev"));
  EXPECT_THAT(c.Labels, ElementsAre(Pair("Team", "core"), Pair("env", "dev")));
  EXPECT_EQ(LeafText(labels, &c), "Team=core,env=dev");
  EXPECT_EQ(LeafValue(labels, &c).dump(), R"({"Team":"core","env":"dev"})");
  // The leaf was set from 1m, yet it is written in the full form 1m0s: the text is made from the
  // stored duration, not remembered.
  EXPECT_EQ(LeafValue(*Find(leaves, "shutdown-timeout"), &c).dump(), R"("1m0s")");

  struct Bad {
    const char* Flag;
    const char* Text;
    const char* Message;
  };
  // 256 is one more than a uint8 can hold and gets a range message of its own, apart from text
  // that is no number. Empty text is an error rather than zero, and a duration of 10 fails because
  // it has no unit.
  const Bad bad[] = {
      {"retries", "256", "value 256 is out of range for uint8"},
      {"retries", "", R"(cannot parse "" as uint8)"},
      {"json", "yes", R"(cannot parse "yes" as bool)"},
      {"shutdown-timeout", "10", R"(time: missing unit in duration "10")"},
      {"bind-ip", "x", "failed parsing ip"},
      {"labels", "novalue", R"("novalue" must be formatted as key=value)"},
      {"services", "a", "Services cannot be set from text"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.Flag);
    Status s = SetLeafFromText(*Find(leaves, b.Flag), &c, b.Text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), b.Message);
  }
}

}  // namespace
}  // namespace brinmor::platform::record
