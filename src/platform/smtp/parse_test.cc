/*
 * Feeds the parsing functions tables of inputs and checks either the exact value they give or that
 * they refuse. SCOPED_TRACE puts the row's name into a failure, so the input that broke can be
 * found. Each loop asserts success or refusal first, because ASSERT ends the test before a missing
 * result could be read. Rows share nothing: the path table builds a new Parser for each one and
 * checks both the path and the text left behind it.
 */
#include "platform/smtp/parse.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace brinmor::platform::smtp {
namespace {

struct SmtpCmdCase {
  const char* name;
  std::string line;
  bool ok;
  std::string verb;
  // Like verb, not compared when ok is false.
  std::string arg;
};

TEST(SmtpParseCmd, Table) {
  // Length decides much here: "NOOP " is refused for its fifth character, while "NOOP x" passes.
  // Four blanks pass as a verb of blanks and three do not, yet a bare line ending succeeds with an
  // empty verb. STARTTLS is known by its first letters, and what follows is dropped.
  const SmtpCmdCase cases[] = {
      {"lower case verb", "noop", true, "NOOP", ""},
      {"three letters", "NOO", false, "", ""},
      {"five letters", "NOOPX", false, "", ""},
      {"trailing blank", "NOOP ", false, "", ""},
      {"argument", "NOOP x", true, "NOOP", "x"},
      {"argument trimmed", "MAIL   FROM:<a@b>  ", true, "MAIL", "FROM:<a@b>"},
      {"line ending removed", "QUIT\r\n", true, "QUIT", ""},
      {"only a line ending", "\r\n", true, "", ""},
      {"three blanks", "   ", false, "", ""},
      {"four blanks", "    ", true, "    ", ""},
      {"starttls with words", "starttls now", true, "STARTTLS", ""},
      {"starttls glued", "STARTTLSX", true, "STARTTLS", ""},
      {"tab separator", "HELO\tname", false, "", ""},
      {"long verb", "HELLO there", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCmd(c.line);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Verb, c.verb);
    EXPECT_EQ(got->Arg, c.arg);
  }
}

struct SmtpArgsCase {
  const char* name;
  std::string text;
  // No map means the text must be refused; the empty map is a success without parameters.
  std::optional<std::map<std::string, std::string>> want;
};

TEST(SmtpParseArgs, Table) {
  using M = std::map<std::string, std::string>;
  const SmtpArgsCase cases[] = {
      {"later keyword wins", "SIZE=10 size=20", M{{"SIZE", "20"}}},
      {"two equals signs", "A=B=C", std::nullopt},
      {"no value", "BODY", M{{"BODY", ""}}},
      {"value keeps its case", " body=8bitMIME   AUTH=<> ", M{{"BODY", "8bitMIME"}, {"AUTH", "<>"}}},
      {"empty sides", "=x y=", M{{"", "x"}, {"Y", ""}}},
      {"empty", "", M{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseArgs(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(SmtpParseHello, NameUpToBlank) {
  EXPECT_EQ(ParseHelloArgument("a b").value(), "a");
  EXPECT_EQ(ParseHelloArgument("mx.example").value(), "mx.example");
  EXPECT_FALSE(ParseHelloArgument("").has_value());
  // The name ends at the first blank, so a leading blank leaves it empty, which is refused.
  EXPECT_FALSE(ParseHelloArgument(" a").has_value());
}

TEST(SmtpCutPrefixFold, AnyCase) {
  EXPECT_EQ(CutPrefixFold("from:<a@b>", "FROM:").value(), "<a@b>");
  // A text equal to the prefix still matches and leaves an empty rest, unlike the shorter "FROM"
  // below.
  EXPECT_EQ(CutPrefixFold("FrOm:", "FROM:").value(), "");
  EXPECT_FALSE(CutPrefixFold("FROM", "FROM:").has_value());
  EXPECT_FALSE(CutPrefixFold("TO:<a@b>", "FROM:").has_value());
}

enum class SmtpPathKind { kReverse, kForward };

struct SmtpPathCase {
  const char* name;
  SmtpPathKind kind;
  std::string text;
  // No value means a refusal; an empty string is the null sender's path, a success.
  std::optional<std::string> path;
  std::string rest;
};

TEST(SmtpParsePath, Table) {
  using K = SmtpPathKind;
  const SmtpPathCase cases[] = {
      {"null sender", K::kReverse, "<>", "", ""},
      {"null sender glued parameter", K::kReverse, "<>SIZE=10", "", "SIZE=10"},
      {"plain", K::kReverse, "<a@b.example> SIZE=1", "a@b.example", " SIZE=1"},
      {"no brackets", K::kReverse, "a@b", "a@b", ""},
      {"source route", K::kReverse, "<@relay.example,@r2:a@b>", "a@b", ""},
      {"source route without colon", K::kReverse, "<@relay.example>", std::nullopt, ""},
      {"quoted local part", K::kReverse, "<\"john doe\"@b>", "john doe@b", ""},
      {"quoted escape", K::kReverse, "<\"a\\\"b\"@c>", "a\"b@c", ""},
      {"unterminated quote", K::kReverse, "<\"ab@c>", std::nullopt, ""},
      {"comma in local part", K::kReverse, "<a,b@c>", std::nullopt, ""},
      {"double dot passes", K::kReverse, "<a..b@c>", "a..b@c", ""},
      {"no at sign", K::kReverse, "<ab>", std::nullopt, ""},
      {"empty domain before bracket", K::kReverse, "<a@>", std::nullopt, ""},
      {"empty domain before blank", K::kReverse, "a@ b", std::nullopt, ""},
      {"empty local part", K::kReverse, "<@>", std::nullopt, ""},
      {"missing closing bracket", K::kReverse, "<a@b", std::nullopt, ""},
      {"address literal", K::kReverse, "<a@[127.0.0.1]>", "a@[127.0.0.1]", ""},
      {"postmaster", K::kForward, "<POSTMASTER>", "POSTMASTER", ""},
      {"postmaster lower", K::kForward, "<postmaster> X", "postmaster", " X"},
      {"postmaster with domain", K::kForward, "<postmaster@b>", "postmaster@b", ""},
      {"null forward path refused", K::kForward, "<>", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p(c.text);
    auto got = c.kind == K::kReverse ? p.ParseReversePath() : p.ParseForwardPath();
    ASSERT_EQ(got.has_value(), c.path.has_value()) << (got ? *got : got.error().Message());
    if (!c.path) continue;
    EXPECT_EQ(*got, *c.path);
    EXPECT_EQ(p.Rest(), c.rest);
  }
}

struct SmtpXtextCase {
  const char* name;
  std::string text;
  std::optional<std::string> want;
};

TEST(SmtpDecodeXtext, Table) {
  // "+2B" is 43, the plus sign, and "+40" is 64, the at sign; "+80" is 128, one past the range.
  // Without a plus the text comes back as it is, control characters included.
  const SmtpXtextCase cases[] = {
      {"plus sign", "a+2Bb", "a+b"},
      {"at sign", "a+40b", "a@b"},
      {"lower-case digit", "a+2bb", std::nullopt},
      {"above 7F", "+80", std::nullopt},
      {"one digit at end", "ab+4", std::nullopt},
      {"bare plus", "+", std::nullopt},
      {"no plus not examined", "a=b\x01", "a=b\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeXtext(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(SmtpIsPrintableASCII, Bounds) {
  // The blank (32) and the tilde (126) are the outermost characters that pass; 31 and 127 below
  // lie just outside.
  EXPECT_TRUE(IsPrintableASCII(" ~azAZ09"));
  EXPECT_FALSE(IsPrintableASCII("a\x1f"));
  EXPECT_FALSE(IsPrintableASCII("a\x7f"));
}

}  // namespace
}  // namespace brinmor::platform::smtp
