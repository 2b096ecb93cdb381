/*
 * Checks the example writer through its public functions, with small schemas written inline. Most
 * expectations compare whole texts byte for byte, so a change in spacing, quoting or key order
 * shows up here. The error test looks at the message prefix, and the width test measures one
 * comment line. Loops over cases use SCOPED_TRACE, so a failure says which case broke.
 */
#include "platform/record/example.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::platform::record {
namespace {

// The properties take different routes to a value. "wait" refuses the empty text and gets "0s";
// "digits" refuses both samples and ends as null; "dangling" refers to a definition that does not
// exist, so the type beside the reference decides.
TEST(ExampleTest, EachScalarFormPrintsItsEmptyValueOrItsDefault) {
  const std::string schema = R"({
  "type": "object",
  "properties": {
    "text": {"anyOf": [{"type": "string"}, {"type": "number"}, {"type": "boolean"}]},
    "flag": {"anyOf": [{"type": "boolean"}, {"type": "number"}]},
    "count": {"anyOf": [{"type": "integer"}, {"type": "string", "pattern": "^([-+]?[0-9]+)?$"}]},
    "wait": {"anyOf": [{"type": "string", "pattern": "^[-+]?(0|([0-9]+(ns|s|m|h))+)$"}, {"type": "integer"}]},
    "digits": {"type": "string", "pattern": "^[0-9]+$"},
    "mode": {"enum": ["fast", "slow"]},
    "fixed": {"const": "always"},
    "size": {"type": "integer", "default": 26214400},
    "path": {"type": "string", "default": "{{.Year}}/{{.Month}}"},
    "names": {"type": "array", "items": {"type": "string"}},
    "labels": {"anyOf": [{"type": "object", "additionalProperties": {"type": "string"}}, {"type": "array"}]},
    "free": {"type": "object"},
    "dangling": {"$ref": "#/$defs/missing", "type": "boolean"},
    "nested": {"type": "object", "properties": {"deep": {"type": "integer", "description": "one"}}}
  }
})";
  Result<std::string> out = Example(schema, "u", "");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The keys keep the order of the schema. The empty introduction adds no line between the bare
  // hash and the document marker.
  EXPECT_EQ(*out,
            "# $schema: u\n#\n---\n"
            "text: \"\"\n"
            "flag: false\n"
            "count: 0\n"
            "wait: \"0s\"\n"
            "digits: null\n"
            "mode: \"fast\"\n"
            "fixed: \"always\"\n"
            "size: 2.62144e+07\n"
            "path: \"{{.Year}}/{{.Month}}\"\n"
            "names: []\n"
            "labels: {}\n"
            "free: {}\n"
            "dangling: false\n"
            "nested:\n"
            "  # one\n"
            "  deep: 0\n");
}

TEST(ExampleTest, AMalformedSchemaIsAParseError) {
  // The first input is cut off and the second is valid JSON but not an object. These fail at
  // different checks in Example, and both must carry the same prefix.
  for (const char* schema : {"{", "[1, 2]", ""}) {
    SCOPED_TRACE(schema);
    Result<std::string> out = Example(schema, "u", "");
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Message().starts_with("parsing schema: ")) << out.error().Message();
  }
}

TEST(ExampleTest, WrapFillsLinesGreedilyAndKeepsLongWordsWhole) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  // In the first case 3 + 1 + 3 bytes equal the width of 7 and stay together; in the second, 3 + 1
  // + 4 make 8 and break.
  const Case cases[] = {
      {"exact fit", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"one over", "aaa bbbb", 7, {"aaa", "bbbb"}},
      {"blanks and line feeds are one space", "  a \n\n b\t c  ", 80, {"a b c"}},
      {"a long word alone", "a abcdefghij b", 5, {"a", "abcdefghij", "b"}},
      {"empty", "", 10, {}},
      {"all blank", " \n\t ", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wrap(c.text, c.width), c.want);
  }
}

TEST(ExampleTest, CommentsSeparateParagraphsWithABareHash) {
  EXPECT_EQ(Comment("", 40), "");
  // "one two" has 7 bytes and " three" would bring it to 13, over 9. The "# " is not counted.
  EXPECT_EQ(Comment("one two three\n\nfour", 9), "# one two\n# three\n#\n# four");
  EXPECT_EQ(Comment("single line", 40), "# single line");
}

// A description wraps at 78 columns less the indentation, but never under 40.
TEST(ExampleTest, CommentWidthShrinksWithDepthDownToForty) {
  // Wraps the leaf from the inside out, one object with the single key "k" per level.
  auto nest = [](int depth, const std::string& leaf) {
    std::string s = leaf;
    for (int i = 0; i < depth; ++i) s = R"({"type":"object","properties":{"k":)" + s + "}}";
    return s;
  };
  // 45 one-letter words: 89 bytes.
  std::string words;
  for (int i = 0; i < 45; ++i) words += i == 0 ? "a" : " a";
  const std::string leaf = R"({"type":"integer","description":")" + words + "\"}";
  struct Case {
    int depth;  // the leaf's key sits at indentation 2 * (depth - 1)
    size_t want_first_line;  // bytes of its first comment line after "# "
  };
  // A line of n one-letter words has 2n - 1 bytes, always odd, so an even width is missed by one.
  // Depth 2 means indentation 2 and width 76, hence 75; depth 19 means 36 and 42, hence 41. From
  // depth 20 on the width is 40, hence 39.
  const Case cases[] = {{1, 77}, {2, 75}, {19, 41}, {20, 39}, {21, 39}, {25, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Result<std::string> out = Example(nest(c.depth, leaf), "u", "");
    ASSERT_TRUE(out.has_value());
    size_t indent = 2 * (c.depth - 1);
    // The leading line feed and the exact indentation tie the match to the start of the leaf's
    // comment, as no other level has a description.
    std::string prefix = "\n" + std::string(indent, ' ') + "# a";
    size_t at = out->find(prefix);
    ASSERT_NE(at, std::string::npos) << *out;
    // Skips the line feed, the indentation and the "# ", so that the words alone are measured.
    size_t start = at + 1 + indent + 2;
    size_t end = out->find('\n', start);
    EXPECT_EQ(end - start, c.want_first_line) << *out;
  }
}

TEST(ExampleTest, TheHeaderWrapsTheIntroductionAtSeventyEight) {
  std::string intro;
  for (int i = 0; i < 30; ++i) intro += "word ";
  Result<std::string> out = Example(R"({"type":"object","properties":{"a":{"type":"integer"}}})", "https://x/s.json", intro);
  ASSERT_TRUE(out.has_value());
  // 15 words of 4 letters and their blanks fill 74 bytes; a 16th would make 79.
  std::string line = "# word";
  for (int i = 1; i < 15; ++i) line += " word";
  EXPECT_EQ(*out, "# $schema: https://x/s.json\n#\n" + line + "\n" + line + "\n---\na: 0\n");
}

}  // namespace
}  // namespace brinmor::platform::record
