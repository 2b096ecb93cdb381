/*
 * These tests drive ParseYaml from text to JSON value or error message, covering scalar rules, key
 * order, duplicate keys and aliases. Most are tables of cases run in a loop, with SCOPED_TRACE
 * naming the failing one. Messages are compared with their line numbers where the builder raises
 * the error, and by prefix where the YAML library words it. The alias tests depend on how the
 * builder counts sizes, so a change to that count shifts their limits.
 */
#include "platform/record/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/format.h"

namespace brinmor::platform::record {
namespace BRINMOR_UNITY_ID {

using nlohmann::ordered_json;

TEST(YamlTest, ScalarsResolveByTheCoreRules) {
  struct Case {
    const char* Text;
    ordered_json Want;
  };
  // The near misses matter most: "0x" has no digits after its prefix and stays text, "007" is
  // decimal 7, and 18446744073709551615 exceeds int64_t but still fits uint64_t, so it does not
  // become a float.
  const Case cases[] = {
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"true", true},
      {"True", true},
      {"FALSE", false},
      {"yes", "yes"},
      {"on", "on"},
      {"90", 90},
      {"-7", -7},
      {"+3", 3},
      {"007", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"0x", "0x"},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"2.", 2.0},
      {".inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()},
      {"1h30m", "1h30m"},
      {"\"90\"", "90"},
      {"'true'", "true"},
      {"\"\"", ""},
      {"!!str 12", "12"},
      {"!!float 1", 1.0},
      {"|\n  12\n", "12\n"},
      {"127.0.0.1:4444", "127.0.0.1:4444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // As a mapping value, the empty text tests an empty scalar rather than an empty document.
    auto r = ParseYaml(std::string("v: ") + c.Text);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const ordered_json& got = (*r)["v"];
    // JSON numbers compare equal across integer and float, so 1 would pass for 1.0 without this
    // check of the type.
    EXPECT_EQ(got.type(), c.Want.type());
    EXPECT_EQ(got, c.Want);
  }
  // NaN is unequal to itself, so it cannot go through the table's EXPECT_EQ.
  auto nan = ParseYaml("v: .nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan((*nan)["v"].get<double>()));
}

TEST(YamlTest, KeepsKeyOrderAndCase) {
  auto r = ParseYaml("zeta: 1\nAlpha:\n  Mid: [a, {K: v}]\nbeta: 2\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"zeta":1,"Alpha":{"Mid":["a",{"K":"v"}]},"beta":2})");
}

TEST(YamlTest, Failures) {
  // The line is that of the second "a": parser marks count from zero and At adds one.
  EXPECT_EQ(ParseYaml("a: 1\nb: 2\na: 3\n").error().Message(), "yaml: line 3: mapping key \"a\" already defined");
  EXPECT_EQ(ParseYaml("v: !!int abc").error().Message(), "yaml: line 1: cannot decode \"abc\" as !!int");
  auto bad = ParseYaml("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("yaml: line ")) << bad.error().Message();
  // A list opened while the mapping waits for a key is refused at its start, before its items are
  // read.
  EXPECT_FALSE(ParseYaml("? [a]\n: 1\n").has_value());
}

TEST(YamlTest, AliasesCopyTheirAnchorsFinishedValue) {
  struct Case {
    const char* Name;
    const char* Text;
    const char* Want;
  };
  // An alias copies the resolved value, so '5' stays a string, and it carries the scalar's text
  // along, so it can serve as a key. In the last case "top" is still open, but only the named node
  // itself has to be finished.
  const Case cases[] = {
      {"scalar", "a: &x 5\nb: *x\n", R"({"a":5,"b":5})"},
      {"quoted scalar stays a string", "a: &x '5'\nb: *x\n", R"({"a":"5","b":"5"})"},
      {"list", "a: &x [1, two]\nb: [*x, *x]\n", R"({"a":[1,"two"],"b":[[1,"two"],[1,"two"]]})"},
      {"map", "a: &x {k: v}\nb: *x\n", R"({"a":{"k":"v"},"b":{"k":"v"}})"},
      {"alias as a key", "k: &x name\n? *x\n: 1\n", R"({"k":"name","name":1})"},
      {"anchor named again", "a: &x 1\nb: *x\nc: &x 2\nd: *x\n", R"({"a":1,"b":1,"c":2,"d":2})"},
      {"sibling inside its parent", "top: &t\n  a: &x 1\n  b: *x\n", R"({"top":{"a":1,"b":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = ParseYaml(c.Text);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->dump(), c.Want);
  }
}

// Seven levels of ten aliases: 330 bytes of text that would expand to about 50 MB.
std::string NestedAliases(int levels, int per_level) {
  std::string text = "l0: &l0 lol\n";
  // Each level lists per_level aliases of the level before, so the last one holds per_level to the
  // power of levels copies of "lol": 10000 for (4, 10).
  for (int level = 1; level < levels + 1; ++level) {
    text += Sprintf("l%d: &l%d [", level, level);
    for (int i = 0; i < per_level; ++i) text += Sprintf("%s*l%d", i ? "," : "", level - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlTest, AliasesAreBounded) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;
  };
  // An anchor is recorded only once its node is closed, so an alias inside that node finds nothing
  // and is refused. In the nested case the text is so short that the 1 MiB floor applies. One l0
  // counts 5 bytes, l1 52, l2 522 and so on; the aliases up to l5 add 580230, and the first one in
  // l6 adds 522222 and passes 1048576.
  const Case cases[] = {
      {"list holding itself", "a: &a [*a]\n", "yaml: line 1: alias *a refers to a node that contains it"},
      {"map holding itself", "x: 1\na: &a\n  b:\n    c: *a\n", "yaml: line 4: alias *a refers to a node that contains it"},
      {"key inside itself", "a: &a {? *a : 1}\n", "yaml: line 1: alias *a refers to a node that contains it"},
      {"alias of a list as a key", "a: &a [1]\n? *a\n: 2\n", "yaml: line 2: mapping keys must be scalars"},
      {"nested aliases", NestedAliases(7, 10), "aliases expand the document beyond 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = ParseYaml(c.Text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().ends_with(c.Want)) << r.error().Message();
  }
  // The same shape within the budget reads in full.
  auto small = ParseYaml(NestedAliases(4, 10));
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  // The aliases of these four levels add 50 + 520 + 5220 + 52220 = 58010 bytes, well under the
  // floor.
  EXPECT_EQ((*small)["l4"].size(), 10u);
  EXPECT_EQ((*small)["l4"][9][9][9][9], "lol");
}

TEST(YamlTest, AliasBudgetScalesWithTheText) {
  struct Case {
    size_t TextSize;
    size_t Want;
  };
  // 330 * 1000 is below 1 MiB and is raised to it, 4096 * 1000 lies between the bounds and stands,
  // and 1 MiB * 1000 is cut to 64 MiB.
  const Case cases[] = {
      {0, kMinAliasBytes},
      {330, kMinAliasBytes},
      {4096, 4096 * kAliasBytesPerByte},
      {size_t{1} << 20, kMaxAliasBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.TextSize);
    EXPECT_EQ(AliasBudget(c.TextSize), c.Want);
  }
  // Ten copies of a 1000-byte scalar fit a budget of ten times 1002 bytes (each copy counts the
  // scalar and two bytes); eleven do not.
  auto text_with = [](size_t aliases) {
    std::string text = "a: &a " + std::string(1000, 'x') + "\nb: [";
    for (size_t i = 0; i < aliases; ++i) text += i ? ",*a" : "*a";
    return text + "]\n";
  };
  // Ten copies reach 10020 exactly, which passes because only a greater sum is refused; the
  // anchored scalar itself is not counted. The budget is given by hand, since the default would be
  // at least 1 MiB.
  auto fits = ParseYaml(text_with(10), 10 * 1002);
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ((*fits)["b"].size(), 10u);
  auto over = ParseYaml(text_with(11), 10 * 1002);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "yaml: line 2: aliases expand the document beyond 10020 bytes");
}

TEST(YamlTest, ManyKeysKeepOrderAndDuplicatesAreFound) {
  std::string text;
  // Searching all earlier keys for each new one would take about 200 million comparisons here,
  // which the builder's hash set avoids.
  for (int i = 0; i < 20000; ++i) text += Sprintf("k%d: %d\n", i, i);
  auto r = ParseYaml(text);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 20000u);
  int i = 0;
  for (const auto& [key, value] : r->items()) {
    ASSERT_EQ(key, Sprintf("k%d", i));
    ASSERT_EQ(value, i);
    ++i;
  }
  EXPECT_EQ(ParseYaml(text + "k123: again\n").error().Message(), "yaml: line 20001: mapping key \"k123\" already defined");

  struct Case {
    const char* Name;
    const char* Text;
    const char* Want;  // a dump, or the error
  };
  // Each open mapping has its own key set, so the inner "a" of {a: 1} does not clash with the
  // outer one, and the outer set survives the nested mapping. An alias used as a key enters the
  // set under its anchor's text, here "b".
  const Case cases[] = {
      {"keys differing in case are two keys", "a: 1\nA: 2\n", R"({"a":1,"A":2})"},
      {"one key in two mappings", "x: {a: 1}\ny: {a: 2}\n", R"({"x":{"a":1},"y":{"a":2}})"},
      {"nested duplicate", "x:\n  a: 1\n  a: 2\n", "yaml: line 3: mapping key \"a\" already defined"},
      {"duplicate after a nested mapping", "a: {a: 1}\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined"},
      {"duplicate through an alias", "a: &k b\n? *k\n: 1\nb: 2\n", "yaml: line 4: mapping key \"b\" already defined"},
      {"null key and empty key", "~: 1\n\"\": 2\n", "yaml: line 2: mapping key \"\" already defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ParseYaml(c.Text);
    EXPECT_EQ(got.has_value() ? got->dump() : got.error().Message(), c.Want);
  }
}

TEST(YamlTest, EmptyDocumentIsNull) {
  // Text without a document is a success holding null, while a file that cannot be opened is an
  // error, so callers can tell the two apart.
  auto r = ParseYaml("# only a comment\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(ReadYamlFile("/nonexistent/brinmor.yaml").has_value());
}

}  // namespace
}  // namespace brinmor::platform::record
