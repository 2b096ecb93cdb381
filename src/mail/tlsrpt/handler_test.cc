/*
 * Drives the TLS report handler from the mail part to the stored report: a part is unpacked,
 * decoded and saved, and the outcome is read back from the store or through the resource's HTTP
 * answers. Tests of the whole route call NewHandler and look at GET /reports. Tests of limits and
 * errors use TlsrptHandlerProbe, which puts a handler over its own memory store and returns the
 * error text with the number of reports kept. Coroutine tests use the BRINMOR_CO_ macros for fatal
 * checks, since gtest's ASSERT leaves with a plain return, which a coroutine does not allow.
 */
#include "mail/tlsrpt/handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mail/testing/archives.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"

namespace brinmor::mail::tlsrpt {
namespace BRINMOR_UNITY_ID {

using mail::testing::Gzip;
using mail::testing::GzipZeros;
using mail::testing::Zip;

std::string TlsrptHandlerFixture(const std::string& name) {
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/src/mail/tlsrpt/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A part that fails after its first bytes, as a broken base64 body does.
class TlsrptHandlerBrokenPart final : public handler::PartReader {
 public:
  // Hands out one byte and fails on the next call, so the error meets a reader that already holds
  // part of the body. The buffer must have room for at least one byte.
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override {
    if (sent_) co_return Error("illegal base64 data at input byte 4");
    sent_ = true;
    buf[0] = '{';
    co_return 1;
  }

 private:
  bool sent_ = false;
};

// The body of the resource's answer to GET `path`.
asio::awaitable<std::string> TlsrptHandlerGet(ReportResource& resource, std::string path) {
  auto request = platform::http::NewServerRequest(Background(), "GET", path);
  if (!request) co_return "bad request";
  platform::http::ResponseRecorder recorder;
  auto h = resource.Handler();
  co_await h->ServeHTTP(recorder, *request);
  co_return recorder.Body();
}

// The report IDs that the resource's GET /reports lists.
asio::awaitable<std::vector<std::string>> TlsrptHandlerListed(ReportResource& resource) {
  const std::string body = co_await TlsrptHandlerGet(resource, "/reports");
  std::vector<std::string> out;
  // The IDs keep the order of the listing, which the max-reports cases rely on to tell which
  // reports were dropped. The lookup is on a const value, so the key must be there.
  for (const auto& report : nlohmann::json::parse(body)) out.push_back(report["report-id"].get<std::string>());
  co_return out;
}

Config TlsrptHandlerConfig(std::string settings) {
  Config config;
  auto decoded = platform::record::DecodeStrict(nlohmann::ordered_json::parse(settings), config);
  // EXPECT and not ASSERT, because ASSERT returns no value and cannot be used in a function that
  // returns a Config. After a failure the test goes on with whatever was decoded.
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return config;
}

// The report as the API writes it: the fixture decoded and written back compactly.
std::string TlsrptHandlerWritten(const std::string& fixture) {
  // Both sides of a comparison thus come from the same writer: blanks and key order in the fixture
  // do not matter, while a value changed between part and store would show.
  Report report;
  auto decoded = platform::record::FromJsonText(TlsrptHandlerFixture(fixture), report);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return platform::record::ToJsonText(report);
}

BRINMOR_CO_TEST(TlsrptHandlerTest, UnpacksDecodesAndSavesEachForm) {
  const std::string json = TlsrptHandlerFixture("sts_failures.json");
  struct Case {
    const char* Name;
    std::string ContentType;
    std::string FileName;
    std::string Data;
  };
  // The empty file names leave the decision to the content type. The last case turns this round:
  // text/plain is not an accepted type, so only the .gz ending lets it in. octet-stream says
  // nothing of the form, so it is tried with a zip, a gzip and bare JSON; in the zip, notes.txt is
  // passed over and report.JSON is found despite its capitals.
  const std::vector<Case> cases = {
      {"tlsrpt+gzip", "application/tlsrpt+gzip", "", Gzip(json)},
      {"tlsrpt+json", "application/tlsrpt+json", "", json},
      {"tlsrpt+gzip named as gzip senders name it", "application/tlsrpt+gzip",
       "reporter.example!recipient.example!1710028800!1710115199!0007.json.gz", Gzip(json)},
      {"gzip", "application/gzip", "", Gzip(json)},
      {"x-gzip", "application/x-gzip", "", Gzip(json)},
      {"plain json", "application/json", "", json},
      {"octet-stream holding a zip", "application/octet-stream", "",
       Zip({{.Name = "notes.txt", .Data = "not this"}, {.Name = "report.JSON", .Data = json}})},
      {"octet-stream holding gzip", "application/octet-stream", "", Gzip(json)},
      {"octet-stream holding json", "application/octet-stream", "", json},
      {"a text type named .gz", "text/plain", "r.json.gz", Gzip(json)},
  };
  const std::string want = "[" + TlsrptHandlerWritten("sts_failures.json") + "]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Config defaults;
    // A new route per case starts with an empty memory store, so the listing must hold exactly one
    // report.
    auto built = co_await NewHandler(Background(), defaults);
    BRINMOR_CO_ASSERT_OK(built);
    BRINMOR_CO_ASSERT(built->Handler->Matches(c.ContentType, c.FileName));
    handler::StringPartReader part(c.Data);
    auto handled = co_await built->Handler->Handle(Background(), handler::Envelope(), c.ContentType, c.FileName, part);
    BRINMOR_CO_ASSERT_OK(handled);
    // Saved, whole, in the store the resource reads.
    const std::string listed = co_await TlsrptHandlerGet(*built->Resource, "/reports");
    EXPECT_EQ(listed, want);
  }
}

// What one Handle call answers with a route of these settings, and what its store then holds.
struct TlsrptHandlerOutcome {
  std::string Error;  // empty on success
  size_t Stored = 0;
};

// Runs one part through a handler over a new store at each call, so Stored counts that call's
// report alone and one probe can be used several times. The store's bound of 0 keeps all reports;
// the size limit is the only setting taken from the config.
class TlsrptHandlerProbe {
 public:
  explicit TlsrptHandlerProbe(Config config) : config_(std::move(config)) {}
  asio::awaitable<TlsrptHandlerOutcome> Run(std::string content_type, std::string file_name, std::string data) {
    TlsrptHandlerOutcome out;
    auto store = std::make_shared<Memory>(0, platform::log::Logger());
    Handler h(store, config_.MaxMessageBytes);
    handler::StringPartReader part(std::move(data));
    auto handled = co_await h.Handle(Background(), handler::Envelope(), std::move(content_type), std::move(file_name), part);
    if (!handled) out.Error = handled.error().Message();
    auto listed = co_await store->List(Background());
    out.Stored = listed ? listed->size() : 0;
    co_return out;
  }

 private:
  Config config_;
};

BRINMOR_CO_TEST(TlsrptHandlerTest, FailuresNameTheirStepAndStoreNothing) {
  const std::string json = TlsrptHandlerFixture("sts_failures.json");
  const std::string small = R"({"report-id":"s"})";
  const int64_t limit = static_cast<int64_t>(small.size());
  // The 17 bytes of small plus 1000 blanks inside the object make 1017 bytes of valid JSON.
  // Packed, it is far shorter and passes the check on the part's size, so only the check on the
  // unpacked size can refuse it.
  const std::string padded = R"({"report-id":"s")" + std::string(1000, ' ') + "}";
  const int64_t padded_limit = static_cast<int64_t>(padded.size());
  struct Case {
    const char* Name;
    int64_t Limit;
    std::string ContentType;
    std::string Data;
    std::string Error;  // the whole message; empty: saved
    std::string Prefix = {};  // or only its start, where the rest is the parser's or the unpacker's
  };
  // The limit is applied to the part as it arrives and again to what it unpacks to, with a
  // different message each time. Both checks are inclusive: 17 bytes pass a limit of 17 and 18 do
  // not; 1017 unpacked bytes pass 1017 and 1018 do not. An empty part has 0 bytes, which is still
  // more than -1. The gzip bomb must fit into 4096 bytes when packed, or the first message would
  // come instead.
  const std::vector<Case> cases = {
      {"a part of exactly the limit", limit, "application/json", small, ""},
      {"one byte more", limit, "application/json", small + " ", Sprintf("attachment exceeds %d byte limit", limit)},
      {"a limit of 0 refuses any content", 0, "application/json", small, "attachment exceeds 0 byte limit"},
      {"a negative limit refuses even an empty part", -1, "application/json", "", "attachment exceeds -1 byte limit"},
      {"a gzip bomb", 4096, "application/tlsrpt+gzip", GzipZeros(1 << 20),
       "decompressing tls-rpt part: gzip content exceeds 4096 byte decompression limit"},
      {"unpacked past the limit though small when packed", padded_limit, "application/tlsrpt+gzip",
       Gzip(padded + " "), Sprintf("decompressing tls-rpt part: gzip content exceeds %d byte decompression limit", padded_limit)},
      {"unpacked to exactly the limit", padded_limit, "application/tlsrpt+gzip", Gzip(padded), ""},
      {"a zip with no json", 1 << 20, "application/octet-stream", Zip({{.Name = "report.xml", .Data = json}}),
       "decompressing tls-rpt part: no .json file found in zip archive"},
      {"an empty gzip part", 1 << 20, "application/tlsrpt+gzip", "", "", "decompressing tls-rpt part: "},
      {"an empty json part", 1 << 20, "application/json", "", "", "parsing tls-rpt json: "},
      {"a fractional count", 1 << 20, "application/tlsrpt+gzip", Gzip(TlsrptHandlerFixture("fractional_count.json")),
       "", "parsing tls-rpt json: "},
      {"not a report", 1 << 20, "application/json", "<feedback/>", "", "parsing tls-rpt json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsrptHandlerProbe probe(Config{.MaxMessageBytes = c.Limit});
    const TlsrptHandlerOutcome got = co_await probe.Run(c.ContentType, "", c.Data);
    // A Prefix case passes only if more text follows the prefix, so the cause given by the parser
    // or unpacker must not be lost.
    if (c.Prefix.empty()) {
      EXPECT_EQ(got.Error, c.Error);
    } else {
      EXPECT_TRUE(got.Error.starts_with(c.Prefix) && got.Error.size() > c.Prefix.size()) << got.Error;
    }
    // A report is expected in the store only when both fields are empty: a case with a Prefix is a
    // failure too, though its Error is empty.
    EXPECT_EQ(got.Stored, c.Error.empty() && c.Prefix.empty() ? 1u : 0u);
  }

  // Here reading itself breaks off, before any decoding. The byte already received must not lead
  // to a saved report, and the reader's own error must follow the name of the step.
  auto store = std::make_shared<Memory>(0, platform::log::Logger());
  Handler h(store, 1 << 20);
  TlsrptHandlerBrokenPart broken;
  auto failed = co_await h.Handle(Background(), handler::Envelope(), "application/json", "", broken);
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().Message(), "reading tls-rpt part: illegal base64 data at input byte 4");
  auto listed = co_await store->List(Background());
  BRINMOR_CO_ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

BRINMOR_CO_TEST(TlsrptHandlerTest, SavesReportsWhateverTheirDates) {
  // The memory store keeps dates as text: a missing range and a nine-digit fraction are saved alike.
  for (const char* fixture : {"nanosecond_offset.json", "no_date_range.json"}) {
    SCOPED_TRACE(fixture);
    const Config defaults;
    auto built = co_await NewHandler(Background(), defaults);
    BRINMOR_CO_ASSERT_OK(built);
    handler::StringPartReader part(TlsrptHandlerFixture(fixture));
    BRINMOR_CO_ASSERT_OK(
        co_await built->Handler->Handle(Background(), handler::Envelope(), "application/tlsrpt+json", "", part));
    const std::string listed = co_await TlsrptHandlerGet(*built->Resource, "/reports");
    EXPECT_EQ(listed, "[" + TlsrptHandlerWritten(fixture) + "]\n");
  }
}

BRINMOR_CO_TEST(TlsrptHandlerTest, TheDefaultLimitIs25MiB) {
  // A report padded with blanks to exactly the default limit, then one byte past it.
  const std::string head = R"({"report-id":"big")";
  const std::string tail = "}";
  // 25 * 1024 * 1024 = 26,214,400. JSON allows blanks before the closing brace, so the size grows
  // while the document stays a valid report with the same content.
  std::string exact = head + std::string(26'214'400 - head.size() - tail.size(), ' ') + tail;
  BRINMOR_CO_ASSERT(exact.size() == 26'214'400u);
  TlsrptHandlerProbe probe(Config{});
  const TlsrptHandlerOutcome accepted = co_await probe.Run("application/json", "", exact);
  EXPECT_EQ(accepted.Error, "");
  // The extra blank joins the padding, so the JSON is still valid and size alone can be the reason
  // for the refusal.
  exact.insert(head.size(), " ");
  const TlsrptHandlerOutcome refused = co_await probe.Run("application/json", "", std::move(exact));
  EXPECT_EQ(refused.Error, "attachment exceeds 26214400 byte limit");
}

BRINMOR_CO_TEST(TlsrptHandlerTest, SettingsTakeEffect) {
  {
    TlsrptHandlerProbe probe(TlsrptHandlerConfig(R"({"max-message-bytes": 10})"));
    const TlsrptHandlerOutcome got = co_await probe.Run("application/json", "", R"({"report-id":"s"})");
    EXPECT_EQ(got.Error, "attachment exceeds 10 byte limit");
  }
  struct Case {
    const char* Settings;
    std::vector<std::string> Kept;
  };
  // With room for two, saving c pushes out a, the oldest, and the listing runs from oldest to
  // newest. 0 means no bound here, unlike max-message-bytes, where 0 refuses any content.
  const std::vector<Case> cases = {
      {R"({"max-reports": 2})", {"b", "c"}},
      {R"({"max-reports": 0})", {"a", "b", "c"}},
      {R"({})", {"a", "b", "c"}},  // the default bound is far above three
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Settings);
    const Config config = TlsrptHandlerConfig(c.Settings);
    auto built = co_await NewHandler(Background(), config);
    BRINMOR_CO_ASSERT_OK(built);
    for (std::string id : {"a", "b", "c"}) {
      handler::StringPartReader part(R"({"report-id":")" + id + R"("})");
      BRINMOR_CO_ASSERT_OK(
          co_await built->Handler->Handle(Background(), handler::Envelope(), "application/json", "", part));
    }
    const auto listed = co_await TlsrptHandlerListed(*built->Resource);
    EXPECT_EQ(listed, c.Kept);
  }
  // A database that cannot be opened (its folder would be below a plain file) fails the route.
  brinmor::testing::TempDir dir("tlsrpt-handler");
  // blocker is a regular file, so no path below it can be created or opened; a folder that was
  // merely missing might be created on opening.
  const std::string blocker = dir.File("plain");
  std::ofstream(blocker) << "x";
  const Config unopenable = TlsrptHandlerConfig(R"({"database-path": ")" + blocker + R"(/reports.db"})");
  auto with_database = co_await NewHandler(Background(), unopenable);
  BRINMOR_CO_ASSERT(!with_database.has_value());
  EXPECT_TRUE(with_database.error().Message().starts_with("creating tls-rpt report database: "))
      << with_database.error().Message();
}

BRINMOR_CO_TEST(TlsrptHandlerTest, LaterLogLinesOfTheMessageNameTheReport) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  const Config defaults;
  auto built = co_await NewHandler(ctx, defaults);
  BRINMOR_CO_ASSERT_OK(built);
  handler::StringPartReader part(TlsrptHandlerFixture("sts_failures.json"));
  BRINMOR_CO_ASSERT_OK(co_await built->Handler->Handle(ctx, handler::Envelope(), "application/json", "", part));
  // Stands for a line the caller writes after handling. It names neither field itself, so both
  // must come from what Handle added to the logger of this same context.
  platform::log::FromContext(ctx).Info().Msg("received email");
  const auto records = writer->TextRecords();
  BRINMOR_CO_ASSERT(records.size() == 1u);
  EXPECT_EQ(records[0].at("tlsrpt_org_name"), "Reporter Mail");
  EXPECT_EQ(records[0].at("tlsrpt_report_id"), "rpt-2024-03-10-0007");
}

TEST(TlsrptHandlerTest, MatchesReportAttachments) {
  Handler h(std::make_shared<Memory>(0, platform::log::Logger()), 1);
  EXPECT_EQ(h.ContentTypes(),
            (std::vector<std::string>{"application/tlsrpt+json", "application/tlsrpt+gzip", "application/gzip",
                                      "application/x-gzip", "application/json", "application/octet-stream"}));
  struct Case {
    const char* ContentType;
    const char* FileName;
    bool Want;
  };
  // Type and file ending are compared without regard to case. Under a type that is not accepted,
  // the name counts only if it ends in .gz: report.JSON.GZ matches, while report.json and
  // report.zip do not.
  const std::vector<Case> cases = {
      {"application/tlsrpt+json", "", true},
      {"Application/TLSRPT+GZIP", "", true},
      {"application/json", "", true},
      {"application/octet-stream", "", true},
      {"application/zip", "", false},
      {"application/x-zip-compressed", "", false},
      {"application/xml", "", false},
      {"text/plain", "", false},
      {"text/plain", "report.gz", true},
      {"text/plain", "report.JSON.GZ", true},
      {"text/plain", "report.zip", false},
      {"text/plain", "report.json", false},
      {"text/plain", "report.xml", false},
      {"multipart/report", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ContentType) + " " + c.FileName);
    EXPECT_EQ(h.Matches(c.ContentType, c.FileName), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::mail::tlsrpt
