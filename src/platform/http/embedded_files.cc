/*
 * Answers GET and HEAD requests from a table of files held in memory. EmbeddedFileSet indexes the
 * table once by name and derives the folders from the slashes in the names. For each request
 * ServeEmbedded turns the path into a name and picks a file, a folder's index, a listing, a
 * redirect or 404; ServeEmbeddedFile then settles 304, 416, 206 or 200 for a file. Headers are set
 * before WriteHeader throughout, and the body follows it.
 */
#include "platform/http/embedded_files.h"

#include <functional>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/cookie.h"
#include "platform/http/file_server.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/url.h"

namespace brinmor::platform::http {

namespace {

// If-None-Match compares weakly: "W/" is dropped from either side; "*" matches any file.
bool EmbeddedTagListed(std::string_view list, std::string_view etag) {
  // With the list "x", W/"digits" the first round compares "x" and the second "digits", its W/
  // removed. The quotes are part of the comparison, as ETag holds them too.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view tag = Trim(list.substr(0, comma), " \t");
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool EmbeddedNotModified(const Request& r, const EmbeddedAsset& f, std::chrono::system_clock::time_point modified) {
  // When If-None-Match is present it decides alone; the date is not looked at even if no tag
  // matches.
  if (r.Header.Has("If-None-Match")) return EmbeddedTagListed(r.Header.Get("If-None-Match"), f.ETag);
  if (!r.Header.Has("If-Modified-Since")) return false;
  auto since = ParseHTTPDate(r.Header.Get("If-Modified-Since"));
  // The client returns the date in whole seconds. Without the floor, a set built at 10.7 s would
  // count as newer than the 10 s it announced and never give 304. An unreadable date counts as
  // modified.
  return since && std::chrono::floor<std::chrono::seconds>(modified) <= *since;
}

// The location is relative to the request's own path: "docs/" seen from "/docs" leads to "/docs/",
// and "./" from "/docs/index.html" leads there too. The query is carried over.
void EmbeddedRelativeRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.URL.RawQuery.empty()) location += "?" + r.URL.RawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

std::string EmbeddedListing(const std::vector<std::string>& entries) {
  std::string out = "<!doctype html>\n<meta charset=\"utf-8\">\n<pre>\n";
  for (const std::string& e : entries) {
    const bool folder = e.ends_with('/');
    std::string_view bare = std::string_view(e).substr(0, e.size() - (folder ? 1 : 0));
    // The name is escaped first for the URL and then for HTML: "a b&c.css" becomes
    // "./a%20b&amp;c.css". The "./" keeps a name with a colon from being read as a URL scheme.
    out += "<a href=\"./" + HTMLEscape(PathEscape(bare) + (folder ? "/" : "")) + "\">" + HTMLEscape(e) + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

asio::awaitable<void> ServeEmbeddedFile(const EmbeddedFileSet& set, const EmbeddedAsset& f, ResponseWriter& w,
                                        Request& r) {
  Header& h = w.Header();
  h.Set("ETag", std::string(f.ETag));
  h.Set("Last-Modified", FormatHTTPDate(set.Modified()));
  h.Set("Accept-Ranges", "bytes");
  // Comes after the validators, so a 304 carries them, and before the range, so a matching tag
  // wins over Range.
  if (EmbeddedNotModified(r, f, set.Modified())) {
    w.WriteHeader(304);
    co_return;
  }
  const int64_t size = static_cast<int64_t>(f.Bytes.size());
  std::string_view body = f.Bytes;
  int code = 200;
  if (r.Header.Has("Range")) {
    // Only an unsatisfiable range ends in 416. Any other parse error falls through to the whole
    // file with 200.
    Result<std::vector<internal::ByteRange>> ranges = internal::ParseRange(r.Header.Get("Range"), size);
    if (!ranges && ranges.error().Is(internal::ErrRangeNotSatisfiable)) {
      h.Set("Content-Range", Sprintf("bytes */%d", size));
      co_await WriteError(w, "416 requested range not satisfiable", 416);
      co_return;
    }
    // Several ranges are answered with the whole file, which a client must accept.
    if (ranges && ranges->size() == 1) {
      const internal::ByteRange& b = ranges->front();
      body = body.substr(static_cast<size_t>(b.Start), static_cast<size_t>(b.Length));
      // The last position is inclusive: Start 2 and Length 4 of a 20-byte file give "bytes
      // 2-5/20".
      h.Set("Content-Range", Sprintf("bytes %d-%d/%d", b.Start, b.Start + b.Length - 1, size));
      code = 206;
    }
  }
  h.Set("Content-Type", std::string(f.ContentType));
  // Taken from body after the cut, so a range announces its own length, and HEAD the length GET
  // would send.
  h.Set("Content-Length", std::to_string(body.size()));
  // The vendor bundles pass the whole-answer write limit; each write keeps its own.
  StreamResponse(r);
  w.WriteHeader(code);
  if (r.Method == "HEAD") co_return;
  (void)co_await w.Write(net::AsBytes(body));
}

// Takes the shared pointer by value: the coroutine's copy keeps the set alive across its
// suspensions.
asio::awaitable<void> ServeEmbedded(std::shared_ptr<const EmbeddedFileSet> set, ResponseWriter& w, Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    co_await WriteError(w, "405 method not allowed", 405);
    co_return;
  }
  std::string_view name = r.URL.Path;
  while (name.starts_with('/')) name.remove_prefix(1);
  // Names are looked up as they stand: "a/../b" or "./b" is no name of the table, so it is 404.
  const size_t last_slash = name.rfind('/');
  std::string_view base = last_slash == std::string_view::npos ? name : name.substr(last_slash + 1);
  // Decided by the name alone, before any lookup. In a folder that does not exist, the redirect
  // leads to a 404.
  if (base == "index.html") {
    EmbeddedRelativeRedirect(w, r, "./");
    co_return;
  }
  if (name.empty() || name.ends_with('/')) {
    std::string_view folder = name.substr(0, name.empty() ? 0 : name.size() - 1);
    // Needed before the listing, since Entries gives an empty list, not an error, for an unknown
    // folder. "digits.txt/" ends here, because a file is no folder.
    if (!set->IsFolder(folder)) {
      co_await NotFound(w, r);
      co_return;
    }
    std::string index = folder.empty() ? std::string("index.html") : std::string(folder) + "/index.html";
    if (const EmbeddedAsset* f = set->Find(index)) {
      co_await ServeEmbeddedFile(*set, *f, w, r);
      co_return;
    }
    std::string page = EmbeddedListing(set->Entries(folder));
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(page.size()));
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)co_await w.Write(net::AsBytes(page));
    co_return;
  }
  if (const EmbeddedAsset* f = set->Find(name)) {
    co_await ServeEmbeddedFile(*set, *f, w, r);
    co_return;
  }
  if (set->IsFolder(name)) {
    // Only the last segment is sent, because the browser resolves it against the parent:
    // "/assets/fonts" goes to "fonts/".
    EmbeddedRelativeRedirect(w, r, PathEscape(base) + "/");
    co_return;
  }
  co_await NotFound(w, r);
}

}  // namespace

// Keeps pointers into the table, not copies. If a name occurs twice, emplace keeps the first.
// "assets/fonts/f.woff2" has slashes at 6 and 12 and so adds the folders "assets" and
// "assets/fonts".
EmbeddedFileSet::EmbeddedFileSet(std::span<const EmbeddedAsset> files, std::chrono::system_clock::time_point modified)
    : modified_(modified) {
  folders_.insert("");
  for (const EmbeddedAsset& f : files) {
    files_.emplace(std::string(f.Name), &f);
    for (size_t slash = f.Name.find('/'); slash != std::string_view::npos; slash = f.Name.find('/', slash + 1))
      folders_.insert(std::string(f.Name.substr(0, slash)));
  }
}

const EmbeddedAsset* EmbeddedFileSet::Find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : it->second;
}

bool EmbeddedFileSet::IsFolder(std::string_view name) const { return folders_.contains(name); }

// Walks all the names and cuts each after its first slash beyond the prefix; the set merges the
// repeats, so the files below "assets/" yield one entry in the root. The slash in the prefix keeps
// "asset" from matching "assets/app.js".
std::vector<std::string> EmbeddedFileSet::Entries(std::string_view folder) const {
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  std::set<std::string> out;
  for (const auto& [name, file] : files_) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    size_t slash = rest.find('/');
    out.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  return {out.begin(), out.end()};
}

// The bound pointer makes the handler a co-owner of the set, so the caller may drop its own.
HandlerPtr EmbeddedFileServer(std::shared_ptr<const EmbeddedFileSet> files) {
  return MakeHandler(std::bind_front(&ServeEmbedded, std::move(files)));
}

}  // namespace brinmor::platform::http
