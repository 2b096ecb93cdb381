/*
 * Runs the attachment handler alone, through NewHandler with decoded settings, and finally behind
 * a real HTTP server. Parts come from string readers or from a reader that fails midway, and
 * results are read from the store, the disk or the HTTP response. Tests that build through
 * NewHandler use the system clock, so they take the expected year and month folders from the
 * recorded filing time instead of fixing them. HandlerTestFileOne has to run before
 * HandlerTestRecordFolders, which looks at what it left on disk.
 */
#include "mail/attachment/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "mail/attachment/file_store.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/decode.h"

namespace brinmor::mail::attachment {
namespace BRINMOR_UNITY_ID {

namespace stdfs = std::filesystem;

// 2024-03-05 10:00:00 UTC.
const TimePoint kHandlerTestNow = TimePoint(std::chrono::seconds(1709632800));

// The sender decides the folders expected later: "sender.example" in the default layout and "a"
// where the template uses the local part.
handler::Envelope HandlerTestEnvelope() {
  return handler::Envelope{.From = "a@sender.example", .To = {"files@example.org", "copy@example.org"},
                           .Subject = "Your papers"};
}

// A part that fails after its first byte, as a broken base64 body does.
class HandlerTestBrokenPart final : public handler::PartReader {
 public:
  // Delivers one byte and fails on the next call, so a reader that stopped at the first success
  // would file a truncated part. Writing buf[0] needs a buffer of at least one byte.
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override {
    if (sent_) co_return Error("illegal base64 data at input byte 4");
    sent_ = true;
    buf[0] = '%';
    co_return 1;
  }

 private:
  bool sent_ = false;
};

// Accepts the text form of a random UUID in lower case: 32 hex digits and 4 dashes.
bool HandlerTestIsUuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash and a dash in the wrong place.
    if (dash != (s[i] == '-')) return false;
    // The cast is needed because the character functions are undefined for negative values, which
    // a plain char may hold.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits are 1
  // and 0, which leaves the digits 8, 9, a and b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

BRINMOR_CO_TEST(AttachmentHandlerTest, FilesEveryPartWithAFileNameAndSkipsTheBody) {
  auto store = std::make_shared<Memory>();
  // A fixed clock makes ReceivedAt predictable, so it can be compared exactly below.
  Handler h(store, 1 << 20, [] { return kHandlerTestNow; });
  handler::StringPartReader body("Hello, the invoice is attached.");
  BRINMOR_CO_ASSERT_OK(co_await h.Handle(Background(), HandlerTestEnvelope(), "text/plain", "", body));
  // The length keeps the bytes after the NUL. The literal has 11 characters and 12 takes in its
  // closing NUL, which is why Size is expected to be 12.
  const std::string pdf = std::string("%PDF-1.7\0\x01\xfe", 12);
  handler::StringPartReader part(pdf);
  BRINMOR_CO_ASSERT_OK(co_await h.Handle(Background(), HandlerTestEnvelope(), "application/pdf", "invoice.pdf", part));

  auto listed = co_await store->List(Background());
  BRINMOR_CO_ASSERT_OK(listed);
  // One entry after two calls shows that the unnamed body returned Ok without being stored.
  BRINMOR_CO_ASSERT(listed->size() == 1u);
  const Meta& m = (*listed)[0];
  EXPECT_TRUE(HandlerTestIsUuid4(m.ID)) << m.ID;
  EXPECT_EQ(m.From, "a@sender.example");
  EXPECT_EQ(m.Recipients, (std::vector<std::string>{"files@example.org", "copy@example.org"}));
  EXPECT_EQ(m.Subject, "Your papers");
  EXPECT_EQ(m.Filename, "invoice.pdf");
  EXPECT_EQ(m.ContentType, "application/pdf");
  EXPECT_EQ(m.Size, 12);
  EXPECT_EQ(m.ReceivedAt, kHandlerTestNow);
  auto got = co_await store->Get(Background(), m.ID);
  BRINMOR_CO_ASSERT_OK(got);
  BRINMOR_CO_ASSERT(*got != nullptr);
  EXPECT_EQ((*got)->Data, pdf);

  // Identifiers are fresh for every part.
  handler::StringPartReader again(pdf);
  // The same bytes under the same name must make a second entry; content and file name do not
  // identify an attachment.
  BRINMOR_CO_ASSERT_OK(co_await h.Handle(Background(), HandlerTestEnvelope(), "application/pdf", "invoice.pdf", again));
  auto twice = co_await store->List(Background());
  BRINMOR_CO_ASSERT_OK(twice);
  EXPECT_EQ(twice->size(), 2u);
  EXPECT_TRUE(h.Matches("text/plain", ""));
  EXPECT_TRUE(h.Matches("application/zip", "r.zip"));
  EXPECT_TRUE(h.ContentTypes().empty());
}

BRINMOR_CO_TEST(AttachmentHandlerTest, TheLimitAndReadFailuresFailTheMessage) {
  struct Case {
    const char* Name;
    int64_t Limit;
    std::string Data;  // empty: a broken part
    std::string Want;  // empty: filed
  };
  // The default limit is 25 * 1024 * 1024 = 26,214,400 bytes, tried at exactly that size and at
  // one byte more. The messages are compared in full, so the wording and the plain digits of the
  // number are part of what is tested.
  const std::vector<Case> cases = {
      {"exactly the limit", 5, "12345", ""},
      {"one byte more", 5, "123456", "attachment exceeds 5 byte limit"},
      {"a limit of 0", 0, "1", "attachment exceeds 0 byte limit"},
      {"the default limit", Config{}.MaxAttachmentBytes, std::string(26'214'401, 'x'),
       "attachment exceeds 26214400 byte limit"},
      {"the default limit, met", Config{}.MaxAttachmentBytes, std::string(26'214'400, 'x'), ""},
      {"a broken part", 5, "", "reading attachment part: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto store = std::make_shared<Memory>();
    Handler h(store, c.Limit);
    // Declared outside the branches because each reader type needs its own scope, and the reader
    // has to live until Handle has finished with it.
    Status handled;
    if (c.Data.empty()) {
      HandlerTestBrokenPart part;
      handled = co_await h.Handle(Background(), HandlerTestEnvelope(), "application/pdf", "x.pdf", part);
    } else {
      handler::StringPartReader part(c.Data);
      handled = co_await h.Handle(Background(), HandlerTestEnvelope(), "application/pdf", "x.pdf", part);
    }
    EXPECT_EQ(handled ? "" : handled.error().Message(), c.Want);
    auto listed = co_await store->List(Background());
    BRINMOR_CO_ASSERT_OK(listed);
    // A refused or broken part must leave nothing in the store, not even the bytes read before the
    // failure.
    EXPECT_EQ(listed->size(), c.Want.empty() ? 1u : 0u);
  }
}

BRINMOR_CO_TEST(AttachmentHandlerTest, LaterLogLinesOfTheMessageNameTheAttachment) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  // Handle receives a copy of this context, yet the line logged through ctx afterwards must carry
  // the attachment's fields. The test depends on copies sharing the logger that Handle updates.
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  auto store = std::make_shared<Memory>();
  Handler h(store, 100);
  handler::StringPartReader part("data");
  BRINMOR_CO_ASSERT_OK(co_await h.Handle(ctx, HandlerTestEnvelope(), "application/pdf", "../a b.pdf", part));
  platform::log::FromContext(ctx).Info().Msg("received email");
  auto listed = co_await store->List(Background());
  BRINMOR_CO_ASSERT_OK(listed);
  BRINMOR_CO_ASSERT(listed->size() == 1u);
  const auto records = writer->TextRecords();
  // The single record is the line written by this test, so Handle itself must log nothing on
  // success with a memory store.
  BRINMOR_CO_ASSERT(records.size() == 1u);
  EXPECT_EQ(records[0].at("attachment_id"), (*listed)[0].ID);
  // The log keeps the name as the message gave it, parent steps and space included, unlike the
  // names used on disk.
  EXPECT_EQ(records[0].at("attachment_filename"), "../a b.pdf");
}

Result<Config> HandlerTestDecode(const std::string& settings) {
  // Starts from the defaults, so a key left out of the settings keeps its default value. Malformed
  // JSON makes parse throw, while an unknown key comes back as an error.
  Config config;
  BRINMOR_TRY(platform::record::DecodeStrict(nlohmann::ordered_json::parse(settings), config));
  return config;
}

// What a route of these settings does with one part: where the file lands below `root`, or the
// failure.
asio::awaitable<std::string> HandlerTestFileOne(Config config, std::string subject, std::string data) {
  // The prefix of the returned text tells which stage failed: "build: " for NewHandler, "handle: "
  // for the part itself. One string can then be compared for either failure or for success.
  auto built = NewHandler(Background(), config);
  if (!built) co_return "build: " + built.error().Message();
  handler::Envelope envelope = HandlerTestEnvelope();
  envelope.Subject = std::move(subject);
  handler::StringPartReader part(std::move(data));
  auto handled = co_await built->Handler->Handle(Background(), envelope, "application/pdf", "f.pdf", part);
  if (!handled) co_return "handle: " + handled.error().Message();
  co_return "filed";
}

// The folders below root that hold a record, with the identifier written "<id>" and the year and
// month of the record's filing time "<year>/<month>".
std::vector<std::string> HandlerTestRecordFolders(const stdfs::path& root) {
  std::vector<std::string> out;
  // A root that does not exist yields no folders instead of an exception. The case without a root
  // directory relies on this, as nothing is created on disk there.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() != "meta.json") continue;
    std::ifstream in(it->path());
    const auto record = nlohmann::json::parse(in, nullptr, false);
    auto received = ParseTime(record["meta"]["received_at"].get<std::string>());
    // The leading slash lets one search text match at the start of the path as well as further in,
    // and gives rfind a slash even for a record directly below the root. It is taken off again at
    // the end.
    std::string folder = "/" + it->path().parent_path().lexically_relative(root).string();
    // Replaces the last component: "/sender.example/2024/03/" plus a UUID becomes
    // "/sender.example/2024/03/<id>", and a UUID alone becomes "/<id>".
    folder = folder.substr(0, folder.rfind('/') + 1) + "<id>";
    if (received) {
      std::time_t tt = std::chrono::system_clock::to_time_t(*received);
      std::tm tm{};
      ::gmtime_r(&tt, &tm);
      // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "/2024/03/". The time comes
      // from the record, not from the clock now, so a run that crosses the end of a month still
      // matches. A layout without these folders is left as it is.
      const std::string ym = Sprintf("/%04d/%02d/", tm.tm_year + 1900, tm.tm_mon + 1);
      if (size_t at = folder.find(ym); at != std::string::npos) folder.replace(at, ym.size(), "/<year>/<month>/");
    }
    out.push_back(folder.substr(1));
  }
  return out;
}

BRINMOR_CO_TEST(AttachmentHandlerTest, EachSettingHasItsEffect) {
  brinmor::testing::TempDir dir("attachment-handler");
  const std::string root = dir.File("files");
  // dump adds the quotes and escapes, so the path can be placed into the JSON texts below as a
  // complete string value.
  const std::string json_root = nlohmann::json(root).dump();
  struct Case {
    const char* Name;
    std::string Settings;
    std::string Subject;
    std::string Data;
    std::string Want;
    std::vector<std::string> Folders;  // record folders below the root after the part
  };
  // The settings of the "subject-patterns" case use the raw string delimiter j because the pattern
  // contains a parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {"max-attachment-bytes", R"({"max-attachment-bytes": 3})", "", "1234",
       "handle: attachment exceeds 3 byte limit", {}},
      {"root-directory with its default layout", R"({"root-directory": )" + json_root + "}", "", "d", "filed",
       {"sender.example/<year>/<month>/<id>"}},
      {"path-template", R"({"root-directory": )" + json_root + R"(, "path-template": "{{.SenderLocalPart}}"})", "", "d",
       "filed", {"a/<id>"}},
      {"subject-patterns", R"({"root-directory": )" + json_root +
           R"j(, "path-template": "{{.Provider}}/{{.Ticket}}", "subject-patterns": [{"name": "t", "provider": "desk", "pattern": "Ticket (?P<Ticket>[0-9]+)"}]})j",
       "Ticket 42 closed", "d", "filed", {"desk/42/<id>"}},
      {"disable-well-known-subject-patterns", R"({"root-directory": )" + json_root +
           R"(, "path-template": "{{.Provider}}", "disable-well-known-subject-patterns": true})",
       "Your Microsoft invoice A1 is ready", "d", "filed", {"<id>"}},
      {"the well-known patterns by default", R"({"root-directory": )" + json_root + R"(, "path-template": "{{.Provider}}"})",
       "Your Microsoft invoice A1 is ready", "d", "filed", {"microsoft/<id>"}},
      {"a bad pattern fails the build", R"({"root-directory": )" + json_root +
           R"(, "subject-patterns": [{"name": "bad", "pattern": "("}]})",
       "", "d", R"(build: creating attachment file store: invalid attachment subject-patterns: subject-pattern "bad": missing ): ()",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::error_code ec;
    // All cases share one root, so it is emptied first; otherwise records of an earlier case would
    // show up in the folders of the next. The error code is ignored, as the root may not exist
    // yet.
    stdfs::remove_all(root, ec);
    auto config = HandlerTestDecode(c.Settings);
    BRINMOR_CO_ASSERT_OK(config);
    EXPECT_EQ(co_await HandlerTestFileOne(*config, c.Subject, c.Data), c.Want);
    // Also checked after failures, where no record may have been left behind.
    EXPECT_EQ(HandlerTestRecordFolders(root), c.Folders);
  }
  // An unknown key is refused.
  EXPECT_FALSE(HandlerTestDecode(R"({"root-dir": "/x"})").has_value());
}

TEST(AttachmentHandlerTest, SettingsWithoutARootDirectoryWarnOnce) {
  struct Case {
    const char* Name;
    Config Settings;
    size_t Warnings;
  };
  const std::vector<Case> cases = {
      {"the defaults", Config{}, 0},
      {"a changed path template", Config{.PathTemplate = "{{.Year}}"}, 1},
      {"subject patterns", Config{.SubjectPatterns = {{.Name = "x", .Pattern = "x"}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto built = NewHandler(ctx, c.Settings);
    ASSERT_TRUE(built.has_value());
    const auto warned = writer->WithMessage(
        "attachment path-template/subject-patterns configured without root-directory: using in-memory store, both "
        "have no effect");
    EXPECT_EQ(warned.size(), c.Warnings);
    // Counting all captured lines, not just the expected warning, shows that NewHandler logs
    // nothing else, and nothing at all for the defaults.
    EXPECT_EQ(writer->Lines().size(), c.Warnings);
    for (const auto& w : warned) EXPECT_EQ(w["level"], "warn");
  }
}

// The whole road below the intake: a part from a@sender.example is filed on disk under
// sender.example/<year>/<month>/<uuid>/ and downloaded over HTTP as the same bytes.
BRINMOR_CO_TEST(AttachmentHandlerTest, AFiledPartDownloadsAsTheSameBytes) {
  brinmor::testing::TempDir dir("attachment-handler");
  auto built = NewHandler(Background(), Config{.RootDirectory = dir.File("files")});
  BRINMOR_CO_ASSERT_OK(built);
  std::string original;
  // 7919 is odd, so each run of 256 bytes holds every byte value once, NUL and those above 127
  // included. Changes to text or encoding on the way would show up. The largest product, 69,999 *
  // 7919 = 554,322,081, still fits an int.
  for (int i = 0; i < 70'000; ++i) original += static_cast<char>((i * 7919) % 256);
  handler::StringPartReader part(original);
  BRINMOR_CO_ASSERT_OK(
      co_await built->Handler->Handle(Background(), HandlerTestEnvelope(), "application/pdf", "Invoice 03.pdf", part));

  auto server = common::httpserver::NewServer(common::httpserver::Config{});
  // The resource reads from the store the handler has just filed into, and its paths are reached
  // below "/api".
  server->AddResource("/api", built->Resource);
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  auto listed = co_await common::httpserver::testing::Fetch("GET", running->Url + "/api/attachments");
  BRINMOR_CO_ASSERT_OK(listed);
  EXPECT_EQ(listed->Status, 200);
  const auto list = nlohmann::json::parse(listed->Body);
  BRINMOR_CO_ASSERT(list.is_array() && list.size() == 1u);
  const std::string id = list[0]["id"].get<std::string>();
  EXPECT_TRUE(HandlerTestIsUuid4(id)) << id;
  EXPECT_EQ(list[0]["size"], 70'000);

  // The handler ran on the system clock, so the folder is worked out from the time the listing
  // reports.
  auto received = ParseTime(list[0]["received_at"].get<std::string>());
  BRINMOR_CO_ASSERT_OK(received);
  std::time_t tt = std::chrono::system_clock::to_time_t(*received);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  const stdfs::path folder =
      dir / "files" / "sender.example" / Sprintf("%04d", tm.tm_year + 1900) / Sprintf("%02d", tm.tm_mon + 1) / id;
  EXPECT_TRUE(stdfs::is_regular_file(folder / "meta.json"));
  // On disk the space becomes an underscore, while the download header below must still give the
  // original "Invoice 03.pdf".
  EXPECT_TRUE(stdfs::is_regular_file(folder / "Invoice_03.pdf"));

  auto download = co_await common::httpserver::testing::Fetch("GET", running->Url + "/api/attachments/" + id);
  BRINMOR_CO_ASSERT_OK(download);
  EXPECT_EQ(download->Status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints this short text and not two bodies of
  // 70,000 binary bytes.
  EXPECT_TRUE(download->Body == original) << "the download differs from the original";
  EXPECT_EQ(download->Header.Get("Content-Disposition"), "attachment; filename=\"Invoice 03.pdf\"");
  // Awaited while the task group that the server was started in is still in scope.
  co_await common::httpserver::testing::Stop(tasks, *running);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::mail::attachment
