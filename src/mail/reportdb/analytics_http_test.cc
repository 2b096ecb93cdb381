/*
 * Checks time parsing, limit parsing and JSON answers through the public functions. The first two
 * run tables of inputs, where each row holds either the expected value or the expected failure.
 * The HTTP cases write to an in-memory recorder, and the JSON test also captures log records,
 * since a failed encoding shows up there and not in the status.
 */
#include "mail/reportdb/analytics_http.h"

#include <gtest/gtest.h>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::reportdb {
namespace BRINMOR_UNITY_ID {

TEST(AnalyticsHttpTest, TimeParameters) {
  struct Case {
    const char* Text;
    int64_t Unix;  // when it parses
    const char* Error;  // else
  };
  // The date alone is midnight UTC, 1714521600. Eight hours add 28800 and give 1714550400, which
  // the +02:00 and "Z" rows share; the -00:30 row means 08:30 UTC, 1800 seconds more.
  const std::vector<Case> cases = {
      {"2024-05-01", 1714521600, ""},
      {"2024-05-01T10:00:00+02:00", 1714550400, ""},
      {"2024-05-01T08:00:00Z", 1714550400, ""},
      {"2024-05-01T08:00:00.75Z", 1714550400, ""},
      {"2024-05-01T08:00:00-00:30", 1714552200, ""},
      {"1969-12-31T23:59:59.5Z", -1, ""},
      {"May 1", 0, R"(parsing time "May 1": want a date as YYYY-MM-DD)"},
      {"2024-13-01", 0, R"(parsing time "2024-13-01": month out of range)"},
      {"2024-02-30", 0, R"(parsing time "2024-02-30": day out of range)"},
      {"2024-05-01T25:00:00Z", 0, R"(parsing time "2024-05-01T25:00:00Z": extra text after the date)"},
      {"2024-05-01T08:00:00", 0, R"(parsing time "2024-05-01T08:00:00": extra text after the date)"},
      {"", 0, R"(parsing time "": want a date as YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseTimeParam(c.Text);
    // A non-empty Error marks a row that must fail; its Unix value is then ignored.
    if (*c.Error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(UnixSeconds(*got), c.Unix);
    }
  }
}

BRINMOR_CO_TEST(AnalyticsHttpTest, LimitParameter) {
  struct Case {
    const char* Query;
    std::optional<int64_t> Want;  // none: answered 400
  };
  // %2B is the URL-encoded plus sign. The twenty-digit number is well formed but exceeds the
  // int64_t range, so it is refused like the malformed ones.
  const std::vector<Case> cases = {
      {"", 10}, {"?limit=", 10}, {"?limit=0", 0}, {"?limit=-5", -5}, {"?limit=%2B7", 7}, {"?limit=100000", 100000},
      {"?limit=abc", std::nullopt}, {"?limit=1x", std::nullopt}, {"?limit=++1", std::nullopt},
      {"?limit=99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    auto request = platform::http::NewServerRequest(Background(), "GET", std::string("/x") + c.Query);
    BRINMOR_CO_ASSERT_OK(request);
    platform::http::ResponseRecorder recorder;
    auto got = co_await ParseLimit(recorder, *request);
    EXPECT_EQ(got, c.Want);
    if (!c.Want) {
      EXPECT_EQ(recorder.Code(), 400);
      EXPECT_EQ(recorder.Body(), "invalid limit\n");
    } else {
      // On success ParseLimit must leave the response untouched, because the handler still has its
      // own answer to write.
      EXPECT_EQ(recorder.Body(), "") << "nothing answered";
    }
  }
}

struct AnalyticsHttpTestValue {
  std::string Text = {};  // any text
  static const platform::record::Record<AnalyticsHttpTestValue>& Fields() {
    // Built once and kept for the life of the program, so the returned reference stays valid.
    static const auto fields = platform::record::Record<AnalyticsHttpTestValue>().Field(BRINMOR_FIELD(Text), "text");
    return fields;
  }
};

BRINMOR_CO_TEST(AnalyticsHttpTest, JSONAnswers) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  // The logger travels in the context the request is made with, which is how WriteJSON finds it
  // and the test gets to read its records.
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  auto request = platform::http::NewServerRequest(ctx, "GET", "/x");
  BRINMOR_CO_ASSERT_OK(request);
  {
    platform::http::ResponseRecorder recorder;
    const std::vector<AnalyticsHttpTestValue> one = {{"a<b"}};
    co_await WriteJSON(recorder, *request, one);
    EXPECT_EQ(recorder.Code(), 200);
    EXPECT_EQ(recorder.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(recorder.Body(), "[{\"text\":\"a<b\"}]\n");
  }
  platform::http::ResponseRecorder empty;
  const std::vector<AnalyticsHttpTestValue> none;
  co_await WriteJSON(empty, *request, none);
  EXPECT_EQ(empty.Body(), "[]\n") << "an empty list, never null";
  // Nothing may be logged for the two good answers; this also ensures that the single record
  // counted below comes from the broken value.
  EXPECT_TRUE(writer->TextRecords().empty());

  platform::http::ResponseRecorder broken;
  // The byte 0xff never occurs in valid UTF-8, so encoding this text throws.
  const AnalyticsHttpTestValue not_utf8{"\xff"};
  co_await WriteJSON(broken, *request, not_utf8);
  EXPECT_EQ(broken.Body(), "");
  const auto records = writer->TextRecords();
  BRINMOR_CO_ASSERT(records.size() == 1u);
  EXPECT_EQ(records[0].at("message"), "encoding analytics response");
  EXPECT_EQ(records[0].at("level"), "error");
}

}  // namespace
}  // namespace brinmor::mail::reportdb
