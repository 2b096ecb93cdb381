/*
 * Checks the share command from its text helpers up to whole runs of Exec that end before a URL
 * exists. The input tests use real files in a temporary directory and read warnings back from a
 * captured log. The server tests make a config with granted domains and a ShareTarget, let a
 * builder turn them into a server, and hand requests straight to its routes with a recorder in
 * place of a connection. The target brings the offered URLs, the exhausted signal and the access
 * log back to the test. Counters and logs live on between requests, so their order within a test
 * matters.
 */
#include "main/share_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/types/http_server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/http/serve_mux.h"
#include "platform/log/testing/capture_writer.h"
#include "servers/file/server.h"
#include "tunnel/model/metadata.h"

namespace brinmor::main::share {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace phttp = platform::http;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- small text helpers

TEST(ShareFormatBytes, UnitsAndBoundaries) {
  struct Row {
    int64_t n;
    const char* want;
  };
  // The unit is chosen from the exact byte count and the number is rounded afterwards. 1048575 is
  // one byte short of a megabyte, so it stays in KB, and 1023.999 rounds to "1024.0 KB". 2411724 /
  // 1048576 is just under 2.3 and rounds up to it.
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {2411724, "2.3 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{5} << 30, "5.0 GB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(FormatBytes(r.n), r.want);
  }
}

TEST(ShareSplitNonEmpty, DropsEmptySegmentsAndKeepsOrder) {
  struct Row {
    const char* in;
    std::vector<std::string> want;
  };
  // "b,a" is there to show that the order is kept rather than sorted. ",a,,b," has empty segments
  // at the start, in the middle and at the end, and still gives just a and b.
  const Row rows[] = {
      {"", {}},
      {",", {}},
      {"a", {"a"}},
      {"b,a", {"b", "a"}},
      {",a,,b,", {"a", "b"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(SplitNonEmpty(r.in), r.want);
  }
}

TEST(ShareExternalURLs, HTTPSForEachDomainWithTheEscapedPath) {
  EXPECT_EQ(BuildExternalURLs({"a.example", "", "b.example"}, "/0123456789abcdef"),
            (std::vector<std::string>{"https://a.example/0123456789abcdef", "https://b.example/0123456789abcdef"}));
  // An unescaped # would start the URL's fragment, which a browser does not send, so the request
  // would ask for "/my file". The leading slash must stay as it is.
  EXPECT_EQ(BuildExternalURLs({"a.example"}, "/my file#1.txt"),
            (std::vector<std::string>{"https://a.example/my%20file%231.txt"}));
  EXPECT_TRUE(BuildExternalURLs({"", ""}, "/x").empty());
}

// ---- QR rendering

QRMatrix ShareMatrix(const std::vector<std::string>& rows) {
  QRMatrix m;
  m.Rows = static_cast<int>(rows.size());
  // The width is taken from the first row alone, so the rows given must be equally long. Otherwise
  // the cells of later rows would shift, because Dark is one flat list read by row and column.
  m.Columns = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  for (const std::string& row : rows)
    for (char c : row) m.Dark.push_back(c == '#');
  return m;
}

TEST(ShareQRCode, HalfBlocksWithAQuietZoneOfTwoModules) {
  struct Row {
    const char* name;
    std::vector<std::string> matrix;
    std::string want;
  };
  // Lines pair the module rows (-2,-1), (0,1), (2,3) and so on. In "three rows of two", the line
  // for rows 0 and 1 has column 0 dark in both, a full block, and column 1 dark only below, a
  // lower half block. Row 2 has no partner, so the row under it counts as unset and its dark
  // module becomes an upper half block. Each line is 2 + 2 + 2 = 6 characters wide.
  const Row rows[] = {
      {"no rows", {}, ""},
      {"three rows of two",
       {"#.", "##", ".#"},
       "      \n"
       "  \u2588\u2584  \n"
       "   \u2580  \n"
       "      \n"},
      {"two rows: the last line is all quiet zone",
       {"#", "."},
       "     \n"
       "  \u2580  \n"
       "     \n"},
      {"one lower module", {".", "#"}, "     \n  \u2584  \n     \n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ostringstream out;
    TermWriter writer(out);
    ASSERT_TRUE(writer.Write(ShareMatrix(r.matrix)));
    EXPECT_EQ(out.str(), r.want);
  }
}

// The number of UTF-8 characters in a text.
size_t ShareCharacters(const std::string& s) {
  // In UTF-8 a continuation byte has the form 10xxxxxx, so counting the bytes of another form
  // counts characters. A half block takes three bytes but must count as one column, which size()
  // would get wrong. The mask also makes the test independent of whether char is signed.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(ShareQRCode, AnEncodedURLIsASquareFramedByBlankLines) {
  std::ostringstream out;
  ASSERT_TRUE(PrintQRCode("https://share.example.com/0123456789abcdef", out));
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stops here when the output is too short, because lines[0] and lines[1] are read below without
  // a further check.
  ASSERT_GE(lines.size(), 12u);
  const size_t width = ShareCharacters(lines[0]);
  // Version 1 is 21 modules wide; the frame adds 2 on each side; two rows a line.
  EXPECT_GE(width, 25u);
  // With its frame the code is as many modules high as it is wide, and a line holds two rows. QR
  // widths are odd and the frame adds 4, so the last row has no partner and the division rounds
  // up: 25 modules give 13 lines.
  EXPECT_EQ(lines.size(), (width + 1) / 2);
  // The framed top is exactly one line, since the two unset rows above the code share it. That is
  // why the finder pattern starts in lines[1] and its first two rows fall into the same line.
  EXPECT_EQ(lines.front(), std::string(width, ' '));
  for (const std::string& line : lines) {
    EXPECT_EQ(ShareCharacters(line), width);
    EXPECT_TRUE(line.starts_with("  ")) << line;
    EXPECT_TRUE(line.ends_with("  ")) << line;
  }
  // The first two rows of the top-left finder pattern: seven dark modules over a dark one, five
  // light ones and a dark one.
  EXPECT_TRUE(lines[1].starts_with("  \u2588\u2580\u2580\u2580\u2580\u2580\u2588 ")) << lines[1];
}

// ---- share information

TEST(ShareInfo, PrintsTheBlockInOrder) {
  const std::string digest(64, 'a');
  struct Row {
    const char* name;
    std::string urls;
    int64_t limit;
    std::string digest;
    int64_t size;
    bool qr;
    std::string want;
  };
  // Each optional part goes away with its value: size 0 drops the parentheses, an empty digest the
  // SHA-256 line, and limit 0 the Limit line. The last case asks for a QR code with nothing to
  // encode, and neither output may carry a trace of it.
  const Row rows[] = {
      {"a file with its digest and two URLs",
       "https://a.example/aaaa,https://b.example/aaaa", 0, digest, 2411724, false,
       "Sharing: ./big.iso (2.3 MB)\n"
       "SHA-256: " + digest + "\n"
       "URL:     https://a.example/aaaa\n"
       "URL:     https://b.example/aaaa\n"
       "\nPress Ctrl+C to stop sharing.\n"},
      {"an empty file without digest, a limit", "https://a.example/big.iso", 2, "", 0, false,
       "Sharing: ./big.iso\n"
       "URL:     https://a.example/big.iso\n"
       "Limit:   2 download(s)\n"
       "\nPress Ctrl+C to stop sharing.\n"},
      {"no URL: no QR code either", "", 0, "", 10, true,
       "Sharing: ./big.iso (10 B)\n"
       "\nPress Ctrl+C to stop sharing.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ostringstream out, err;
    PrintShareInfo(out, err, "./big.iso", r.urls, r.limit, r.digest, r.size, r.qr);
    EXPECT_EQ(out.str(), r.want);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ShareInfo, TheQRCodeIsOfTheFirstURLAfterAnEmptyLine) {
  std::ostringstream out, err, first;
  PrintShareInfo(out, err, "f", "https://a.example/x,https://b.example/x", 0, "", 0, true);
  // The expected picture comes from PrintQRCode itself, so this test fixes which URL is encoded
  // and where the code stands, not what it looks like. The rendering has its own tests above.
  ASSERT_TRUE(PrintQRCode("https://a.example/x", first));
  EXPECT_EQ(out.str(), "Sharing: f\nURL:     https://a.example/x\nURL:     https://b.example/x\n\n" + first.str() +
                           "\nPress Ctrl+C to stop sharing.\n");
  EXPECT_EQ(err.str(), "");
}

// ---- the input

class ShareInputTest : public ::testing::Test {
 protected:
  // The logger writes into logs_, which the fixture keeps, so a test can read what the code under
  // test logged through its context.
  Context LoggedContext() { return platform::log::WithLogger(Background(), platform::log::Logger(logs_)); }

  brinmor::testing::TempDir dir_{"share-input"};
  std::shared_ptr<platform::log::testing::CaptureWriter> logs_ = std::make_shared<platform::log::testing::CaptureWriter>();
};

TEST_F(ShareInputTest, FilesGetTheirDigestAndSize) {
  // SHA-256 of "hello\n" and of nothing.
  const std::string hello = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Row {
    const char* name;
    std::string content;
    bool sha_path;
    std::string digest;
    int64_t size;
  };
  const Row rows[] = {
      {"with the digest", "hello\n", true, hello, 6},
      {"an empty file", "", true, empty, 0},
      {"without the digest", "hello\n", false, "", 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Config cfg;
    cfg.Path = dir_.Write("f.txt", r.content);
    cfg.UseSHAPath = r.sha_path;
    // A limit other than 0, so that clearing it by mistake for a file would be noticed at the end
    // of the loop.
    cfg.Count = 3;
    Result<ShareInput> in = ResolveShareInput(LoggedContext(), cfg);
    // gtest evaluates the streamed message only when the assertion fails, so error() is not called
    // on a result that holds a value.
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    EXPECT_FALSE(in->IsDirectory);
    EXPECT_EQ(in->Digest, r.digest);
    // Holds for the case without a digest too: substr(0, 16) of an empty string is empty, not an
    // error.
    EXPECT_EQ(in->Prefix, r.digest.substr(0, 16));
    EXPECT_EQ(in->Size, r.size);
    EXPECT_EQ(cfg.Count, 3) << "a file keeps its limit";
  }
  // More than one read: every byte of the file counts.
  Result<std::string> big = ComputeFileSHA256(dir_.Write("big", std::string(200000, 'x')));
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(*big, "91e3faafd322bcdf160f3f0ce886acb092b9b9e2a1e8526b40f21a8898a8700b");
}

TEST_F(ShareInputTest, BadPathsFailBeforeAnythingStarts) {
  struct Row {
    const char* name;
    std::string path;
    std::string want;  // the start of the message
  };
  const Row rows[] = {
      {"no path", "", "path is required"},
      {"a missing file", dir_.File("nope"), "cannot access path \"" + dir_.File("nope") + "\": "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Config cfg;
    cfg.Path = r.path;
    Result<ShareInput> in = ResolveShareInput(LoggedContext(), cfg);
    ASSERT_FALSE(in.has_value());
    EXPECT_THAT(in.error().Message(), StartsWith(r.want));
  }
  // What cannot be read has no digest: a folder opens, but does not read.
  Result<ShareInput> unread = ComputeFileMetadata(dir_.Path().string(), true);
  ASSERT_FALSE(unread.has_value());
  // The word "read" after the prefix shows which step failed: opening the folder worked and the
  // first read did not. Asking for the digest is what makes the function read at all.
  EXPECT_THAT(unread.error().Message(), StartsWith("computing file SHA-256: read "));
}

TEST_F(ShareInputTest, AFolderHasNoLimitAndSaysSo) {
  struct Row {
    int64_t count;
    size_t warnings;
  };
  // A folder with a limit of 2 must warn once and lose the limit. With 0 there is nothing to
  // ignore, so a warning would only be noise.
  for (const Row& r : {Row{2, 1}, Row{0, 0}}) {
    SCOPED_TRACE(r.count);
    // Both rows log to the same writer. Without this the second row would still find the first
    // one's warning and count 1 instead of 0.
    logs_->Clear();
    Config cfg;
    cfg.Path = dir_.Path().string();
    cfg.Count = r.count;
    Result<ShareInput> in = ResolveShareInput(LoggedContext(), cfg);
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    EXPECT_TRUE(in->IsDirectory);
    EXPECT_EQ(in->Digest, "");
    EXPECT_EQ(in->Size, 0);
    EXPECT_EQ(cfg.Count, 0);
    auto warned = logs_->WithMessage("--count is only supported for single files; ignoring for directory share");
    // Must be fatal, since warned[0] is read next and the list may be empty.
    ASSERT_EQ(warned.size(), r.warnings);
    if (r.warnings > 0) {
      EXPECT_EQ(warned[0]["level"], "warn");
    }
  }
}

// ---- the access log

// 200 with "hello" on most paths, a plain 404 on /missing.
asio::awaitable<void> ShareTestAnswer(phttp::ResponseWriter& w, phttp::Request& r) {
  if (r.URL.Path == "/missing") {
    // The body sent is "missing" and a line feed, which makes the 8 bytes the access log test
    // expects.
    co_await phttp::WriteError(w, "missing", 404);
    co_return;
  }
  (void)co_await w.WriteString("hello");
}

// Holds the recorder's results by value, so that they stay usable after ShareServe has returned
// and its recorder is gone.
struct ShareExchange {
  int Status = 0;
  phttp::Header Header;
  std::string Body;
};

// A request as the server hands it on, from 192.0.2.1:5555 unless remote says otherwise. (Made
// apart from the co_await that serves it: g++ 12 mishandles temporaries inside one.)
phttp::Request ShareRequest(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            const std::string& remote = "192.0.2.1:5555") {
  Result<phttp::Request> req = phttp::NewServerRequest(Background(), method, target);
  EXPECT_TRUE(req.has_value());
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded above
  // and an empty request is handed back.
  if (!req) return phttp::Request();
  for (const auto& [name, value] : headers) req->Header.Set(name, value);
  // No connection stands behind the request, so the address a listener would fill in is set by
  // hand. The access log falls back to it when no forwarding header is given.
  req->RemoteAddr = remote;
  return std::move(*req);
}

// The request comes by pointer and is not copied, so the caller must keep it alive until the
// co_await is done. The handler is taken by value and lives in the coroutine's frame.
asio::awaitable<ShareExchange> ShareServe(phttp::HandlerPtr handler, phttp::Request* req) {
  phttp::ResponseRecorder rec;
  co_await handler->ServeHTTP(rec, *req);
  co_return ShareExchange{rec.Code(), rec.ResultHeader(), rec.Body()};
}

// getline drops the line feeds, and a text ending in one gives no extra empty entry. The size of
// the result is therefore the number of log lines written, and an empty log gives 0.
std::vector<std::string> ShareLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The time stamp and the duration vary; the rest of a line is exact.
const char* const kShareStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";
// Accepts "0s", whole milliseconds without a leading zero such as "12ms", and seconds with or
// without a fraction such as "1.5s". The two spaces before the duration belong to the line's
// format.
const char* const kShareTook = R"(  (0s|[1-9]\d*ms|\d+(\.\d+)?s)$)";

void ExpectLogLine(const std::string& line, const std::string& middle) {
  std::string escaped;
  for (char c : middle) {
    if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  EXPECT_TRUE(std::regex_match(line, std::regex(kShareStamp + escaped + kShareTook))) << line;
}

BRINMOR_CO_TEST(ShareAccessLog, OneLinePerGetCountingGetsOnly) {
  std::ostringstream out;
  phttp::HandlerPtr handler = NewAccessLogHandler(phttp::MakeHandler(&ShareTestAnswer), &out);
  phttp::Request req1 = ShareRequest("GET", "/a");
  co_await ShareServe(handler, &req1);
  phttp::Request req2 = ShareRequest("HEAD", "/a");
  co_await ShareServe(handler, &req2);
  phttp::Request req3 = ShareRequest("POST", "/a");
  co_await ShareServe(handler, &req3);
  phttp::Request missing_req = ShareRequest(
      "GET", "/missing", {{"User-Agent", "say \"hi\""}, {"Referer", "https://r.example/"}}, "[2001:db8::1]:443");
  ShareExchange missing = co_await ShareServe(handler, &missing_req);
  EXPECT_EQ(missing.Status, 404) << "the answer passes through";
  std::vector<std::string> lines = ShareLines(out.str());
  EXPECT_EQ(lines.size(), 2u) << out.str();
  // An ASSERT of gtest contains a plain return, which a coroutine may not have, hence the
  // project's own macro. The check has to end the test, because the lines are indexed next.
  BRINMOR_CO_ASSERT(lines.size() == 2u);
  ExpectLogLine(lines[0], R"(#1   192.0.2.1  200  5 B  ua="-"  ref="-")");
  // This is the fourth request but bears number 2, since HEAD and POST neither write a line nor
  // use up a number. The IPv6 client loses its brackets and port, and the quotes within the user
  // agent are escaped so that the field's end stays clear.
  ExpectLogLine(lines[1], R"(#2   2001:db8::1  404  8 B  ua="say \"hi\""  ref="https://r.example/")");
}

BRINMOR_CO_TEST(ShareAccessLog, AForgedAddressCannotAddALine) {
  std::ostringstream out;
  phttp::HandlerPtr handler = NewAccessLogHandler(phttp::MakeHandler(&ShareTestAnswer), &out);
  // The value holds a line feed followed by text shaped like a complete log entry. Written out raw
  // it would show up as a second, invented download.
  const std::string forged = "1.2.3.4\n[2030-01-01 00:00:00] #99  6.6.6.6  200  1 B  ua=\"-\"  ref=\"-\"  0s";
  phttp::Request req5 = ShareRequest("GET", "/a", {{"X-Real-IP", forged}});
  co_await ShareServe(handler, &req5);
  phttp::Request req6 = ShareRequest("GET", "/a", {{"X-Forwarded-For", "a b\r, 10.0.0.1"}});
  co_await ShareServe(handler, &req6);
  std::vector<std::string> lines = ShareLines(out.str());
  EXPECT_EQ(lines.size(), 2u) << out.str();
  BRINMOR_CO_ASSERT(lines.size() == 2u);
  // The address is written in quotes with its line feed as the two characters \n, so the entry
  // remains one line. A plain address, as in the line's other tests, stands without quotes.
  ExpectLogLine(lines[0], R"(#1   "1.2.3.4\n[2030-01-01 00:00:00] #99  6.6.6.6  200  1 B  ua=\"-\"  ref=\"-\"  0s"  200  5 B  ua="-"  ref="-")");
  // The entry before the comma is "a b" and a carriage return. Trimming removes the carriage
  // return, and the rest, which still has a space inside, is written in quotes.
  ExpectLogLine(lines[1], R"(#2   "a b"  200  5 B  ua="-"  ref="-")");
}

TEST(ShareClientIP, ForwardingHeadersThenTheRemoteHost) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string want;
  };
  // The first case sets both headers and a remote address, so it fixes the order of preference.
  // The remote forms differ in how the port is cut: an IPv6 host also loses its brackets, and an
  // address without a port must come back whole instead of empty.
  const Row rows[] = {
      {"X-Real-IP first", {{"X-Real-IP", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.2"}}, "192.0.2.1:1", "203.0.113.7"},
      {"the first forwarded entry, trimmed", {{"X-Forwarded-For", " 198.51.100.2 , 10.0.0.1"}}, "192.0.2.1:1", "198.51.100.2"},
      {"an empty X-Real-IP does not count", {{"X-Real-IP", ""}, {"X-Forwarded-For", "198.51.100.3"}}, "192.0.2.1:1",
       "198.51.100.3"},
      {"the remote host", {}, "192.0.2.1:5555", "192.0.2.1"},
      {"an IPv6 remote host", {}, "[2001:db8::1]:443", "2001:db8::1"},
      {"a remote address without port", {}, "192.0.2.9", "192.0.2.9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<phttp::Request> req = phttp::NewServerRequest(Background(), "GET", "/");
    ASSERT_TRUE(req.has_value());
    for (const auto& [name, value] : r.headers) req->Header.Set(name, value);
    req->RemoteAddr = r.remote;
    EXPECT_EQ(ClientIP(*req), r.want);
  }
}

// ---- the servers

class ShareServerTest : public ::testing::Test {
 protected:
  // A tunnel granted these domains.
  static agent::types::ReverseConfig Granted(std::vector<std::string> domains) {
    // The granted domains reach the builders through the metadata, as part of the config.
    // Supplying them here lets a server be built without a tunnel being opened.
    agent::types::ReverseConfig config;
    config.TunnelName = "share";
    config.TunnelType = std::string(kServerTypeName);
    tunnel::model::TunnelMetadata md;
    md.EndpointDomains = std::move(domains);
    return agent::types::NewReverseConfigWithMetadata(config, md);
  }

  // Gives every target its own event and URL slot, so an offer or a used-up limit in one does not
  // show in another. The access log is shared: it points to the fixture's log_, so targets of the
  // same test add to one text. IsDirectory stays false until a test sets it.
  std::shared_ptr<ShareTarget> Target(std::string path, std::string prefix, int64_t count = 0) {
    auto t = std::make_shared<ShareTarget>();
    t->Path = std::move(path);
    t->Prefix = std::move(prefix);
    t->Count = count;
    t->Exhausted = std::make_shared<Event>();
    t->URLs = std::make_shared<URLSlot>();
    t->AccessLog = &log_;
    return t;
  }

  // The routes of a built single-file or folder server.
  static phttp::HandlerPtr Routes(const agent::types::ServerPtr& server) {
    // The two builders return different server classes, so each is tried in turn. Requests then go
    // directly to the mux, without a listening socket.
    if (auto* http = dynamic_cast<agent::types::HTTPServer*>(server.get())) return http->HTTP()->Mux();
    if (auto* files = dynamic_cast<servers::file::Server*>(server.get())) return files->HTTPServer()->Mux();
    // Records the failure without ending the test, so the caller still needs a handler it can
    // call; a null one would crash it.
    ADD_FAILURE() << "not an HTTP server";
    return phttp::NotFoundHandler();
  }

  Context Ctx() const { return platform::log::WithLogger(Background(), platform::log::Logger(logs_)); }

  brinmor::testing::TempDir dir_{"share-server"};
  std::ostringstream log_;
  std::shared_ptr<platform::log::testing::CaptureWriter> logs_ = std::make_shared<platform::log::testing::CaptureWriter>();
};

BRINMOR_CO_TEST_F(ShareServerTest, TheFileAtItsPathEveryOtherPathRedirected) {
  const std::string file = dir_.Write("notes.txt", "hello world");
  auto target = Target(file, "0123456789abcdef");
  agent::types::ReverseConfig config = Granted({"a.example", "", "b.example"});
  Result<agent::types::ServerPtr> built = BuildSingleFileServer(Ctx(), config, *target);
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  if (!built) co_return;
  // The text is there as soon as the build returns, before any request is served. The empty domain
  // between the two others is left out.
  EXPECT_EQ(target->URLs->Take(), "https://a.example/0123456789abcdef,https://b.example/0123456789abcdef");
  phttp::HandlerPtr routes = Routes(*built);

  phttp::Request req7 = ShareRequest("GET", "/0123456789abcdef");
  ShareExchange whole = co_await ShareServe(routes, &req7);
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, "hello world");
  EXPECT_EQ(whole.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.Header.Get("Accept-Ranges"), "bytes");

  struct Row {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string location;
  };
  // Both ends of a byte range are included: bytes 6 to 10 of the 11 in "hello world" are the 5 of
  // "world". The ETag comes from the first answer, so the 304 also shows that the tag stays the
  // same while the file does. The last case shows that the path must match exactly, not just begin
  // with the prefix.
  const Row rows[] = {
      {"a range", "/0123456789abcdef", {{"Range", "bytes=6-10"}}, 206, "world", ""},
      {"unchanged", "/0123456789abcdef", {{"If-None-Match", whole.Header.Get("ETag")}}, 304, "", ""},
      {"the root", "/", {}, 302, "", "/0123456789abcdef"},
      {"another path", "/other/notes.txt", {}, 302, "", "/0123456789abcdef"},
      {"the prefix with more", "/0123456789abcdef/x", {}, 302, "", "/0123456789abcdef"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    phttp::Request req8 = ShareRequest("GET", r.target, r.headers);
    ShareExchange got = co_await ShareServe(routes, &req8);
    EXPECT_EQ(got.Status, r.status);
    EXPECT_EQ(got.Body, r.body);
    EXPECT_EQ(got.Header.Get("Location"), r.location);
  }

  // The routes were built while the file existed. Since it is opened for each request, removing it
  // changes the next answer to 404 without a new build.
  fs::remove(file);
  phttp::Request req9 = ShareRequest("GET", "/0123456789abcdef");
  ShareExchange vanished = co_await ShareServe(routes, &req9);
  EXPECT_EQ(vanished.Status, 404);
  EXPECT_EQ(vanished.Body, "file not found\n");

  // The file's GETs are logged, the redirects are not.
  std::vector<std::string> lines = ShareLines(log_.str());
  // Eight requests were served, but the three redirects leave no line. The numbers still run from
  // 1 to 4, so a redirect does not use one up either.
  EXPECT_EQ(lines.size(), 4u) << log_.str();
  BRINMOR_CO_ASSERT(lines.size() == 4u);
  ExpectLogLine(lines[0], R"(#1   192.0.2.1  200  11 B  ua="-"  ref="-")");
  ExpectLogLine(lines[1], R"(#2   192.0.2.1  206  5 B  ua="-"  ref="-")");
  ExpectLogLine(lines[2], R"(#3   192.0.2.1  304  0 B  ua="-"  ref="-")");
  ExpectLogLine(lines[3], R"(#4   192.0.2.1  404  15 B  ua="-"  ref="-")");
}

BRINMOR_CO_TEST_F(ShareServerTest, WithoutTheDigestTheNameIsThePathAsItIs) {
  const std::string file = dir_.Write("my file #1.txt", "odd");
  auto target = Target(file, "");
  agent::types::ReverseConfig config = Granted({"a.example"});
  Result<agent::types::ServerPtr> built = BuildSingleFileServer(Ctx(), config, *target);
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  if (!built) co_return;
  EXPECT_EQ(target->URLs->Take(), "https://a.example/my%20file%20%231.txt");
  phttp::HandlerPtr routes = Routes(*built);
  // The request carries the escaped form from the offered URL, while the file's name has the real
  // space and #. A 200 shows that the two meet after decoding.
  phttp::Request req10 = ShareRequest("GET", "/my%20file%20%231.txt");
  ShareExchange got = co_await ShareServe(routes, &req10);
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Body, "odd");
  phttp::Request req11 = ShareRequest("GET", "/my%20file");
  ShareExchange other = co_await ShareServe(routes, &req11);
  EXPECT_EQ(other.Status, 302);
  // The redirect's target is escaped as well. With a raw # in Location the client would treat the
  // rest as a fragment and never reach the file.
  EXPECT_EQ(other.Header.Get("Location"), "/my%20file%20%231.txt");
}

BRINMOR_CO_TEST_F(ShareServerTest, ALimitCountsSuccessfulGetsOnlyAndSignalsOnce) {
  const std::string file = dir_.Write("one.bin", "0123456789");
  auto target = Target(file, "", 2);
  agent::types::ReverseConfig config = Granted({"a.example"});
  Result<agent::types::ServerPtr> built = BuildSingleFileServer(Ctx(), config, *target);
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  if (!built) co_return;
  phttp::HandlerPtr routes = Routes(*built);
  struct Row {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string connection;
    bool exhausted;  // afterwards
  };
  // The rows run in order against one server with a limit of 2, so each depends on those before
  // it. HEAD and the 416 leave the count alone, the first full GET leaves one download, and the
  // second uses it up: it is still answered with 200, but closes the connection and sets the
  // event. After that a GET gets 410. Reordering the rows changes the expected values.
  const Row rows[] = {
      {"HEAD does not count", "HEAD", {}, 200, "", false},
      {"a range nobody can have does not count", "GET", {{"Range", "bytes=50-60"}}, 416, "", false},
      {"the first download", "GET", {}, 200, "", false},
      {"the last download closes", "GET", {}, 200, "close", true},
      {"then the limit answers", "GET", {}, 410, "close", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    phttp::Request req12 = ShareRequest(r.method, "/one.bin", r.headers);
    ShareExchange got = co_await ShareServe(routes, &req12);
    EXPECT_EQ(got.Status, r.status);
    EXPECT_EQ(got.Header.Get("Connection"), r.connection);
    EXPECT_EQ(target->Exhausted->IsSet(), r.exhausted);
  }
}

BRINMOR_CO_TEST_F(ShareServerTest, TheTypeMarksHTTPSAndTheFirstURLStays) {
  const std::string file = dir_.Write("f.txt", "x");
  auto target = Target(file, "");
  agent::types::ServerTypePtr type = NewShareServerType(target);
  EXPECT_EQ(type->Name(), "file-share-oneshot");
  agent::types::ReverseConfig first = Granted({"first.example"});
  Result<agent::types::ServerPtr> built = type->NewServer(Ctx(), first);
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(first.TrafficProtocol(), "https");
  agent::types::ReverseConfig second = Granted({"second.example"});
  EXPECT_TRUE(type->NewServer(Ctx(), second).has_value());
  // The second build offered its URL too, but the slot was already full and dropped it. A rebuilt
  // server therefore does not change the URL once offered.
  EXPECT_EQ(target->URLs->Take(), "https://first.example/f.txt");

  // A tunnel granted no domain still offers its (empty) text, so the block is printed.
  auto none = Target(file, "");
  agent::types::ReverseConfig bare = Granted({});
  EXPECT_TRUE(NewShareServerType(none)->NewServer(Ctx(), bare).has_value());
  // An offered empty text differs from no offer: Take returns an optional holding "", not an empty
  // optional.
  EXPECT_EQ(none->URLs->Take(), "");
  // Nothing else in this body is a coroutine keyword, and without one the function would not be a
  // coroutine.
  co_return;
}

BRINMOR_CO_TEST_F(ShareServerTest, AFolderIsListedBelowTheRootAndEveryGetLogged) {
  dir_.Write("tree/a.txt", "file a");
  auto target = Target((dir_ / "tree").string(), "", 0);
  target->IsDirectory = true;
  agent::types::ReverseConfig config = Granted({"a.example", "b.example"});
  Result<agent::types::ServerPtr> built = NewShareServerType(target)->NewServer(Ctx(), config);
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  if (!built) co_return;
  EXPECT_EQ(config.TrafficProtocol(), "https");
  // A folder is served from the root, so its URLs end in "/" and carry neither a digest nor the
  // folder's name.
  EXPECT_EQ(target->URLs->Take(), "https://a.example/,https://b.example/");
  phttp::HandlerPtr routes = Routes(*built);
  phttp::Request req13 = ShareRequest("GET", "/");
  ShareExchange listing = co_await ShareServe(routes, &req13);
  EXPECT_EQ(listing.Status, 200);
  EXPECT_THAT(listing.Body, HasSubstr(">a.txt</a>"));
  phttp::Request req14 = ShareRequest("GET", "/a.txt");
  ShareExchange file = co_await ShareServe(routes, &req14);
  EXPECT_EQ(file.Body, "file a");
  phttp::Request req15 = ShareRequest("HEAD", "/a.txt");
  (void)co_await ShareServe(routes, &req15);
  std::vector<std::string> lines = ShareLines(log_.str());
  EXPECT_EQ(lines.size(), 2u) << log_.str();
  BRINMOR_CO_ASSERT(lines.size() == 2u);
  ExpectLogLine(lines[1], R"(#2   192.0.2.1  200  6 B  ua="-"  ref="-")");

  // Without a domain a folder offers nothing; a folder that is not there fails the build.
  auto bare = Target((dir_ / "tree").string(), "", 0);
  agent::types::ReverseConfig nothing = Granted({});
  EXPECT_TRUE(BuildDirectoryServer(Ctx(), nothing, *bare).has_value());
  // Here Take gives no text at all, unlike the single file above, which offers an empty one. Code
  // that waits for the offer sees the two cases differently.
  EXPECT_FALSE(bare->URLs->Take().has_value());
  auto gone = Target((dir_ / "gone").string(), "", 0);
  EXPECT_FALSE(BuildDirectoryServer(Ctx(), nothing, *gone).has_value());
}

// ---- the download limit

BRINMOR_CO_TEST(ShareWaitForExhaustion, StopsOnlyForAUsedUpLimit) {
  struct Row {
    const char* name;
    int64_t limit;
    bool exhausted;
    bool ended;  // the context ended first
    std::string err;
    bool cancelled;
  };
  // The first row has the event set although there is no limit, which shows that the limit is
  // looked at before the event. In the last row the event is never set, so the ended context is
  // the one thing that lets the wait return. Neither of these may write the note or cancel.
  const Row rows[] = {
      {"no limit", 0, true, false, "", false},
      {"used up", 2, true, false, "\nDownload limit reached. Stopping.\n", true},
      {"ended before", 2, false, true, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [ctx, end] = WithCancel(Background());
    // Ended before the wait starts, because the test is suspended in the co_await below and could
    // not end it later.
    if (r.ended) end();
    auto exhausted = std::make_shared<Event>();
    if (r.exhausted) exhausted->Set();
    bool cancelled = false;
    // Kept apart from the context's own end function, so the flag shows whether WaitForExhaustion
    // itself called cancel.
    CancelFunc cancel = [&cancelled] { cancelled = true; };
    std::ostringstream err;
    co_await WaitForExhaustion(ctx, cancel, r.limit, exhausted, &err);
    EXPECT_EQ(err.str(), r.err);
    EXPECT_EQ(cancelled, r.cancelled);
  }
}

// ---- the run

TEST(ShareExec, FailuresBeforeTheShareIsUp) {
  brinmor::testing::TempDir dir("share-exec");
  const std::string file = dir.Write("f.txt", "x");
  struct Row {
    const char* name;
    std::string path;
    std::string endpoint;
    std::string want;  // the start of the error
  };
  // Each row has one fault and is otherwise usable, so the message can be traced to that fault.
  // The message after the second prefix is left open.
  const Row rows[] = {
      {"no path", "", "https://127.0.0.1:1/x", "path is required"},
      {"no endpoint", file, "", "invalid agent configuration: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Config cfg;
    cfg.Path = r.path;
    cfg.TunnelConfigDefaults.Endpoint = r.endpoint;
    cfg.Identity.TokenFile = dir.File("token.json");
    std::ostringstream out, err;
    Status ran = Exec(Background(), cfg, {.Out = &out, .Err = &err});
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().Message(), StartsWith(r.want));
    // The share block must not appear for a run that fails, since a reader could take it for a
    // working share.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ShareExec, AnEndedContextBeforeTheURLIsNoFailure) {
  brinmor::testing::TempDir dir("share-exec");
  Config cfg;
  cfg.Path = dir.Write("f.txt", "x");
  cfg.TunnelConfigDefaults.Endpoint = "https://127.0.0.1:1/brinmor/tls";
  cfg.Identity.TokenFile = dir.File("token.json");
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before Exec is called, so the run ends before a URL is offered. That counts as an
  // ordinary stop: Exec returns success and prints no share block.
  cancel();
  std::ostringstream out, err;
  Status ran = Exec(ctx, cfg, {.Out = &out, .Err = &err});
  EXPECT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace brinmor::main::share
