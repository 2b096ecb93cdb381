/*
 * Checks the decoder from document to struct, and the field tables from struct to JSON text.
 * Larger reports come from fixture files, while small ones are built by Report and WithCount
 * around the one element under test. Error texts are compared in full where this code words them,
 * and more loosely where the XML parser does. ASSERT guards come before each use of a result or
 * optional list that the test reads into, so a failed decode ends the test with its message and is
 * not dereferenced.
 */
#include "mail/dmarc/feedback_xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/record/json.h"

namespace brinmor::mail::dmarc {
namespace BRINMOR_UNITY_ID {

// Opened in binary mode so that the bytes reach the decoder unchanged, line ends and non-UTF-8
// bytes included. A file that cannot be read gives an empty string, which is reported by name
// here; EXPECT is used because gtest's fatal ASSERT cannot appear in a function that returns a
// value.
std::string DmarcFixture(const std::string& name) {
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/src/mail/dmarc/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Each text member is checked against its own value where possible, so that two swapped element
// names in a decoder show up. A member added to the report types needs a line here and in the
// fixture.
TEST(FeedbackXMLTest, DecodesEveryFieldOfAReport) {
  auto got = DecodeFeedbackXML(DmarcFixture("minimal.xml"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Feedback& f = *got;
  EXPECT_EQ(f.Version, "1.0");
  EXPECT_EQ(f.ReportMetadata.OrgName, "receiver.example.test");
  EXPECT_EQ(f.ReportMetadata.Email, "reports@receiver.example.test");
  EXPECT_EQ(f.ReportMetadata.ExtraContactInfo, "https://receiver.example.test/dmarc");
  EXPECT_EQ(f.ReportMetadata.ReportID, "rid-0001");
  EXPECT_EQ(f.ReportMetadata.DateRange.Begin, 1704067200);
  EXPECT_EQ(f.ReportMetadata.DateRange.End, 1704153599);
  // Repeated error elements must accumulate in document order, not overwrite one another.
  EXPECT_EQ(f.ReportMetadata.Errors, (std::vector<std::string>{"one record was cut", "another note"}));
  EXPECT_EQ(f.PolicyPublished.Domain, "sender.example.test");
  EXPECT_EQ(f.PolicyPublished.ADKIM, "r");
  EXPECT_EQ(f.PolicyPublished.ASPF, "s");
  EXPECT_EQ(f.PolicyPublished.Policy, "quarantine");
  EXPECT_EQ(f.PolicyPublished.SubdomainPolicy, "none");
  EXPECT_EQ(f.PolicyPublished.Percentage, 100);
  EXPECT_EQ(f.PolicyPublished.FailureOptions, "1");
  ASSERT_TRUE(f.Records.has_value());
  ASSERT_EQ(f.Records->size(), 2u);
  const Record& first = (*f.Records)[0];
  EXPECT_EQ(first.Row.SourceIP, "192.0.2.10");
  EXPECT_EQ(first.Row.Count, 3);
  EXPECT_EQ(first.Row.PolicyEvaluated.Disposition, "none");
  EXPECT_EQ(first.Row.PolicyEvaluated.DKIM, "pass");
  EXPECT_EQ(first.Row.PolicyEvaluated.SPF, "fail");
  ASSERT_EQ(first.Row.PolicyEvaluated.Reasons.size(), 1u);
  EXPECT_EQ(first.Row.PolicyEvaluated.Reasons[0].Type, "forwarded");
  EXPECT_EQ(first.Row.PolicyEvaluated.Reasons[0].Comment, "list relay");
  EXPECT_EQ(first.Identifiers.EnvelopeTo, "rcpt.example.test");
  EXPECT_EQ(first.Identifiers.EnvelopeFrom, "bounce.sender.example.test");
  EXPECT_EQ(first.Identifiers.HeaderFrom, "sender.example.test");
  // Two signatures on one record show that the list grows per dkim element and that the second
  // entry does not overwrite the first.
  ASSERT_EQ(first.AuthResults.DKIM.size(), 2u);
  EXPECT_EQ(first.AuthResults.DKIM[0].Domain, "sender.example.test");
  EXPECT_EQ(first.AuthResults.DKIM[0].Selector, "s1");
  EXPECT_EQ(first.AuthResults.DKIM[0].Result, "pass");
  EXPECT_EQ(first.AuthResults.DKIM[0].HumanResult, "good signature");
  EXPECT_EQ(first.AuthResults.DKIM[1].Domain, "other.example.test");
  EXPECT_EQ(first.AuthResults.DKIM[1].Result, "fail");
  ASSERT_EQ(first.AuthResults.SPF.size(), 1u);
  EXPECT_EQ(first.AuthResults.SPF[0].Domain, "bounce.sender.example.test");
  EXPECT_EQ(first.AuthResults.SPF[0].Scope, "mfrom");
  EXPECT_EQ(first.AuthResults.SPF[0].Result, "softfail");
  // The second record proves that rows do not share state: it has its own address and count, and
  // no DKIM entry carried over from the first.
  const Record& second = (*f.Records)[1];
  EXPECT_EQ(second.Row.SourceIP, "2001:db8::25");
  EXPECT_EQ(second.Row.Count, 12) << "white space around a count is allowed";
  EXPECT_EQ(second.Row.PolicyEvaluated.Disposition, "reject");
  EXPECT_TRUE(second.AuthResults.DKIM.empty());
}

TEST(FeedbackXMLTest, NamespacedRootUnknownElementsAndTextAsWritten) {
  auto got = DecodeFeedbackXML(DmarcFixture("namespaced.xml"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Version, "");
  // The outer blanks survive because text is not trimmed, while the escaped ampersand is expanded
  // to a plain one.
  EXPECT_EQ(got->ReportMetadata.OrgName, " Spaced & Escaped ");
  EXPECT_EQ(got->ReportMetadata.ReportID, "rid<2>");
  EXPECT_EQ(got->PolicyPublished.Policy, "reject");
  ASSERT_TRUE(got->Records.has_value());
  ASSERT_EQ(got->Records->size(), 1u) << "the extension's record is not the report's";
  EXPECT_EQ((*got->Records)[0].Row.Count, 1);
}

// Pins the exact JSON, key order included, so reordering a field table or moving an OmitEmpty
// breaks this test.
TEST(FeedbackXMLTest, ShowsAsJSONWithEmptyFieldsLeftOut) {
  Feedback f;
  f.ReportMetadata.OrgName = "o";
  f.ReportMetadata.ReportID = "r";
  f.PolicyPublished.Domain = "d";
  // With almost nothing set, fields without OmitEmpty remain as "", 0 or null, while version, pct
  // and the error list leave no key.
  EXPECT_EQ(platform::record::ToJsonText(f),
            R"({"report_metadata":{"org_name":"o","email":"","report_id":"r","date_range":{"begin":0,"end":0}},)"
            R"("policy_published":{"domain":"d","p":""},"records":null})");
  f.Version = "1.0";
  f.PolicyPublished.Percentage = 50;
  // The first emplace creates the list inside the optional, the second appends one blank record
  // and returns a reference to it. The reference stays good because no further record is added.
  auto& rec = f.Records.emplace().emplace_back();
  rec.Row.Count = 2;
  // Scope is left blank on purpose to show that it is dropped from the entry, just as the empty
  // DKIM list is dropped from auth_results.
  rec.AuthResults.SPF.push_back({.Domain = "s", .Result = "pass"});
  rec.Row.PolicyEvaluated.Reasons.push_back({.Type = "local_policy"});
  EXPECT_EQ(platform::record::ToJsonText(f),
            R"({"version":"1.0","report_metadata":{"org_name":"o","email":"","report_id":"r",)"
            R"("date_range":{"begin":0,"end":0}},"policy_published":{"domain":"d","p":"","pct":50},)"
            R"("records":[{"row":{"source_ip":"","count":2,"policy_evaluated":{"disposition":"","dkim":"","spf":"",)"
            R"("reasons":[{"type":"local_policy"}]}},"identifiers":{"header_from":""},)"
            R"("auth_results":{"spf":[{"domain":"s","result":"pass"}]}}]})");
}

// Inserts the text unescaped, so callers can pass markup, or a raw invalid byte, straight through.
std::string Report(const std::string& inner) { return "<feedback>" + inner + "</feedback>"; }
std::string WithCount(const std::string& count) {
  return Report("<record><row><count>" + count + "</count></row></record>");
}

// Count stands in for every integer element, since dates and percentages are read by the same
// Integer function.
TEST(FeedbackXMLTest, ReadsIntegersAfterTrimming) {
  struct Case {
    const char* Name;
    std::string Count;
    int64_t Want;
  };
  // The last two rows are the ends of the 64-bit range. The smallest needs its sign during
  // parsing, because 9223372036854775808 alone does not fit in int64_t.
  const Case cases[] = {
      {"plain", "7", 7},
      {"blanks around", " \t7\n", 7},
      {"empty", "", 0},
      {"only blanks", "   ", 0},
      {"a plus sign", "+5", 5},
      {"negative", "-3", -3},
      {"the largest", "9223372036854775807", INT64_MAX},
      {"the smallest", "-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecodeFeedbackXML(WithCount(c.Count));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Reading Records without a check relies on WithCount, which always writes one record element.
    EXPECT_EQ((*got->Records)[0].Row.Count, c.Want);
  }
}

// Each case must fail with the reason given, not just fail, which also fixes the order of the
// checks when a document has more than one fault.
TEST(FeedbackXMLTest, RefusesWhatIsNotAReport) {
  struct Case {
    const char* Name;
    std::string Document;
    std::string Error;
    // Set when the parser itself refuses the document. Its wording belongs to the library, so the
    // test then looks just for the " at offset " part added by the decoder, and Error stays empty.
    bool Prefix = false;
  };
  // Some rows sit right beside an accepted input: 9223372036854775808 is one above the largest
  // count, and "<report><feedback/></report>" holds the right element but not as the root. The
  // bare document type shows that refusal does not depend on an entity being declared.
  const Case cases[] = {
      {"a declared ISO-8859-1 encoding", DmarcFixture("latin1.xml"),
       R"(encoding "ISO-8859-1" is not supported: documents must be UTF-8)"},
      {"another encoding on plain ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + Report(""),
       R"(encoding "US-ASCII" is not supported: documents must be UTF-8)"},
      {"a count in words", DmarcFixture("bad_count.xml"), R"(invalid integer "twelve" in <count>)"},
      {"a fraction", WithCount("1.5"), R"(invalid integer "1.5" in <count>)"},
      {"two signs", WithCount("+-5"), R"(invalid integer "+-5" in <count>)"},
      {"a lone sign", WithCount("-"), R"(invalid integer "-" in <count>)"},
      {"too large", WithCount("9223372036854775808"), R"(invalid integer "9223372036854775808" in <count>)"},
      {"a bad date", Report("<report_metadata><date_range><begin>yesterday</begin></date_range></report_metadata>"),
       R"(invalid integer "yesterday" in <begin>)"},
      {"a bad percentage", Report("<policy_published><pct>all</pct></policy_published>"),
       R"(invalid integer "all" in <pct>)"},
      {"another root", "<report><feedback/></report>", "root element is <report>, not <feedback>"},
      {"a document type",
       "<!DOCTYPE feedback [<!ENTITY big \"xxxxxxxx\">]><feedback><version>&big;</version></feedback>",
       "document type declarations are not accepted"},
      {"a bare document type", "<!DOCTYPE feedback><feedback/>", "document type declarations are not accepted"},
      {"bytes that are not UTF-8", Report("<report_metadata><org_name>\xff</org_name></report_metadata>"),
       "document is not valid UTF-8"},
      {"no element", "<?xml version=\"1.0\"?>", "", true},
      {"not XML", "{\"feedback\": 1}", "", true},
      {"cut short", "<feedback><report_metadata>", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecodeFeedbackXML(c.Document);
    ASSERT_FALSE(got.has_value());
    if (c.Prefix) {
      EXPECT_NE(got.error().Message().find(" at offset "), std::string::npos) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
}

// Prefixes are ignored but letter case is not: "Report_ID" is skipped as an unknown element, and
// the unprefixed report_id beside it is still read.
TEST(FeedbackXMLTest, MatchesElementsByExactLocalName) {
  auto prefixed = DecodeFeedbackXML(
      "<d:feedback xmlns:d=\"urn:example:d\"><d:report_metadata><d:org_name>o</d:org_name>"
      "<Report_ID>ignored</Report_ID><report_id>r</report_id></d:report_metadata></d:feedback>");
  ASSERT_TRUE(prefixed.has_value()) << prefixed.error().Message();
  EXPECT_EQ(prefixed->ReportMetadata.OrgName, "o");
  EXPECT_EQ(prefixed->ReportMetadata.ReportID, "r");
  EXPECT_FALSE(prefixed->Records.has_value()) << "no record elements: no list";

  auto nested_text = DecodeFeedbackXML(Report("<version>1<b>x</b>.0</version>"));
  ASSERT_TRUE(nested_text.has_value());
  EXPECT_EQ(nested_text->Version, "1.0") << "text of a child element is not the element's own";
}

}  // namespace
}  // namespace brinmor::mail::dmarc
