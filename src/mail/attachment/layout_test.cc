/*
 * Pins down the naming rules for stored attachments with tables of inputs and expected strings.
 * The tests cover the sanitiser, the data file name, the metadata fields, the subject patterns and
 * the folder path. The pattern tests run the same two steps a caller does: compile a list, then
 * match a subject against it. Each test builds its own data, so they can run in any order.
 */
#include "mail/attachment/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brinmor::mail::attachment {
namespace BRINMOR_UNITY_ID {

// Covers replacing, trimming, the fallback and the length limit, with lengths of 100, 101 and 150
// bytes around the limit of 100.
TEST(AttachmentLayoutTest, SanitizeKeepsSafeBytesAndFallsBack) {
  struct Case {
    std::string In;
    std::string Want;
  };
  // In "Grüße.pdf" the two letters ü and ß take two bytes each in UTF-8, and the four adjacent
  // bytes collapse into one "_". The input with an embedded NUL passes its length, 5, because the
  // string would otherwise end at the NUL. In the last case the leading "_" is trimmed first, then
  // 99 letters plus "_cut", 103 bytes, are cut to 100, which leaves a trailing "_".
  const std::vector<Case> cases = {
      {"sender.example", "sender.example"},
      {"a@sender.example", "a_sender.example"},
      {"application/pdf", "application_pdf"},
      {"a  +  b", "a_b"},
      {"Grüße.pdf", "Gr_e.pdf"},
      {"..__x__..", "x"},
      {"../../x.pdf", "x.pdf"},
      {std::string("a\nb\0c", 5), "a_b_c"},
      {"___", "fallback"},
      {"", "fallback"},
      {std::string(150, 'a'), std::string(100, 'a')},
      {std::string(101, 'c'), std::string(100, 'c')},
      {std::string(100, 'd'), std::string(100, 'd')},
      {"_" + std::string(99, 'b') + "_cut", std::string(99, 'b') + "_"},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message, since all the cases share the same expectation line.
    SCOPED_TRACE(c.In);
    EXPECT_EQ(Sanitize(c.In, "fallback"), c.Want);
  }
}

// A backslash is not a separator here: it is replaced like any other byte, and trimming removes
// the dots before it. The names "/", "" and ".." have nothing left after trimming and give
// "attachment". Only an exact "meta.json" gets the underscore, so "meta.json.pdf" stays as it is.
TEST(AttachmentLayoutTest, DataFileNameIsTheSanitisedLastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.xml", "report.xml"},
      {"../../x.pdf", "x.pdf"},
      {"..\\..\\x.pdf", "x.pdf"},
      {"dir/sub/", "sub"},
      {"/", "attachment"},
      {"", "attachment"},
      {"..", "attachment"},
      {std::string("a\0b.pdf", 7), "a_b.pdf"},
      {"line\r\nbreak.pdf", "line_break.pdf"},
      {"META.JSON", "_META.JSON"},
      {"x/meta.json", "_meta.json"},
      {"meta.json.pdf", "meta.json.pdf"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(DataFileName(in), want);
  }
}

TEST(AttachmentLayoutTest, PathFieldsFromTheMetadata) {
  Meta meta;
  meta.ID = "0f7e4c1a-3b2d-4e5f-8a9b-0c1d2e3f4a5b";
  meta.ContentType = "application/pdf";
  meta.Filename = "../../x.pdf";
  // 2024-03-31 23:59:59 UTC: the last second of March.
  meta.ReceivedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1711929599));
  struct Case {
    const char* Name;
    std::string From;
    std::string Sender, Domain, Local;
  };
  // In the last case the quotes and "@" signs each become "_", and the one at the start is
  // trimmed: the local part "x@y" in its quotes turns into x_y.
  const std::vector<Case> cases = {
      {"an address", "a.b+tag@Sender.Example", "a.b_tag_Sender.Example", "Sender.Example", "a.b_tag"},
      {"the null sender", "", "unknown", "unknown", "unknown"},
      {"no @", "postmaster", "postmaster", "unknown", "postmaster"},
      {"the last @ splits", "\"x@y\"@example.org", "x_y_example.org", "example.org", "x_y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    meta.From = c.From;
    const std::map<std::string, std::string> fields = PathFields(meta);
    EXPECT_EQ(fields.at("Sender"), c.Sender);
    EXPECT_EQ(fields.at("SenderDomain"), c.Domain);
    EXPECT_EQ(fields.at("SenderLocalPart"), c.Local);
    EXPECT_EQ(fields.at("Year"), "2024");
    EXPECT_EQ(fields.at("Month"), "03");
    EXPECT_EQ(fields.at("Day"), "31");
    EXPECT_EQ(fields.at("ID"), meta.ID);
    EXPECT_EQ(fields.at("Filename"), "x.pdf");
    EXPECT_EQ(fields.at("ContentType"), "application_pdf");
    EXPECT_EQ(fields.at("Provider"), "");
    // Comparing the counts catches a field that was added to PathFields but not to PathFieldNames,
    // or the other way round.
    EXPECT_EQ(fields.size(), PathFieldNames().size());
  }
}

TEST(AttachmentLayoutTest, WellKnownPatternsYieldTheirFields) {
  // An empty configured list leaves just the built-in patterns, so this also proves that each of
  // them compiles and that none uses a reserved group name.
  auto patterns = CompileSubjectPatterns({}, false);
  ASSERT_TRUE(patterns.has_value()) << patterns.error().Message();
  struct Case {
    std::string Subject;
    std::string Pattern;  // empty: no match
    std::map<std::string, std::string> Fields;
  };
  // Captured text is sanitised too: "Acme Inc." becomes "Acme_Inc." and then loses its final dot.
  // The account and invoice numbers pass through unchanged.
  const std::vector<Case> cases = {
      {"Your receipt from Acme Inc. #1234-5678", "stripe/receipt",
       {{"Provider", "stripe"}, {"Vendor", "Acme_Inc"}, {"ReceiptID", "1234-5678"}}},
      {"Amazon Web Services Invoice Available [Account: 123456789012] [Invoice ID: INV-42]", "aws/invoice",
       {{"Provider", "aws"}, {"Vendor", "Amazon_Web_Services"}, {"AccountID", "123456789012"}, {"InvoiceID", "INV-42"}}},
      {"Your Microsoft invoice ABC123 is ready", "microsoft/invoice",
       {{"Provider", "microsoft"}, {"Vendor", "Microsoft"}, {"InvoiceID", "ABC123"}}},
      {"GitHub Invoice INV100 - my-org", "github/invoice",
       {{"Provider", "github"}, {"Vendor", "GitHub"}, {"InvoiceID", "INV100"}, {"AccountAlias", "my-org"}}},
      {"Invoice #AB12/INV77 from Plumbing Ltd is due", "xero/invoice-due",
       {{"Provider", "xero"}, {"Vendor", "Plumbing_Ltd"}, {"AccountID", "AB12"}, {"InvoiceID", "INV77"}}},
      {"Lunch on Friday?", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Subject);
    auto match = MatchSubject(*patterns, c.Subject);
    if (c.Pattern.empty()) {
      EXPECT_FALSE(match.has_value());
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->Pattern, c.Pattern);
    // The whole map is compared, so an unexpected extra field fails the test as well as a missing
    // one.
    EXPECT_EQ(match->Fields, c.Fields);
  }
}

TEST(AttachmentLayoutTest, ConfiguredPatternsComeFirstAndTheWellKnownCanBeLeftOut) {
  // The pattern has a fixed vendor that needs sanitising and an optional group, Who. Its
  // lower-case "invoice" does not match "Invoice", which lets the GitHub subject fall through to
  // the well-known patterns.
  const std::vector<SubjectPattern> mine = {
      {.Name = "mine", .Provider = "own", .Vendor = "Me & Co", .Pattern = R"(invoice (?P<Number>\d+)(?: for (?P<Who>\w+))?)"},
  };
  struct Case {
    const char* Name;
    bool WithoutWellKnown;
    std::string Subject;
    std::string Pattern;
    std::map<std::string, std::string> Fields;
  };
  // The first subject also fits microsoft/invoice, so getting "mine" shows that the configured
  // pattern is tried first. It has no "for" part, so Who did not take part and reads "unknown".
  const std::vector<Case> cases = {
      {"mine before the well-known", false, "Your Microsoft invoice 42 is ready", "mine",
       {{"Provider", "own"}, {"Vendor", "Me_Co"}, {"Number", "42"}, {"Who", "unknown"}}},
      {"a group that took part", false, "invoice 7 for bob", "mine",
       {{"Provider", "own"}, {"Vendor", "Me_Co"}, {"Number", "7"}, {"Who", "bob"}}},
      {"the well-known after mine", false, "GitHub Invoice INV1 - x", "github/invoice",
       {{"Provider", "github"}, {"Vendor", "GitHub"}, {"InvoiceID", "INV1"}, {"AccountAlias", "x"}}},
      {"the well-known left out", true, "GitHub Invoice INV1 - x", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto patterns = CompileSubjectPatterns(mine, c.WithoutWellKnown);
    ASSERT_TRUE(patterns.has_value());
    auto match = MatchSubject(*patterns, c.Subject);
    // This must be an ASSERT, as the lines after it dereference the match whenever one is
    // expected.
    ASSERT_EQ(match.has_value(), !c.Pattern.empty());
    if (!match) continue;
    EXPECT_EQ(match->Pattern, c.Pattern);
    EXPECT_EQ(match->Fields, c.Fields);
  }
}

TEST(AttachmentLayoutTest, PatternsThatCannotServeFail) {
  struct Case {
    const char* Name;
    SubjectPattern Pattern;
    std::string Want;
  };
  // The messages are compared in full, including the outer prefix and the quoted names. The end of
  // the last one, "missing ): (unclosed", is RE2's own wording.
  const std::vector<Case> cases = {
      {"a reserved group", {.Name = "dates", .Pattern = R"((?P<Year>\d{4}))"},
       R"(invalid attachment subject-patterns: subject-pattern "dates": named group "Year" collides with a reserved path-template field)"},
      {"Provider is reserved", {.Name = "p", .Pattern = R"((?P<Provider>\w+))"},
       R"(invalid attachment subject-patterns: subject-pattern "p": named group "Provider" collides with a reserved path-template field)"},
      {"no compile", {.Name = "broken", .Pattern = "(unclosed"},
       R"(invalid attachment subject-patterns: subject-pattern "broken": missing ): (unclosed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The well-known patterns are left out so that the one under test is the only possible cause
    // of the failure.
    auto got = CompileSubjectPatterns({c.Pattern}, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Want);
  }
  // Vendor, AccountID and AccountAlias are free for groups.
  auto free = CompileSubjectPatterns({{.Name = "f", .Pattern = R"((?P<Vendor>a)(?P<AccountID>b)(?P<AccountAlias>c))"}}, true);
  EXPECT_TRUE(free.has_value());
}

TEST(AttachmentLayoutTest, AttachmentFolderCleansTheRenderedPath) {
  // Repeated slashes, "." elements and a trailing slash disappear, and a leading slash is dropped
  // so that the result is relative: "/abs//x/./y/" gives "abs/x/y/ID". Both "//" and "" leave only
  // the identifier.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sender.example/2024/03", "sender.example/2024/03/ID"},
      {"//", "ID"},
      {"", "ID"},
      {"/abs//x/./y/", "abs/x/y/ID"},
      {"a/../../b", "../b/ID"},
      {"/../b", "b/ID"},
  };
  for (const auto& [rendered, want] : cases) {
    SCOPED_TRACE(rendered);
    EXPECT_EQ(AttachmentFolder(rendered, "ID"), want);
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::mail::attachment
