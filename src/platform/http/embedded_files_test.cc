/*
 * Runs a small table of embedded files through the handler and checks the status, body and headers
 * of each answer. Cases lists the requests with what they expect; one coroutine test sends them
 * all to a single handler, each with a new request and recorder, so that no case depends on
 * another. A second test asks EmbeddedFileSet directly about its folders, entries and files.
 */
#include "platform/http/embedded_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

using ::testing::HasSubstr;

// Twenty bytes, each different, so a range's body shows exactly which positions were sent: '2' is
// at 2, 'a' at 10 and 'j' at 19.
constexpr std::string_view kDigits = "0123456789abcdefghij";
// Chosen for the folder rules: the root and docs have an index, assets has none and is listed, and
// assets/fonts exists only through the name of its file. "a b&c.css" needs both URL and HTML
// escaping. As a constant the table outlives the sets built over it.
constexpr EmbeddedAsset kFiles[] = {
    {"index.html", "<h1>console</h1>", "text/html; charset=utf-8", "\"top\""},
    {"digits.txt", kDigits, "text/plain; charset=utf-8", "\"digits\""},
    {"assets/app.js", "export {};", "text/javascript; charset=utf-8", "\"app\""},
    {"assets/a b&c.css", "p{}", "text/css; charset=utf-8", "\"css\""},
    {"assets/fonts/f.woff2", "wof", "font/woff2", "\"font\""},
    {"docs/index.html", "<p>docs</p>", "text/html; charset=utf-8", "\"docs\""},
};
// 2020-01-01 00:00:00 UTC.
const auto kBuilt = std::chrono::system_clock::time_point(std::chrono::seconds(1577836800));

// One request and the answer expected for it.
struct Case {
  const char* Name;
  const char* Method;
  const char* Target;
  // Request headers to set before the call.
  std::vector<std::pair<std::string, std::string>> Ask;
  int Status;
  // With no value the body is not compared, as for redirects and several of the errors; an empty
  // string demands an empty body, as for HEAD and 304.
  std::optional<std::string> Body;
  std::vector<std::pair<std::string, std::string>> Want;  // an empty value: the field is absent
};

// Grouped by rule: files and folders, missing names, methods, validators, then ranges. The ranges
// probe both ends of the 20 bytes: 19-19 is the last byte, 20-20 is already 416, 18-99 is cut to
// 18-19, and the suffix -50 gives the whole file, yet as a 206. Where two headers compete, the
// case fixes the winner: a tag that differs beats a matching date, and a tag that matches beats a
// range.
std::vector<Case> Cases() {
  const std::string whole(kDigits);
  return {
      {"a file", "GET", "/digits.txt", {}, 200, whole,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "20"},
        {"ETag", "\"digits\""},
        {"Accept-Ranges", "bytes"},
        {"Last-Modified", "Wed, 01 Jan 2020 00:00:00 GMT"}}},
      {"the root serves its index", "GET", "/", {}, 200, "<h1>console</h1>", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"an empty path is the root", "GET", "", {}, 200, "<h1>console</h1>", {}},
      {"a folder serves its index", "GET", "/docs/", {}, 200, "<p>docs</p>", {}},
      {"a folder without its slash", "GET", "/docs?x=1", {}, 301, std::nullopt, {{"Location", "docs/?x=1"}}},
      {"a nested folder without its slash", "GET", "/assets/fonts", {}, 301, std::nullopt, {{"Location", "fonts/"}}},
      {"index.html goes to its folder", "GET", "/index.html", {}, 301, std::nullopt, {{"Location", "./"}}},
      {"a folder's index.html too", "GET", "/docs/index.html", {}, 301, std::nullopt, {{"Location", "./"}}},
      {"a folder without an index lists its entries", "GET", "/assets/", {}, 200,
       "<!doctype html>\n<meta charset=\"utf-8\">\n<pre>\n"
       "<a href=\"./a%20b&amp;c.css\">a b&amp;c.css</a>\n"
       "<a href=\"./app.js\">app.js</a>\n"
       "<a href=\"./fonts/\">fonts/</a>\n"
       "</pre>\n",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"missing", "GET", "/nothing", {}, 404, "404 page not found\n", {}},
      {"a missing folder", "GET", "/nothing/", {}, 404, std::nullopt, {}},
      {"a file named as a folder", "GET", "/digits.txt/", {}, 404, std::nullopt, {}},
      {"a prefix of a name is no file", "GET", "/digi", {}, 404, std::nullopt, {}},
      {"dot-dot", "GET", "/assets/../digits.txt", {}, 404, std::nullopt, {}},
      {"escaped dot-dot", "GET", "/assets/%2e%2e/digits.txt", {}, 404, std::nullopt, {}},
      {"a dot segment", "GET", "/./digits.txt", {}, 404, std::nullopt, {}},
      {"POST", "POST", "/digits.txt", {}, 405, std::nullopt, {{"Allow", "GET, HEAD"}}},
      {"HEAD", "HEAD", "/digits.txt", {}, 200, "", {{"Content-Length", "20"}, {"ETag", "\"digits\""}}},
      {"HEAD of the root", "HEAD", "/", {}, 200, "", {{"Content-Length", "16"}}},
      {"HEAD of a range", "HEAD", "/digits.txt", {{"Range", "bytes=2-5"}}, 206, "",
       {{"Content-Length", "4"}, {"Content-Range", "bytes 2-5/20"}}},
      {"the same tag", "GET", "/digits.txt", {{"If-None-Match", "\"digits\""}}, 304, "",
       {{"ETag", "\"digits\""}, {"Content-Length", ""}}},
      {"the tag among others, weak", "GET", "/digits.txt", {{"If-None-Match", "\"x\", W/\"digits\""}}, 304, "", {}},
      {"another tag", "GET", "/digits.txt", {{"If-None-Match", "\"other\""}}, 200, whole, {}},
      {"another tag wins over the date", "GET", "/digits.txt",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Wed, 01 Jan 2020 00:00:00 GMT"}}, 200, whole, {}},
      {"not modified since the build", "GET", "/digits.txt", {{"If-Modified-Since", "Wed, 01 Jan 2020 00:00:00 GMT"}},
       304, "", {{"Last-Modified", "Wed, 01 Jan 2020 00:00:00 GMT"}}},
      {"built after the date", "GET", "/digits.txt", {{"If-Modified-Since", "Tue, 31 Dec 2019 23:59:59 GMT"}}, 200,
       whole, {}},
      {"an index revalidates too", "GET", "/", {{"If-None-Match", "\"top\""}}, 304, "", {}},
      {"one range", "GET", "/digits.txt", {{"Range", "bytes=2-5"}}, 206, "2345",
       {{"Content-Range", "bytes 2-5/20"}, {"Content-Length", "4"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"the first byte", "GET", "/digits.txt", {{"Range", "bytes=0-0"}}, 206, "0", {{"Content-Range", "bytes 0-0/20"}}},
      {"the last byte", "GET", "/digits.txt", {{"Range", "bytes=19-19"}}, 206, "j",
       {{"Content-Range", "bytes 19-19/20"}}},
      {"one past the end", "GET", "/digits.txt", {{"Range", "bytes=20-20"}}, 416, std::nullopt,
       {{"Content-Range", "bytes */20"}}},
      {"an end past the end is cut", "GET", "/digits.txt", {{"Range", "bytes=18-99"}}, 206, "ij",
       {{"Content-Range", "bytes 18-19/20"}}},
      {"a suffix range", "GET", "/digits.txt", {{"Range", "bytes=-3"}}, 206, "hij",
       {{"Content-Range", "bytes 17-19/20"}}},
      {"a suffix longer than the file", "GET", "/digits.txt", {{"Range", "bytes=-50"}}, 206, whole,
       {{"Content-Range", "bytes 0-19/20"}}},
      {"an open range", "GET", "/digits.txt", {{"Range", "bytes=15-"}}, 206, "fghij", {}},
      {"backwards", "GET", "/digits.txt", {{"Range", "bytes=5-2"}}, 416, std::nullopt, {}},
      {"several ranges answer the whole file", "GET", "/digits.txt", {{"Range", "bytes=0-1,5-6"}}, 200, whole,
       {{"Content-Range", ""}}},
      {"another unit is ignored", "GET", "/digits.txt", {{"Range", "lines=1-2"}}, 200, whole, {}},
      {"a range of a matching tag is not sent", "GET", "/digits.txt",
       {{"Range", "bytes=2-5"}, {"If-None-Match", "\"digits\""}}, 304, "", {}},
  };
}

// Written as a coroutine test because ServeHTTP has to be awaited.
BRINMOR_CO_TEST(EmbeddedFileServerTest, AnswersAsAFileServer) {
  // One handler serves all the cases, which also shows that an answer leaves nothing behind for
  // the next.
  HandlerPtr handler = EmbeddedFileServer(std::make_shared<const EmbeddedFileSet>(kFiles, kBuilt));
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.Name);
    // The request is made with "/" when the case has an empty target; the path is then cleared by
    // hand below, so that the handler really meets an empty one.
    Result<Request> r = NewServerRequest(Background(), c.Method, std::string(c.Target).empty() ? "/" : c.Target);
    // Checked before r is used, as a failed result holds no request.
    BRINMOR_CO_ASSERT_OK(r);
    if (std::string_view(c.Target).empty()) r->URL.Path.clear();
    for (const auto& [k, v] : c.Ask) r->Header.Set(k, v);
    ResponseRecorder w;
    co_await handler->ServeHTTP(w, *r);
    EXPECT_EQ(w.Code(), c.Status);
    // An empty optional means no expectation, which differs from expecting an empty body.
    if (c.Body) {
      EXPECT_EQ(w.Body(), *c.Body);
    }
    for (const auto& [k, v] : c.Want) {
      // An empty value in Want asks for the field to be absent, as with Content-Length on a 304 or
      // Content-Range when several ranges were asked for.
      if (v.empty()) {
        EXPECT_FALSE(w.ResultHeader().Has(k)) << k;
      } else {
        EXPECT_EQ(w.ResultHeader().Get(k), v) << k;
      }
    }
  }
}

// The table names files only, so the folders found here come from the slashes in their names.
TEST(EmbeddedFileSetTest, KnowsItsFoldersFromTheNames) {
  EmbeddedFileSet set(kFiles, kBuilt);
  EXPECT_TRUE(set.IsFolder(""));
  EXPECT_TRUE(set.IsFolder("assets"));
  EXPECT_TRUE(set.IsFolder("assets/fonts"));
  // A mere prefix of a folder's name is no folder, and neither is a file.
  EXPECT_FALSE(set.IsFolder("asset"));
  EXPECT_FALSE(set.IsFolder("digits.txt"));
  // The three files below assets count as one entry, and fonts does not appear, as it lies a level
  // deeper. The order is that of the sorted set, not of the table.
  EXPECT_EQ(set.Entries(""), (std::vector<std::string>{"assets/", "digits.txt", "docs/", "index.html"}));
  // Find knows files only: a folder's name gives null.
  EXPECT_EQ(set.Find("assets"), nullptr);
  // Stops the test before the next line would follow a null pointer.
  ASSERT_NE(set.Find("assets/app.js"), nullptr);
  EXPECT_EQ(set.Find("assets/app.js")->Bytes, "export {};");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::platform::http
