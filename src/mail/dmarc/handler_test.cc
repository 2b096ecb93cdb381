/*
 * Feeds report attachments to the mail handler and checks both the answer and what ends up stored.
 * Input comes from testdata files or inline XML, is packed as gzip or zip where a case needs it,
 * and enters Handle through a PartReader. Some tests build with NewHandler and read the result
 * back through the paired resource's HTTP handler; others use HandlerTestProbe, which joins a
 * Handler to a Memory store of its own. The tables compare whole error texts, so a reworded
 * message or a different order of checks fails here.
 */
#include "mail/dmarc/handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mail/testing/archives.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/decode.h"

namespace brinmor::mail::dmarc {
namespace BRINMOR_UNITY_ID {

using mail::testing::Gzip;
using mail::testing::GzipZeros;
using mail::testing::Zip;

std::string HandlerFixture(const std::string& name) {
  // Binary mode keeps the fixture's bytes as they are on disk. A file that cannot be opened gives
  // an empty string rather than an error, so a wrong name shows up later as a parse or comparison
  // failure.
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/src/mail/dmarc/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A part that fails after its first bytes, as a broken base64 body does.
class HandlerTestBrokenPart final : public handler::PartReader {
 public:
  // The first call hands over one byte, '<', and the next call fails, so the error arrives when
  // part of the content has already been read. The buffer must have room for at least one byte.
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override {
    if (sent_) co_return Error("illegal base64 data at input byte 4");
    sent_ = true;
    buf[0] = '<';
    co_return 1;
  }

 private:
  bool sent_ = false;
};

// The report IDs that the resource's GET /reports lists.
asio::awaitable<std::vector<std::string>> HandlerTestListed(ReportResource& resource) {
  auto request = platform::http::NewServerRequest(Background(), "GET", "/reports");
  // The placeholder entry matches no expected ID list, so a request that cannot be built fails the
  // caller's comparison instead of passing as an empty list.
  if (!request) co_return std::vector<std::string>{"bad request"};
  platform::http::ResponseRecorder recorder;
  auto h = resource.Handler();
  co_await h->ServeHTTP(recorder, *request);
  std::vector<std::string> out;
  for (const auto& report : nlohmann::json::parse(recorder.Body()))
    out.push_back(report["report_metadata"]["report_id"].get<std::string>());
  co_return out;
}

Config HandlerTestConfig(std::string settings) {
  // Decoding starts from a default Config. EXPECT does not stop the test, so settings that fail to
  // decode are reported here and the caller still gets a Config back.
  Config config;
  auto decoded = platform::record::DecodeStrict(nlohmann::ordered_json::parse(settings), config);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return config;
}

BRINMOR_CO_TEST(DmarcHandlerTest, UnpacksDecodesAndSavesEachForm) {
  const std::string xml = HandlerFixture("minimal.xml");
  struct Case {
    const char* Name;
    std::string ContentType;
    std::string FileName;
    std::string Data;
  };
  // The last two rows share a content type and have no file name, so only the bytes can tell gzip
  // from plain XML. The row in capitals needs the archive member's extension to match without
  // regard to case.
  const std::vector<Case> cases = {
      {"gzip", "application/gzip", "r.xml.gz", Gzip(xml)},
      {"zip", "application/zip", "r.zip", Zip({{.Name = "report.xml", .Data = xml}})},
      {"zip with a name in capitals", "application/octet-stream", "r.zip", Zip({{.Name = "report.XML", .Data = xml}})},
      {"plain xml", "text/xml", "", xml},
      {"octet-stream without magic", "application/octet-stream", "", xml},
      {"octet-stream with gzip magic", "application/octet-stream", "", Gzip(xml)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Config defaults;
    auto built = co_await NewHandler(Background(), defaults);
    // The result is dereferenced below, so a failure has to end the test here. The CO form is
    // needed because gtest's own ASSERT macros use a plain return, which a coroutine cannot
    // contain.
    BRINMOR_CO_ASSERT_OK(built);
    handler::StringPartReader part(c.Data);
    auto handled = co_await built->Handler->Handle(Background(), handler::Envelope(), c.ContentType, c.FileName, part);
    BRINMOR_CO_ASSERT_OK(handled);
    // Saved in the store the resource reads.
    const auto listed_1 = co_await HandlerTestListed(*built->Resource);
    EXPECT_EQ(listed_1, std::vector<std::string>{"rid-0001"});
  }
}

// What one Handle call answers with a route of these settings, and what its store then holds.
struct HandlerTestOutcome {
  std::string Error;  // empty on success
  size_t Stored = 0;
};

// Takes just MaxMessageBytes from its Config; other settings, such as the bound on stored reports,
// have no effect here and need NewHandler.
class HandlerTestProbe {
 public:
  explicit HandlerTestProbe(Config config) : config_(std::move(config)) {}
  asio::awaitable<HandlerTestOutcome> Run(std::string content_type, std::string file_name, std::string data) {
    HandlerTestOutcome out;
    // A new store for each Run, so Stored counts the reports of this one call even when a probe is
    // used twice.
    auto store = std::make_shared<Memory>(0, platform::log::Logger());
    Handler h(store, config_.MaxMessageBytes);
    handler::StringPartReader part(std::move(data));
    auto handled = co_await h.Handle(Background(), handler::Envelope(), std::move(content_type), std::move(file_name), part);
    // A failed Handle does not end the run: the store is still listed, which is how a test sees
    // that nothing was saved.
    if (!handled) out.Error = handled.error().Message();
    auto listed = co_await store->List(Background());
    out.Stored = listed ? listed->size() : 0;
    co_return out;
  }

 private:
  Config config_;
};

BRINMOR_CO_TEST(DmarcHandlerTest, FailuresNameTheirStepAndStoreNothing) {
  const std::string xml = HandlerFixture("minimal.xml");
  const std::string small = "<feedback><report_metadata><report_id>s</report_id></report_metadata></feedback>";
  // The small report is 80 bytes long, so the first row passes at 80 and the second is refused at
  // 81, although its extra byte is only a trailing blank.
  const int64_t limit = static_cast<int64_t>(small.size());
  struct Case {
    const char* Name;
    int64_t Limit;
    std::string ContentType;
    std::string FileName;
    std::string Data;
    std::string Error;  // empty: saved
  };
  // The same limit is applied twice: to the bytes of the part, and to what they unpack to. In the
  // gzip bomb row the packed bytes fit in 4096 and the unpacked content does not, hence the
  // decompression message. Failures past the size check carry the prefix of their step, either
  // decompressing or parsing.
  const std::vector<Case> cases = {
      {"a part of exactly the limit", limit, "text/xml", "", small, ""},
      {"one byte more", limit, "text/xml", "", small + " ", Sprintf("attachment exceeds %d byte limit", limit)},
      {"a limit of 0 refuses any content", 0, "text/xml", "", small, "attachment exceeds 0 byte limit"},
      {"a gzip bomb", 4096, "application/gzip", "", GzipZeros(1 << 20),
       "decompressing dmarc part: gzip content exceeds 4096 byte decompression limit"},
      {"a zip with no xml", 1 << 20, "application/zip", "", Zip({{.Name = "report.txt", .Data = xml}}),
       "decompressing dmarc part: no .xml file found in zip archive"},
      {"iso-8859-1", 1 << 20, "text/xml", "", HandlerFixture("latin1.xml"),
       R"(parsing dmarc xml: encoding "ISO-8859-1" is not supported: documents must be UTF-8)"},
      {"a count in words", 1 << 20, "application/gzip", "", Gzip(HandlerFixture("bad_count.xml")),
       R"(parsing dmarc xml: invalid integer "twelve" in <count>)"},
      {"not a report", 1 << 20, "text/xml", "", "<html/>", "parsing dmarc xml: root element is <html>, not <feedback>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HandlerTestProbe probe(Config{.MaxMessageBytes = c.Limit});
    const HandlerTestOutcome got = co_await probe.Run(c.ContentType, c.FileName, c.Data);
    EXPECT_EQ(got.Error, c.Error);
    EXPECT_EQ(got.Stored, c.Error.empty() ? 1u : 0u);
  }

  // The probe only takes strings, so the failing reader needs a Handler built by hand. The
  // expected text is the reader's own error behind the reading prefix: the single byte received
  // must not reach the XML parser.
  auto store = std::make_shared<Memory>(0, platform::log::Logger());
  Handler h(store, 1 << 20);
  HandlerTestBrokenPart broken;
  auto failed = co_await h.Handle(Background(), handler::Envelope(), "text/xml", "", broken);
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().Message(), "reading dmarc part: illegal base64 data at input byte 4");
}

BRINMOR_CO_TEST(DmarcHandlerTest, TheDefaultLimitIs25MiB) {
  // A report padded with blanks to exactly the default limit, then one byte past it.
  const std::string head = "<feedback><report_metadata><report_id>big</report_id></report_metadata>";
  const std::string tail = "</feedback>";
  // Head is 71 bytes and tail 11, so 26,214,318 blanks bring the report to exactly 25 * 1024 *
  // 1024 = 26,214,400 bytes.
  std::string exact = head + std::string(26'214'400 - head.size() - tail.size(), ' ') + tail;
  BRINMOR_CO_ASSERT(exact.size() == 26'214'400u);
  HandlerTestProbe probe(Config{});
  const HandlerTestOutcome accepted = co_await probe.Run("text/xml", "", exact);
  EXPECT_EQ(accepted.Error, "");
  // The extra blank goes in among the padding, so the XML stays well formed and size is the one
  // thing that can cause the refusal.
  exact.insert(head.size(), " ");
  const HandlerTestOutcome refused = co_await probe.Run("text/xml", "", std::move(exact));
  EXPECT_EQ(refused.Error, "attachment exceeds 26214400 byte limit");
}

BRINMOR_CO_TEST(DmarcHandlerTest, SettingsTakeEffect) {
  const std::string small = "<feedback><report_metadata><report_id>s</report_id></report_metadata></feedback>";
  {
    HandlerTestProbe probe(HandlerTestConfig(R"({"max-message-bytes": 10})"));
    const HandlerTestOutcome got = co_await probe.Run("text/xml", "", small);
    EXPECT_EQ(got.Error, "attachment exceeds 10 byte limit");
  }
  {
    // A bound of two reports keeps the last two.
    Config bounded = HandlerTestConfig(R"({"max-reports": 2})");
    auto built = co_await NewHandler(Background(), bounded);
    BRINMOR_CO_ASSERT_OK(built);
    // Three saves against a bound of two: "a" is dropped when "c" arrives, and the list keeps the
    // order of arrival.
    for (std::string id : {"a", "b", "c"}) {
      handler::StringPartReader part("<feedback><report_metadata><report_id>" + id +
                                     "</report_id></report_metadata></feedback>");
      BRINMOR_CO_ASSERT_OK(co_await built->Handler->Handle(Background(), handler::Envelope(), "text/xml", "", part));
    }
    const auto listed_2 = co_await HandlerTestListed(*built->Resource);
    EXPECT_EQ(listed_2, (std::vector<std::string>{"b", "c"}));
  }
}

BRINMOR_CO_TEST(DmarcHandlerTest, LaterLogLinesOfTheMessageNameTheReport) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  const Config defaults;
  auto built = co_await NewHandler(ctx, defaults);
  BRINMOR_CO_ASSERT_OK(built);
  handler::StringPartReader part(HandlerFixture("minimal.xml"));
  BRINMOR_CO_ASSERT_OK(co_await built->Handler->Handle(ctx, handler::Envelope(), "text/xml", "", part));
  // The test writes this line itself after Handle has returned, using the same ctx. The two report
  // fields checked below can therefore only come from what Handle attached to that context's
  // logger.
  platform::log::FromContext(ctx).Info().Msg("received email");
  const auto records = writer->TextRecords();
  // One record in total also means that building the handler and handling the message captured no
  // lines of their own, so index 0 is the test's line.
  BRINMOR_CO_ASSERT(records.size() == 1u);
  EXPECT_EQ(records[0].at("dmarc_org_name"), "receiver.example.test");
  EXPECT_EQ(records[0].at("dmarc_report_id"), "rid-0001");
}

TEST(DmarcHandlerTest, MatchesReportAttachments) {
  // Matching looks at the type and the name alone, so the store stays empty and the limit of 1
  // plays no part.
  Handler h(std::make_shared<Memory>(0, platform::log::Logger()), 1);
  EXPECT_EQ(h.ContentTypes(),
            (std::vector<std::string>{"application/zip", "application/x-zip-compressed", "application/gzip",
                                      "application/x-gzip", "application/xml", "text/xml",
                                      "application/octet-stream"}));
  struct Case {
    const char* ContentType;
    const char* FileName;
    bool Want;
  };
  // Either a listed content type or a known file extension is enough: text/plain is refused
  // without a name and accepted as report.xml. The rows in capitals require both comparisons to
  // ignore case.
  const std::vector<Case> cases = {
      {"application/zip", "", true},
      {"APPLICATION/X-GZIP", "", true},
      {"text/xml", "", true},
      {"application/octet-stream", "", true},
      {"text/plain", "", false},
      {"text/plain", "report.xml", true},
      {"text/plain", "report.GZ", true},
      {"text/plain", "report.zip", true},
      {"text/plain", "report.txt", false},
      {"multipart/alternative", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ContentType) + " " + c.FileName);
    EXPECT_EQ(h.Matches(c.ContentType, c.FileName), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::mail::dmarc
