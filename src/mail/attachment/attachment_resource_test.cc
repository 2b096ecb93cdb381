/*
 * Tests the attachment routes, the escaping of file names and the in-memory store. Most route
 * tests build a request, pass it to the resource's handler with a recorder in place of a
 * connection, and compare status, headers and body. One test runs a real server and examines the
 * raw bytes, since header injection shows only on the wire. Failures are provoked with a store
 * that returns an error from each operation, and the log is captured through the request's
 * context.
 */
#include "mail/attachment/attachment_resource.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "mail/attachment/file_store.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::mail::attachment {
namespace BRINMOR_UNITY_ID {

AttachmentPtr ResourceTestAttachment(std::string id, std::string filename, std::string data) {
  auto a = std::make_shared<Attachment>();
  a->ID = std::move(id);
  a->From = "a@sender.example";
  a->Recipients = {"files@example.org"};
  a->Filename = std::move(filename);
  a->ContentType = "text/html";
  // The size has to be read before data is moved from below. The fixed time that follows is
  // 2024-03-05T10:00:00Z, which the listing test expects literally.
  a->Size = static_cast<int64_t>(data.size());
  a->ReceivedAt = TimePoint(std::chrono::seconds(1709632800));
  a->Data = std::move(data);
  return a;
}

// A store whose every operation fails as a broken disk does.
class ResourceTestBrokenStore final : public Store {
 public:
  asio::awaitable<Result<AttachmentPtr>> Get(Context, std::string) override { co_return Error("disk I/O error"); }
  asio::awaitable<Result<std::vector<Meta>>> List(Context) override { co_return Error("disk I/O error"); }
  asio::awaitable<Status> Save(Context, AttachmentPtr) override { co_return Error("disk I/O error"); }
};

// A Status of 0 marks a request that could not be built; Body then holds the error's message, so a
// failed comparison shows the cause.
struct ResourceTestAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// The resource is taken by reference and must outlive the await. The context becomes the request's
// own, which is how a test hands its logger to the handler.
asio::awaitable<ResourceTestAnswer> ResourceTestServe(AttachmentResource& resource, std::string path, Context ctx) {
  auto request = platform::http::NewServerRequest(ctx, "GET", path);
  if (!request) co_return ResourceTestAnswer{.Status = 0, .ContentType = "", .Body = request.error().Message()};
  platform::http::ResponseRecorder recorder;
  // The handler returned by Handler() is a temporary, but it lives until the end of the full
  // expression and so until the awaited ServeHTTP has finished.
  co_await resource.Handler()->ServeHTTP(recorder, *request);
  co_return ResourceTestAnswer{.Status = recorder.Code(),
                               .ContentType = recorder.ResultHeader().Get("Content-Type"),
                               .Body = recorder.Body()};
}

BRINMOR_CO_TEST(AttachmentResourceTest, AnEmptyStoreListsAnEmptyArray) {
  brinmor::testing::TempDir dir("attachment-resource");
  auto file_store = NewFileStore(dir.File("files"), std::string(kDefaultPathTemplate));
  BRINMOR_CO_ASSERT_OK(file_store);
  struct Case {
    const char* Name;
    std::shared_ptr<attachment::Store> Backing;
  };
  // Both stores start empty and must give byte-identical answers, so the listing does not depend
  // on which one is behind the resource.
  const std::vector<Case> cases = {{"memory", std::make_shared<Memory>()}, {"file", *file_store}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AttachmentResource resource(c.Backing);
    const ResourceTestAnswer empty = co_await ResourceTestServe(resource, "/attachments", Background());
    EXPECT_EQ(empty.Status, 200);
    EXPECT_EQ(empty.ContentType, "application/json");
    // The newline is the one ServeList appends after the encoded array.
    EXPECT_EQ(empty.Body, "[]\n");
    BRINMOR_CO_ASSERT_OK(co_await c.Backing->Save(Background(), ResourceTestAttachment("id-1", "a.html", "<b>x</b>")));
    const ResourceTestAnswer one = co_await ResourceTestServe(resource, "/attachments", Background());
    EXPECT_EQ(one.Status, 200);
    // Subject was never set, yet it appears as an empty string rather than being left out. The
    // size 8 is the length of "<b>x</b>", and the data itself is not part of the listing.
    EXPECT_EQ(one.Body,
              R"([{"id":"id-1","from":"a@sender.example","recipients":["files@example.org"],"subject":"",)"
              R"("filename":"a.html","content_type":"text/html","size":8,"received_at":"2024-03-05T10:00:00Z"}])"
              "\n");
  }
}

BRINMOR_CO_TEST(AttachmentResourceTest, DownloadsAreOctetStreamsAndUnknownIdsAre404) {
  auto store = std::make_shared<Memory>();
  BRINMOR_CO_ASSERT_OK(co_await store->Save(Background(), ResourceTestAttachment("id-1", "page.html", "<script>1</script>")));
  AttachmentResource resource(store);
  auto request = platform::http::NewServerRequest(Background(), "GET", "/attachments/id-1");
  BRINMOR_CO_ASSERT_OK(request);
  platform::http::ResponseRecorder recorder;
  co_await resource.Handler()->ServeHTTP(recorder, *request);
  EXPECT_EQ(recorder.Code(), 200);
  EXPECT_EQ(recorder.Body(), "<script>1</script>");
  // The attachment was saved with the type text/html, so this proves that the stored type does not
  // reach the download's header.
  EXPECT_EQ(recorder.ResultHeader().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(recorder.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(recorder.ResultHeader().Get("Content-Disposition"), "attachment; filename=\"page.html\"");

  // An unknown identifier, one differing only in case and an empty one must all give the same
  // answer; identifiers are thus compared case-sensitively.
  for (const char* path : {"/attachments/id-2", "/attachments/ID-1", "/attachments/"}) {
    SCOPED_TRACE(path);
    const ResourceTestAnswer missing = co_await ResourceTestServe(resource, path, Background());
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(missing.Body, "404 page not found\n");
  }
}

BRINMOR_CO_TEST(AttachmentResourceTest, StoreFailuresAreLoggedAndAnsweredWithAFixedMessage) {
  AttachmentResource resource(std::make_shared<ResourceTestBrokenStore>());
  struct Case {
    const char* Path;
    const char* Message;
    const char* ID;  // the attachment_id logged; empty: none
  };
  const std::vector<Case> cases = {
      {"/attachments", "failed to list attachments", ""},
      {"/attachments/abc", "failed to get attachment", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    // A fresh writer and context for each case keep its records apart, so the count below covers a
    // single request.
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    const ResourceTestAnswer got = co_await ResourceTestServe(resource, c.Path, ctx);
    EXPECT_EQ(got.Status, 500);
    EXPECT_EQ(got.Body, std::string(c.Message) + "\n");
    const auto records = writer->TextRecords();
    // One failure must leave exactly one record: the handler logs once and does not report the
    // same error again on its way out.
    BRINMOR_CO_ASSERT(records.size() == 1u);
    EXPECT_EQ(records[0].at("level"), "error");
    EXPECT_EQ(records[0].at("message"), c.Message);
    EXPECT_EQ(records[0].at("error"), "disk I/O error");
    // A record without the field reads as an empty string, which is what the list case expects
    // because it has no identifier to log.
    EXPECT_EQ(records[0].count("attachment_id") ? records[0].at("attachment_id") : "", c.ID);
  }
}

TEST(AttachmentResourceTest, ContentDispositionEscapesWhatCouldEndTheHeader) {
  // The NUL case passes its length, since construction from a plain literal would stop after "a".
  // Non-ASCII names are escaped byte by byte in UTF-8: "ü" is the bytes c3 bc and so becomes
  // \xc3\xbc.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {R"(a"b\c.pdf)", R"(attachment; filename="a\"b\\c.pdf")"},
      {"x.pdf\r\nSet-Cookie: a=b", R"(attachment; filename="x.pdf\x0d\x0aSet-Cookie: a=b")"},
      {std::string("a\0b", 3), R"(attachment; filename="a\x00b")"},
      {"tab\there", R"(attachment; filename="tab\x09here")"},
      {"Grüße.pdf", R"(attachment; filename="Gr\xc3\xbc\xc3\x9fe.pdf")"},
      {"\x7f", R"(attachment; filename="\x7f")"},
      {"", R"(attachment; filename="")"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ContentDisposition(name), want);
  }
}

// Over a real connection, a hostile file name adds no header and splits no answer.
BRINMOR_CO_TEST(AttachmentResourceTest, AHostileFileNameInjectsNoHeader) {
  auto store = std::make_shared<Memory>();
  BRINMOR_CO_ASSERT_OK(
      co_await store->Save(Background(), ResourceTestAttachment("evil", "x.pdf\r\nSet-Cookie: a=b\r\n\r\n<html>", "DATA")));
  auto server = common::httpserver::NewServer(common::httpserver::Config{});
  server->AddResource("/api", std::make_shared<AttachmentResource>(store));
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  auto raw = co_await common::httpserver::testing::RawExchange(
      running->Addr, "GET /api/attachments/evil HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(raw);
  const size_t end = raw->find("\r\n\r\n");
  BRINMOR_CO_ASSERT(end != std::string::npos);
  // Adding 2 keeps the line break that ends the last header, so the search below, which includes a
  // closing \r\n, matches wherever the header stands.
  const std::string head = raw->substr(0, end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The leading line break matters: the text "Set-Cookie" is still present inside the escaped file
  // name, and only at the start of a line would it be a header.
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"x.pdf\\x0d\\x0aSet-Cookie: a=b"
                      "\\x0d\\x0a\\x0d\\x0a<html>\"\r\n"),
            std::string::npos)
      << head;
  // The rest of the stream must be the data alone; a name that had ended the headers early would
  // put its "<html>" in front of it.
  EXPECT_EQ(raw->substr(end + 4), "DATA");
  co_await common::httpserver::testing::Stop(tasks, *running);
}

BRINMOR_CO_TEST(AttachmentMemoryTest, KeepsSharesAndReplacesByIdentifier) {
  Memory store;
  auto first = ResourceTestAttachment("b", "1.pdf", "one");
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), first));
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), ResourceTestAttachment("a", "2.pdf", "two")));
  auto got = co_await store.Get(Background(), "b");
  BRINMOR_CO_ASSERT_OK(got);
  // Comparing shared pointers compares addresses, so equal contents in another object would fail.
  EXPECT_EQ(*got, first) << "the stored attachment itself, not a copy";
  auto missing = co_await store.Get(Background(), "c");
  BRINMOR_CO_ASSERT_OK(missing);
  // Not found is a success with a null pointer, the convention ServeOne relies on for its 404.
  EXPECT_EQ(*missing, nullptr);
  BRINMOR_CO_ASSERT_OK(co_await store.Save(Background(), ResourceTestAttachment("b", "3.pdf", "three")));
  auto listed = co_await store.List(Background());
  BRINMOR_CO_ASSERT_OK(listed);
  BRINMOR_CO_ASSERT(listed->size() == 2u);
  std::vector<std::string> names;
  for (const Meta& m : *listed) names.push_back(m.ID + ":" + m.Filename);
  // Sorting leaves the store's listing order out of the test; only the contents count, with "b"
  // now holding the replacement.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a:2.pdf", "b:3.pdf"}));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::mail::attachment
