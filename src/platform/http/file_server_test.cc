/*
 * Tests static file serving mostly over real HTTP: a scratch folder tree is opened as a FileRoot,
 * a server is started on it, and what the curl program receives is compared with expected answers.
 * StripPrefix, ServeFileContent and ParseRange are also called directly, with a ResponseRecorder
 * standing in for the connection where an answer is written. A server test comes in two halves:
 * the TEST body builds the tree and opens the root, then runs a coroutine that starts the server
 * in a TaskGroup, sends its requests and stops the server before the group goes out of scope.
 */
#include "platform/http/file_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/strings.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/http/testing/server.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Twenty bytes in which each character tells its own offset ('a' is at 10, 'j' at 19), so the body
// of a range can be read off its bounds: 2-5 is "2345", 17-19 is "hij".
constexpr const char* kDigits = "0123456789abcdefghij";
// 2020-01-01 00:00:00 UTC, the modification time of digits.txt.
constexpr time_t kModified = 1577836800;

// The stream is a temporary, so it is flushed and closed when the statement ends, before a caller
// goes on to set the file's time. An existing file is truncated, which ETagRoundTrip uses to
// replace digits.txt.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Must follow the last write to the file, since writing moves the modification time to the
// present. The nanoseconds are zero because HTTP dates carry whole seconds.
void SetModified(const fs::path& p, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The files under test. Only root() is meant to be reachable through the server; "outside" is its
// sibling and holds the text SECRET, which must not turn up in an answer.
class Tree {
 public:
  Tree() {
    fs::path r = root();
    fs::create_directories(r / "sub");
    // A folder without an index.html, so asking for it gives a listing; its subfolder has a blank
    // in its name, which a link must escape.
    fs::create_directories(r / "list" / "b dir");
    fs::create_directories(top_ / "outside");
    WriteFile(r / "digits.txt", kDigits);
    SetModified(r / "digits.txt", kModified);
    WriteFile(r / "sub" / "index.html", "<h1>index</h1>");
    // The name holds characters that are special in HTML, in a URL, or in both; the next one has a
    // colon, which a browser could take for the end of a URL scheme.
    WriteFile(r / "list" / "x&y<z>.txt", "1");
    WriteFile(r / "list" / "c:d", "2");
    // No extension, so the type has to come from the first bytes. The same holds for "page", whose
    // markup starts after blanks, and for "blob".
    WriteFile(r / "picture", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0'));
    WriteFile(r / "page", "  <!DOCTYPE html><p>hi</p>");
    // The explicit length keeps the zero byte and the one after it; built from the bare literal,
    // the string would end after three bytes.
    WriteFile(r / "blob", std::string("\x01\x02\x03\x00\x05", 5));
    // The name and the bytes disagree on purpose, to show which of them decides the content type.
    WriteFile(r / "fake.json", "<html>");
    WriteFile(r / "empty", "");
    WriteFile(top_ / "outside" / "secret.txt", "SECRET");
    // A relative link target is resolved from the folder that holds the link, so this leads from
    // root up to its parent and into outside. The absolute link reaches the same file without any
    // dot-dot.
    fs::create_symlink("../outside/secret.txt", r / "link_out");
    fs::create_symlink(top_ / "outside" / "secret.txt", r / "abs_link");
    ::mkfifo((r / "fifo").c_str(), 0600);
  }
  fs::path root() const { return top_ / "root"; }

 private:
  // Declared before top_, which is initialised from it; members are initialised in order of
  // declaration.
  brinmor::testing::TempDir tmp_{"file-server"};
  const fs::path top_ = tmp_.Path();
};

using Answer = testing::CurlAnswer;
using testing::Curl;
using testing::HaveCurl;

// One request and what must come back. Options is a piece of curl's command line, quotes included.
// A Body of nullopt is not compared, while "" demands an empty body; of the headers, just the
// listed ones are checked.
struct Case {
  const char* Name;
  const char* Options;
  const char* Path;
  int Status;
  std::optional<std::string> Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Stays above kCases, which copies it: both are initialised at run time, in the order they appear
// here.
const std::string kWhole = kDigits;

// For the 20 bytes of digits.txt the last offset is 19: the suffix -3 starts at 20 - 3 = 17, 18-99
// is cut to 18-19, and 20-30 starts just past the end, hence 416. The pair 0-19,0-19 asks for 40
// bytes and so gets the whole file. With curl, -z sends If-Modified-Since, and a dash before the
// date turns it into If-Unmodified-Since.
const Case kCases[] = {
    {"whole file", "", "/digits.txt", 200, kWhole,
     {{"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Length", "20"},
      {"Accept-Ranges", "bytes"},
      {"Last-Modified", "Wed, 01 Jan 2020 00:00:00 GMT"}}},
    {"one range", "-r 2-5", "/digits.txt", 206, "2345", {{"Content-Range", "bytes 2-5/20"}, {"Content-Length", "4"}}},
    {"suffix range", "-r -3", "/digits.txt", 206, "hij", {{"Content-Range", "bytes 17-19/20"}}},
    {"open range", "-r 15-", "/digits.txt", 206, "fghij", {{"Content-Range", "bytes 15-19/20"}}},
    {"range past the end is cut", "-r 18-99", "/digits.txt", 206, "ij", {{"Content-Range", "bytes 18-19/20"}}},
    {"range wholly past the end", "-r 20-30", "/digits.txt", 416, std::nullopt, {{"Content-Range", "bytes */20"}}},
    {"range of an empty file", "-r 0-1", "/empty", 416, std::nullopt, {{"Content-Range", "bytes */0"}}},
    {"backwards range", "-H 'Range: bytes=5-2'", "/digits.txt", 416, std::nullopt, {}},
    {"another unit is ignored", "-H 'Range: lines=1-2'", "/digits.txt", 200, kWhole, {}},
    {"ranges asking for more than the file", "-r 0-19,0-19", "/digits.txt", 200, kWhole, {}},
    {"not modified since", "-z 'Wed, 01 Jan 2020 00:00:00 GMT'", "/digits.txt", 304, "",
     {{"Last-Modified", "Wed, 01 Jan 2020 00:00:00 GMT"}}},
    {"modified since", "-z 'Tue, 31 Dec 2019 23:59:59 GMT'", "/digits.txt", 200, kWhole, {}},
    {"unmodified since fails", "-z '-Tue, 31 Dec 2019 23:59:59 GMT'", "/digits.txt", 412, std::nullopt, {}},
    {"unmodified since holds", "-H 'If-Unmodified-Since: Wed, 01 Jan 2020 00:00:00 GMT'", "/digits.txt", 200, kWhole, {}},
    {"If-Range with an older date drops the range", "-r 2-5 -H 'If-Range: Tue, 31 Dec 2019 23:59:59 GMT'",
     "/digits.txt", 200, kWhole, {}},
    {"If-Range with the date keeps it", "-r 2-5 -H 'If-Range: Wed, 01 Jan 2020 00:00:00 GMT'", "/digits.txt", 206,
     "2345", {}},
    {"If-None-Match star", "-H 'If-None-Match: *'", "/digits.txt", 304, "", {}},
    {"If-None-Match wins over a date", "-H 'If-None-Match: \"other\"' -H 'If-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT'",
     "/digits.txt", 200, kWhole, {}},
    {"If-Match another tag", "-H 'If-Match: \"other\"'", "/digits.txt", 412, std::nullopt, {}},
    {"HEAD", "-I", "/digits.txt", 200, "", {{"Content-Length", "20"}}},
    {"HEAD of a range", "-I -r 2-5", "/digits.txt", 206, "", {{"Content-Length", "4"}}},
    {"folder index", "", "/sub/", 200, "<h1>index</h1>", {{"Content-Type", "text/html; charset=utf-8"}}},
    {"folder without its slash", "", "/sub?x=1", 301, std::nullopt, {{"Location", "sub/?x=1"}}},
    {"file with a slash", "", "/digits.txt/", 404, std::nullopt, {}},
    {"missing", "", "/nothing", 404, "404 page not found\n", {}},
    {"link out of the root", "", "/link_out", 403, std::nullopt, {}},
    {"absolute link", "", "/abs_link", 403, std::nullopt, {}},
    {"dot-dot", "", "/../outside/secret.txt", 403, std::nullopt, {}},
    {"encoded dot-dot", "", "/%2e%2e/outside/secret.txt", 403, std::nullopt, {}},
    {"encoded slashes and dot-dots", "", "/sub%2f..%2f..%2foutside%2fsecret.txt", 403, std::nullopt, {}},
    {"FIFO", "", "/fifo", 403, std::nullopt, {}},
    {"POST", "-X POST -d x", "/digits.txt", 405, std::nullopt, {{"Allow", "GET, HEAD"}}},
    {"PNG by its bytes", "", "/picture", 200, std::nullopt, {{"Content-Type", "image/png"}}},
    {"HTML by its bytes", "", "/page", 200, std::nullopt, {{"Content-Type", "text/html; charset=utf-8"}}},
    {"binary bytes", "", "/blob", 200, std::nullopt, {{"Content-Type", "application/octet-stream"}}},
    {"the extension wins over the bytes", "", "/fake.json", 200, "<html>", {{"Content-Type", "application/json"}}},
};

// Runs the whole table against one server, so a row must not depend on, or change, what another
// row sees.
asio::awaitable<void> ServeTable(std::shared_ptr<const FileRoot> root) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = testing::StartServer(tasks, FileServer(root));
  // The ordinary ASSERT macros contain a plain return, which a coroutine may not have; hence the
  // CO variants in coroutines.
  BRINMOR_CO_ASSERT_OK(s);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    Answer a = co_await Curl(c.Options, s->Url + c.Path);
    EXPECT_EQ(a.Status, c.Status) << a.Head;
    if (c.Body) {
      EXPECT_EQ(a.Body, *c.Body);
    }
    for (const auto& [name, value] : c.Headers) EXPECT_EQ(a.Header(name), value) << name;
    // Checked for each row, including those whose Body is left open, so a 403 that still carried
    // the outside file's text would fail.
    EXPECT_THAT(a.Body, Not(HasSubstr("SECRET")));
  }
  co_await testing::Stop(*s, &tasks);
}

// The parameter becomes FileRoot::Options::Walk, so that both settings must give the same answers
// to the same table, above all for links and dot-dot paths.
class FileServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(FileServerTest, AnswersFromTable) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  FileRoot::Options options;
  options.Walk = GetParam();
  auto root = FileRoot::Open(tree.root().string(), options);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  brinmor::testing::RunCoroutine(ServeTable(*root), 60 * Second);
}

// The last argument names the instances, so a failure reads "Openat2" or "Walk" instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, FileServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });

// The tag's value is not fixed by the test: it is learned from a first answer and sent back in
// various forms. The order matters, as the matching cases need the file unchanged and the last two
// need it replaced.
asio::awaitable<void> ETagRoundTrip(std::shared_ptr<const FileRoot> root, fs::path file) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = testing::StartServer(tasks, FileServer(root));
  BRINMOR_CO_ASSERT_OK(s);
  const std::string url = s->Url + "/digits.txt";
  Answer first = co_await Curl("", url);
  const std::string etag = first.Header("ETag");
  // The length check rules out a tag that is just the two quotes, or a single quote that both
  // other checks would accept. A leading quote also means the tag is not a weak one.
  EXPECT_TRUE(etag.starts_with("\"") && etag.ends_with("\"") && etag.size() > 2) << etag;

  // The right tag comes second in the list, so comparing just the first entry would give 200 here.
  Answer same = co_await Curl("-H 'If-None-Match: \"x\", " + etag + "'", url);
  EXPECT_EQ(same.Status, 304);
  EXPECT_EQ(same.Header("ETag"), etag);
  Answer weak = co_await Curl("-H 'If-None-Match: W/" + etag + "'", url);
  EXPECT_EQ(weak.Status, 304) << "a weak tag matches for If-None-Match";
  Answer range = co_await Curl("-r 0-2 -H 'If-Range: " + etag + "'", url);
  EXPECT_EQ(range.Status, 206);
  EXPECT_EQ(range.Body, "012");
  // A failed If-Range is no error: the range is dropped and the whole file is sent. Weak tags do
  // not promise identical bytes, which joining a part to an earlier download needs.
  Answer weak_range = co_await Curl("-r 0-2 -H 'If-Range: W/" + etag + "'", url);
  EXPECT_EQ(weak_range.Status, 200) << "If-Range compares strongly";
  Answer match = co_await Curl("-H 'If-Match: " + etag + "'", url);
  EXPECT_EQ(match.Status, 200);

  // A new version of the file has a new tag: the old one neither matches nor keeps a range.
  WriteFile(file, "changed content");
  // Now both the size (15 bytes instead of 20) and the modification time differ from those behind
  // the old tag.
  SetModified(file, kModified + 60);
  Answer changed = co_await Curl("-H 'If-None-Match: " + etag + "'", url);
  EXPECT_EQ(changed.Status, 200);
  EXPECT_EQ(changed.Body, "changed content");
  EXPECT_NE(changed.Header("ETag"), etag);
  // A 206 here would let a client join bytes of the new file to a part of the old one.
  Answer stale_range = co_await Curl("-r 0-2 -H 'If-Range: " + etag + "'", url);
  EXPECT_EQ(stale_range.Status, 200);
  EXPECT_EQ(stale_range.Body, "changed content");
  co_await testing::Stop(*s, &tasks);
}

TEST(FileServerETagTest, TagsFollowTheFile) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  auto root = FileRoot::Open(tree.root().string());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // The path goes along with the root because the coroutine rewrites the file while the server is
  // running.
  brinmor::testing::RunCoroutine(ETagRoundTrip(*root, tree.root() / "digits.txt"), 60 * Second);
}

asio::awaitable<void> MultipleRanges(std::shared_ptr<const FileRoot> root) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = testing::StartServer(tasks, FileServer(root));
  BRINMOR_CO_ASSERT_OK(s);
  // The suffix -2 becomes 18-19. The three ranges ask for 6 of 20 bytes, so the rule that serves
  // excessive requests as the whole file does not apply.
  Answer a = co_await Curl("-r 0-1,5-6,-2", s->Url + "/digits.txt");
  EXPECT_EQ(a.Status, 206);
  const std::string type = a.Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Has to hold before the next line, as substr throws when its start lies past the end of the
  // string.
  BRINMOR_CO_ASSERT(type.starts_with(prefix));
  const std::string b = type.substr(prefix.size());
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\nContent-Range: bytes ";
  // The boundary is the server's choice, so the expected body is built around the one it
  // announced. The line break before a later boundary belongs to the boundary, not to the part's
  // data, and the last boundary ends in two more dashes.
  const std::string want = "--" + b + "\r\n" + part + "0-1/20\r\n\r\n01" + "\r\n--" + b + "\r\n" + part +
                           "5-6/20\r\n\r\n56" + "\r\n--" + b + "\r\n" + part + "18-19/20\r\n\r\nij" + "\r\n--" + b +
                           "--\r\n";
  EXPECT_EQ(a.Body, want);
  // The length counts boundaries and part headers too, not just the 6 bytes of file data.
  EXPECT_EQ(a.Header("Content-Length"), std::to_string(want.size()));
  co_await testing::Stop(*s, &tasks);
}

TEST(FileServerRangeTest, SeveralRangesAreOneMultipartAnswer) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  auto root = FileRoot::Open(tree.root().string());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  brinmor::testing::RunCoroutine(MultipleRanges(*root), 60 * Second);
}

// The handler sits behind StripPrefix, so the listing's links must work under a path that
// FileServer itself does not see.
asio::awaitable<void> Listing(std::shared_ptr<const FileRoot> root) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = testing::StartServer(tasks, StripPrefix("/files", FileServer(root)));
  BRINMOR_CO_ASSERT_OK(s);
  Answer a = co_await Curl("", s->Url + "/files/list/");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(a.Body, HasSubstr("<a href=\"./b%20dir/\">b dir/</a>"));
  // Without the leading "./" the link would be read as a URL with the scheme "c".
  EXPECT_THAT(a.Body, HasSubstr("<a href=\"./c:d\">c:d</a>"));
  // The link is escaped twice: the angle brackets are percent-encoded for the URL, while the
  // ampersand, legal in a path, is escaped for HTML. The visible text needs the HTML escapes
  // alone.
  EXPECT_THAT(a.Body, HasSubstr("<a href=\"./x&amp;y%3Cz%3E.txt\">x&amp;y&lt;z&gt;.txt</a>"));
  EXPECT_THAT(a.Body, Not(HasSubstr("<z>")));
  // Sorted by name.
  EXPECT_LT(a.Body.find("b dir/"), a.Body.find("c:d"));
  EXPECT_LT(a.Body.find("c:d"), a.Body.find("x&amp;y"));
  // The listing's links lead to the files.
  Answer linked = co_await Curl("", s->Url + "/files/list/x&y%3Cz%3E.txt");
  // The request used the link as a browser would, with &amp; turned back into & and the rest
  // resolved against /files/list/.
  EXPECT_EQ(linked.Status, 200);
  EXPECT_EQ(linked.Body, "1");
  Answer outside = co_await Curl("", s->Url + "/other/digits.txt");
  EXPECT_EQ(outside.Status, 404);
  co_await testing::Stop(*s, &tasks);
}

TEST(FileServerListingTest, EscapesNamesAndLinksThem) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  auto root = FileRoot::Open(tree.root().string());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  brinmor::testing::RunCoroutine(Listing(*root), 60 * Second);
}

// Writes both forms of the path the handler was given; the bar stays even when RawPath is empty,
// so "/a.txt|" means there was no separate raw form.
asio::awaitable<void> EchoPaths(ResponseWriter& w, Request& r) {
  std::string seen = r.URL.Path + "|" + r.URL.RawPath;
  (void)co_await w.Write(net::AsBytes(seen));
}

struct StripRow {
  const char* Name;
  std::string prefix, target;
  int Code;
  std::string Seen;  // the path and raw path the next handler saw
};

// Path and RawPath have to lose the same prefix. A prefix that ends in a slash takes that slash
// along, leaving "../x" without a leading one. In the last row "/a%2fb/x" decodes to "/a/b/x",
// which does start with "/a/b", yet it is answered 404: an escaped slash does not separate path
// segments.
const StripRow kStripRows[] = {
    {"plain", "/files", "/files/a.txt", 200, "/a.txt|"},
    {"outside", "/files", "/other/a.txt", 404, ""},
    {"escaped dots keep their form", "/files", "/files/%2e%2e/x", 200, "/../x|/%2e%2e/x"},
    {"a prefix with a slash at its end", "/files/", "/files/%2e%2e/x", 200, "../x|%2e%2e/x"},
    {"the root", "", "/%2e%2e/x", 200, "/../x|/%2e%2e/x"},
    // A prefix that must be escaped has more than one escaped form.
    {"a prefix escaped in lower case", "/my files/d\xc3\xa9p", "/my%20files/d%c3%a9p/a%2fb", 200, "/a/b|/a%2fb"},
    {"a prefix escaped in part", "/my files/d\xc3\xa9p", "/my%20files/d\xc3\xa9p/a%2fb", 200, "/a/b|/a%2fb"},
    {"an escaped slash is not the prefix's", "/a/b", "/a%2fb/x", 404, ""},
};

BRINMOR_CO_TEST_LIMIT(StripPrefixTest, TheRawPathLosesThePrefixHoweverItIsEscaped, 10 * Second) {
  for (const StripRow& row : kStripRows) {
    SCOPED_TRACE(row.Name);
    HandlerPtr h = StripPrefix(row.prefix, MakeHandler(&EchoPaths));
    auto r = NewServerRequest(Background(), "GET", row.target);
    BRINMOR_CO_ASSERT_OK(r);
    ResponseRecorder w;
    co_await h->ServeHTTP(w, *r);
    EXPECT_EQ(w.Code(), row.Code) << w.Body();
    // Seen is compared just when the request was passed on; a 404 has its own body.
    if (row.Code == 200) {
      EXPECT_EQ(w.Body(), row.Seen);
    }
  }
}

// A download that outlasts the server's write limit is not cut: the limit applies to each write.
asio::awaitable<void> SlowDownload(std::shared_ptr<const FileRoot> root, int64_t size) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  ServerConfig config;
  config.Handler = FileServer(root);
  // Half of the roughly 4 s the download takes, so a limit on the answer as a whole would cut it.
  config.WriteTimeout = 2 * Second;
  auto s = testing::StartServer(tasks, config);
  BRINMOR_CO_ASSERT_OK(s);
  // The data is thrown away and curl prints only the status and the number of bytes received, so a
  // cut download shows as a smaller number. The timeout command ends a transfer that hangs.
  std::string command = "timeout 30 curl -s -o /dev/null -w '%{http_code} %{size_download}' --limit-rate 16M '" +
                        s->Url + "/big'";
  std::string out = co_await brinmor::testing::RunCommandOffLoop(command, 40 * Second);
  EXPECT_EQ(out, "200 " + std::to_string(size));
  co_await testing::Stop(*s, &tasks);
}

TEST(FileServerStreamTest, ALongDownloadOutlastsTheWriteLimit) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  // Far more than the loopback socket buffers hold, so that at 16 MB/s it takes about 4 s, twice
  // the write limit. The limit per write must stay well above the pauses of curl's rate limit (it
  // reads a burst, then sleeps until its average is back at the rate).
  const int64_t size = 64 << 20;
  {
    // The inner block closes the stream, so buffered data is on file before the server can open
    // it.
    std::ofstream out(tree.root() / "big", std::ios::binary);
    std::string block(1 << 20, 'x');
    // 64 << 20 bytes shifted right by 20 gives 64 rounds of 1 MiB each.
    for (int64_t i = 0; i < size >> 20; ++i) out << block;
  }
  auto root = FileRoot::Open(tree.root().string());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  brinmor::testing::RunCoroutine(SlowDownload(*root, size), 60 * Second);
}

// An open file served as FileServer serves one; what is not a regular file is refused before
// anything is written.
BRINMOR_CO_TEST(ServeFileContentTest, AnOpenFileWithRangesAndValidators) {
  Tree tree;
  struct Row {
    const char* name;
    std::string range;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"whole", "", 200, kDigits},
      {"a range", "bytes=2-4", 206, "234"},
      {"past the end", "bytes=40-", 416, "416 requested range not satisfiable\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Opened anew for each row, since ServeFileContent takes over the descriptor.
    OwnedFd fd(::open((tree.root() / "digits.txt").c_str(), O_RDONLY | O_CLOEXEC));
    // The path names nothing in the tree: the content comes from the descriptor alone.
    Result<Request> req = NewServerRequest(Background(), "GET", "/anything");
    BRINMOR_CO_ASSERT(req.has_value());
    if (!r.range.empty()) req->Header.Set("Range", r.range);
    ResponseRecorder rec;
    Status served = co_await ServeFileContent(rec, *req, "digits.txt", std::move(fd));
    // Holds for the 416 row too: an unsatisfiable range is a complete answer, not a failure of the
    // call.
    EXPECT_TRUE(served.has_value());
    EXPECT_EQ(rec.Code(), r.status);
    EXPECT_EQ(rec.Body(), r.body);
    EXPECT_EQ(rec.ResultHeader().Get("Last-Modified"), "Wed, 01 Jan 2020 00:00:00 GMT");
  }
  OwnedFd folder(::open(tree.root().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  Result<Request> req = NewServerRequest(Background(), "GET", "/");
  BRINMOR_CO_ASSERT(req.has_value());
  ResponseRecorder rec;
  Status refused = co_await ServeFileContent(rec, *req, "root", std::move(folder));
  EXPECT_FALSE(refused.has_value());
  // With no header sent, the caller is still free to answer the request in its own way.
  EXPECT_FALSE(rec.WroteHeader());
  EXPECT_EQ(rec.Body(), "");
}

TEST(ParseRangeTest, Table) {
  using internal::ByteRange;
  struct Row {
    const char* Name;
    const char* Header;
    int64_t Size;
    // Pairs of start and length, not first and last offset: "0-4" is {0, 5}. When Error is set,
    // Want is not looked at.
    std::vector<ByteRange> Want;
    const Sentinel* Error;
  };
  // With a size of 10, the suffix -50 is cut to the whole file as {0, 10}, and 50-60 is dropped
  // while 2-3 survives as {2, 2}. The huge end does not fit in 64 bits and makes the set invalid
  // instead of being clipped. The last row asks for 20 bytes of 10, which yields an empty list,
  // not an error.
  const Row rows[] = {
      {"one", "bytes=0-4", 10, {{0, 5}}, nullptr},
      {"unit in capitals and blanks", "Bytes = 1-2 , 4-5", 10, {{1, 2}, {4, 2}}, nullptr},
      {"suffix longer than the file", "bytes=-50", 10, {{0, 10}}, nullptr},
      {"unsatisfiable ones are dropped", "bytes=50-60,2-3", 10, {{2, 2}}, nullptr},
      {"all unsatisfiable", "bytes=10-", 10, {}, &internal::ErrRangeNotSatisfiable},
      {"zero suffix", "bytes=-0", 10, {}, &internal::ErrRangeNotSatisfiable},
      {"no dash", "bytes=5", 10, {}, &internal::ErrRangeNotSatisfiable},
      {"letters", "bytes=a-b", 10, {}, &internal::ErrRangeNotSatisfiable},
      {"empty set", "bytes=", 10, {}, &internal::ErrRangeNotSatisfiable},
      {"negative start", "bytes=--1", 10, {}, &internal::ErrRangeNotSatisfiable},
      {"huge number", "bytes=0-99999999999999999999", 10, {}, &internal::ErrRangeNotSatisfiable},
      {"other unit", "items=0-1", 10, {}, &internal::ErrRangeUnit},
      {"overlap beyond the size: whole file", "bytes=0-9,0-9", 10, {}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    auto got = internal::ParseRange(r.Header, r.Size);
    if (r.Error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*r.Error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, r.Want);
  }
  // More ranges than a client needs are served as the whole file.
  std::string many = "bytes=0-0";
  // Adds 100-100 up to 6400-6400, making 65 ranges of one byte. They all lie within the 100000
  // bytes and together ask for just 65, so the limit of 64 ranges alone explains the empty list.
  for (int i = 1; i < 65; ++i) many += "," + std::to_string(i * 100) + "-" + std::to_string(i * 100);
  auto got = internal::ParseRange(many, 100000);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace brinmor::platform::http
