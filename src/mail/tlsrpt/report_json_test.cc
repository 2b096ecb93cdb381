/*
 * Checks DecodeReportJSON and the scan it uses to cut off the first value, with fixture files and
 * with JSON spelled out in the tests. Two tests write the decoded report back, so one text
 * comparison covers values, key order and left-out keys. Refused input is judged by words its
 * error message must hold, so rewording a message can break these tests. In the tables that
 * decode, a failed ASSERT ends the test and later cases do not run; the scoped trace names the
 * case that failed.
 */
#include "mail/tlsrpt/report_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/record/json.h"

namespace brinmor::mail::tlsrpt {
namespace BRINMOR_UNITY_ID {

// Binary mode hands the bytes to the decoder without newline translation. A file that cannot be
// opened gives an empty text here, so the trouble shows up as the decoder's end-of-input failure.
std::string ReportJsonFixture(const std::string& name) {
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/src/mail/tlsrpt/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The compact JSON that the report API writes for the sts fixture: the table's key order, empty
// texts and lists left out, the unknown key dropped.
const char* const kReportJsonStsWritten =
    R"({"organization-name":"Reporter Mail",)"
    R"("date-range":{"start-datetime":"2024-03-10T00:00:00Z","end-datetime":"2024-03-10T23:59:59Z"},)"
    R"("contact-info":"tls-reports@reporter.example","report-id":"rpt-2024-03-10-0007",)"
    R"("policies":[{"policy":{"policy-type":"sts",)"
    R"("policy-string":["version: STSv1","mode: enforce","mx: *.mx.recipient.example","max_age: 604800"],)"
    R"("policy-domain":"recipient.example","mx-host":["*.mx.recipient.example"]},)"
    R"("summary":{"total-successful-session-count":90,"total-failure-session-count":10},)"
    R"("failure-details":[)"
    R"({"result-type":"certificate-expired","sending-mta-ip":"2001:db8:10::25",)"
    R"("receiving-mx-hostname":"a.mx.recipient.example","failed-session-count":6},)"
    R"({"result-type":"starttls-not-supported","sending-mta-ip":"192.0.2.25",)"
    R"("receiving-mx-hostname":"b.mx.recipient.example","receiving-mx-helo":"b-helo.mx.recipient.example",)"
    R"("receiving-ip":"198.51.100.7","failed-session-count":3,)"
    R"("additional-information":"https://reporter.example/tls/why?id=0007","failure-reason-code":"NO_STARTTLS"},)"
    R"({"result-type":"validation-failure","receiving-ip":"198.51.100.9","failed-session-count":1}]}]})";

TEST(TlsrptReportJsonTest, DecodesAnStsReportWithFailureDetails) {
  auto report = DecodeReportJSON(ReportJsonFixture("sts_failures.json"));
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  // An absent list differs from an empty one, so Policies is asserted present before it is opened,
  // and to hold one entry before front() is taken.
  ASSERT_TRUE(report->Policies.has_value());
  ASSERT_EQ(report->Policies->size(), 1u);
  const Policy& policy = report->Policies->front();
  EXPECT_EQ(policy.Detail.PolicyType, "sts");
  EXPECT_EQ(policy.Summary.TotalSuccessfulSessionCount, 90);
  EXPECT_EQ(policy.Summary.TotalFailureSessionCount, 10);
  // This has to be an ASSERT: the checks below index element 1, which is undefined on a shorter
  // list.
  ASSERT_EQ(policy.FailureDetails.size(), 3u);
  EXPECT_EQ(policy.FailureDetails[1].FailureReasonCode, "NO_STARTTLS");
  EXPECT_EQ(policy.FailureDetails[1].ReceivingMXHelo, "b-helo.mx.recipient.example");
  // Covers what the checks above pass over, such as the third failure detail: it has no
  // sending-mta-ip or MX names, and those keys must be missing rather than written as empty texts.
  EXPECT_EQ(platform::record::ToJsonText(*report), kReportJsonStsWritten);
}

// Dates stay plain texts. Nine fractional digits and the +02:00 offset must survive, where a
// conversion to UTC or to a coarser clock would change them.
TEST(TlsrptReportJsonTest, KeepsDatesAsTheyCame) {
  struct Case {
    const char* Fixture;
    const char* Start;
    const char* End;
  };
  const std::vector<Case> cases = {
      {"nanosecond_offset.json", "2024-03-10T02:00:00.123456789+02:00", "2024-03-11T01:59:59.999999999+02:00"},
      {"no_date_range.json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fixture);
    auto report = DecodeReportJSON(ReportJsonFixture(c.Fixture));
    ASSERT_TRUE(report.has_value()) << report.error().Message();
    EXPECT_EQ(report->DateRange.StartDatetime, c.Start);
    EXPECT_EQ(report->DateRange.EndDatetime, c.End);
  }
}

// Pins down which empties are written. An absent or null policies list comes out as null, and []
// as []. Inside a policy empty lists vanish, yet policy-domain and the counts are written even
// when empty or zero.
TEST(TlsrptReportJsonTest, WritesWhatItDecoded) {
  struct Case {
    const char* Name;
    std::string Input;
    std::string Written;
  };
  // None of the inputs below has a date-range, yet each expected output carries this one.
  const std::string dates = R"("date-range":{"start-datetime":"","end-datetime":""})";
  const std::string head = R"({"organization-name":"o",)" + dates + R"(,"report-id":"r")";
  const std::string policy_head = R"({"organization-name":"o",)" + dates + R"(,"report-id":"r","policies":[{"policy":)";
  const std::string zero_summary = R"("summary":{"total-successful-session-count":0,"total-failure-session-count":0})";
  // The junk case passes only because the text is cut before parsing. In the brackets case the
  // quoted } and ] do not end the value; the real } does, and the stray ] after it is never
  // parsed. 9223372036854775807 is the largest int64_t, and the -1 beside it shows that negative
  // counts are let through.
  const std::vector<Case> cases = {
      {"no policies: null", R"({"organization-name":"o","report-id":"r"})", head + R"(,"policies":null})"},
      {"policies null", R"({"organization-name":"o","report-id":"r","policies":null})", head + R"(,"policies":null})"},
      {"an empty list stays a list", R"({"organization-name":"o","report-id":"r","policies":[]})",
       head + R"(,"policies":[]})"},
      {"empty lists and texts inside a policy are left out",
       R"({"organization-name":"o","report-id":"r","policies":[{"policy":{"policy-type":"tlsa","policy-string":[],)"
       R"("policy-domain":"d.example","mx-host":[]},"failure-details":[]}]})",
       policy_head + R"({"policy-type":"tlsa","policy-domain":"d.example"},)" + zero_summary + "}]}"},
      {"what follows the first value is ignored", R"({"organization-name":"o","report-id":"r"} {"report-id":"x"} junk)",
       head + R"(,"policies":null})"},
      {"brackets and quotes inside texts", R"(  {"organization-name":"a}]\"{","report-id":"r"}])",
       R"({"organization-name":"a}]\"{",)" + dates + R"(,"report-id":"r","policies":null})"},
      {"null leaves a text empty", R"({"organization-name":null,"report-id":"r","contact-info":null})",
       R"({"organization-name":"",)" + dates + R"(,"report-id":"r","policies":null})"},
      {"a count at the edge of 64 bits",
       R"({"organization-name":"o","report-id":"r","policies":[{"policy":{"policy-type":"sts"},)"
       R"("summary":{"total-successful-session-count":9223372036854775807,"total-failure-session-count":-1}}]})",
       policy_head + R"({"policy-type":"sts","policy-domain":""},)"
                     R"("summary":{"total-successful-session-count":9223372036854775807,)"
                     R"("total-failure-session-count":-1}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto report = DecodeReportJSON(c.Input);
    ASSERT_TRUE(report.has_value()) << report.error().Message();
    EXPECT_EQ(platform::record::ToJsonText(*report), c.Written);
  }
}

TEST(TlsrptReportJsonTest, RefusesCountsThatAreNoWholeNumbersAndValuesOfTheWrongType) {
  struct Case {
    const char* Name;
    std::string Input;
    std::vector<std::string> Mentions;  // parts of the message: where and why
  };
  const auto with_summary = [](const std::string& summary) {
    return R"({"report-id":"r","policies":[{"policy":{"policy-type":"sts"},"summary":)" + summary + "}]}";
  };
  // 9223372036854775808 is one more than int64_t holds and must be refused, not wrapped or
  // rounded. In the cut report the bracket depth is still 2 at the end, so the whole text reaches
  // the parser, which reports the error. The list [1] is valid JSON and fails only when it is
  // mapped to a report.
  const std::vector<Case> cases = {
      {"the fixture's fractional count", ReportJsonFixture("fractional_count.json"),
       {"total-failure-session-count", "2.5", "not a whole number"}},
      {"a failed-session count with a fraction",
       R"({"policies":[{"policy":{},"failure-details":[{"result-type":"x","failed-session-count":0.5}]}]})",
       {"failed-session-count", "not a whole number"}},
      {"a count in quotes", with_summary(R"({"total-successful-session-count":"12"})"),
       {"total-successful-session-count", "number"}},
      {"a count past 64 bits", with_summary(R"({"total-successful-session-count":9223372036854775808})"),
       {"total-successful-session-count", "out of range"}},
      {"a count of true", with_summary(R"({"total-failure-session-count":true})"),
       {"total-failure-session-count"}},
      {"a name that is a number", R"({"organization-name":5})", {"organization-name", "string"}},
      {"one mx-host as a text", R"({"policies":[{"policy":{"mx-host":"*.mx.recipient.example"}}]})", {"mx-host"}},
      {"policies as an object", R"({"policies":{}})", {"policies"}},
      {"a report that is a list", "[1]", {"map"}},
      {"an empty part", "", {"end of input"}},
      {"blanks only", " \r\n\t", {"end of input"}},
      {"a cut report", R"({"report-id":"r","policies":[)", {"parse error"}},
      {"a bare word", "report", {"parse error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto report = DecodeReportJSON(c.Input);
    ASSERT_FALSE(report.has_value());
    for (const std::string& part : c.Mentions) EXPECT_NE(report.error().Message().find(part), std::string::npos)
        << report.error().Message() << " lacks " << part;
  }
}

TEST(TlsrptReportJsonTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string Text;
    size_t Want;
  };
  // Lengths include leading blanks: " {} {}" gives 1 + 2 = 3. In the fifth text the depth climbs
  // to 3, the quoted } is skipped, and the last bracket brings the depth to 0 at index 18, so the
  // length is 19. A string or object that never closes counts whole. A bare value stops before the
  // blank, comma or bracket after it.
  const std::vector<Case> cases = {
      {"", 0},
      {"   ", 3},
      {"{}", 2},
      {" {} {}", 3},
      {R"({"a":[1,{"b":"}"}]}x)", 19},
      {R"({"a":"\\"}x)", 10},  // an escaped backslash ends the text
      {R"({"a":"\"}"}x)", 11},  // an escaped quote does not
      {"[[]]]", 4},
      {R"("a\"b" x)", 6},
      {R"("never closed)", 13},
      {"{\"a\":1", 6},
      {"12 34", 2},
      {"true,", 4},
      {"null}", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(internal::FirstValueLength(c.Text), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::mail::tlsrpt
