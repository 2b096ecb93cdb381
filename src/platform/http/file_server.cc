/*
 * Answers GET and HEAD with files, folder listings and redirects from a FileRoot, and serves a
 * descriptor that is already open through ServeFileContent. ServeFiles sends the path to Locate on
 * the blocking pool; the Located that comes back holds the open descriptor and what fstat said of
 * it, so headers, conditions and body speak of the same file. ServeContent then checks the
 * conditional fields, settles type and ranges, and streams through CopyRange, which returns to the
 * pool for each read. StripPrefix wraps another handler and shortens the path it sees.
 */
#include "platform/http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/content_type.h"
#include "platform/http/cookie.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/http/url.h"

namespace brinmor::platform::http {

namespace {

// The buffer a file is streamed through, and what is looked at to guess its type.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSniffLength = 512;
// A Range field that selects more parts than this is answered with the whole file.
constexpr size_t kMaxRanges = 64;

using SystemClock = std::chrono::system_clock;

struct Entry {
  std::string Name;
  bool Folder = false;
};

// What a request path found below the root.
struct Located {
  // kFile fills everything but Entries, and Sniff only when the extension gives no type; kListing
  // fills Entries; kAddSlash fills Name with the last segment of the path.
  enum Kind { kFile, kListing, kAddSlash } kind = kFile;
  std::shared_ptr<OwnedFd> Fd;
  int64_t Size = 0;
  SystemClock::time_point Modified;
  std::string Etag;
  std::string Name;   // the served file's name, for its type
  std::string Sniff;  // its first bytes, when the name says nothing
  std::vector<Entry> Entries;
};

Result<Located> Fail(std::string_view path, int err) {
  return Errorf("%s: %s", std::string(path), std::strerror(err));
}

Result<std::vector<Entry>> ReadFolder(int fd) {
  // closedir also closes the descriptor behind the stream, so the folder is read through a
  // duplicate and fd stays with the caller.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Errorf("read folder: %s", std::strerror(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // A failed fdopendir has not taken the copy over, so it is closed here, after errno has been
    // saved from that call.
    int err = errno;
    ::close(copy);
    return Errorf("read folder: %s", std::strerror(err));
  }
  std::vector<Entry> entries;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool folder = d->d_type == DT_DIR;
    // Some file systems leave the type unset, which costs one fstatat. Links are not followed, so
    // a link to a folder is listed without a slash, as it is with DT_LNK.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::string(name), folder});
  }
  ::closedir(dir);
  // readdir promises no order; sorting by bytes keeps the page stable and puts "B" before "a".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return entries;
}

// Takes fd over; st must come from an fstat of that same descriptor. On an error the parameter
// closes fd on the way out.
Status FillFile(Located& out, OwnedFd fd, const struct stat& st, std::string name) {
  out.kind = Located::kFile;
  out.Size = st.st_size;
  out.Modified = SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Time in nanoseconds and size, both in hexadecimal: 16 bytes modified one second after the
  // epoch give "3b9aca00-10". Without W/ the tag is a strong one, as If-Match and If-Range need.
  const uint64_t stamp = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  out.Etag = Sprintf("\"%x-%x\"", stamp, static_cast<uint64_t>(st.st_size));
  // pread leaves the file position alone. An empty file keeps Sniff empty, and ServeContent then
  // calls it plain text.
  if (TypeByExtension(name).empty() && st.st_size > 0) {
    std::string head(std::min<size_t>(kSniffLength, static_cast<size_t>(st.st_size)), '\0');
    ssize_t n;
    do n = ::pread(fd.Get(), head.data(), head.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Errorf("read %s: %s", name, std::strerror(errno));
    head.resize(static_cast<size_t>(n));
    out.Sniff = std::move(head);
  }
  out.Name = std::move(name);
  out.Fd = std::make_shared<OwnedFd>(std::move(fd));
  return Ok();
}

// Runs on the blocking pool: every open goes through the root.
Result<Located> Locate(std::shared_ptr<const FileRoot> root, std::string path) {
  BRINMOR_TRY_ASSIGN(OwnedFd fd, root->OpenFile(path));
  struct stat st {};
  // Asked of the descriptor and not of the path, so a rename after the open cannot pair one file's
  // size with another's bytes.
  if (::fstat(fd.Get(), &st) != 0) return Fail(path, errno);
  Located out;
  std::string_view base = path;
  while (base.ends_with('/')) base.remove_suffix(1);
  // "/sub/b.txt" gives "b.txt". Without a slash rfind returns npos, and npos + 1 wraps to 0, which
  // keeps the whole of base.
  base = base.substr(base.rfind('/') + 1);
  if (S_ISREG(st.st_mode)) {
    // "a.txt/" names a folder that is not there.
    if (path.ends_with('/')) return Errorf("open %q: %w", path, Error(ErrNoSuchFile));
    BRINMOR_TRY(FillFile(out, std::move(fd), st, std::string(base)));
    return out;
  }
  // A FIFO or a device ends here; the ErrFilePermission cause makes ServeFiles answer 403.
  if (!S_ISDIR(st.st_mode)) return Errorf("open %q: not a regular file: %w", path, Error(ErrFilePermission));
  // Browsers resolve relative links against the last slash of the address, so links in a page
  // served at "/docs" would miss the docs folder.
  if (!path.ends_with('/')) {
    out.kind = Located::kAddSlash;
    out.Name = std::string(base);
    return out;
  }
  // An index.html that is missing, refused or not a regular file is no error: the folder is listed
  // instead.
  Result<OwnedFd> index = root->OpenFile(path + "index.html");
  struct stat ist {};
  if (index && ::fstat(index->Get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
    BRINMOR_TRY(FillFile(out, std::move(*index), ist, "index.html"));
    return out;
  }
  BRINMOR_TRY_ASSIGN(out.Entries, ReadFolder(fd.Get()));
  out.kind = Located::kListing;
  return out;
}

// The link is escaped first as a path segment and then for HTML, the visible text for HTML only.
// The folder slash is added after PathEscape, so that it stays a separator.
std::string Listing(const std::vector<Entry>& entries) {
  std::string out = "<!doctype html>\n<meta charset=\"utf-8\">\n<pre>\n";
  for (const Entry& e : entries) {
    std::string name = e.Name + (e.Folder ? "/" : "");
    // "./" first, so that a name with a colon is never read as a scheme.
    out += "<a href=\"./";
    out += HTMLEscape(PathEscape(e.Name) + (e.Folder ? "/" : ""));
    out += "\">";
    out += HTMLEscape(name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

// The entity tags of an If-Match or If-None-Match list, each with its quotes; "*" as itself.
struct ETag {
  std::string Tag;
  bool Weak = false;
};

// W/"a", "b" gives a weak "a" and a strong "b", quotes kept. A comma inside the quotes belongs to
// the tag. The first element that is neither "*" nor a quoted tag ends the reading; the tags
// before it still count.
std::vector<ETag> ETagList(std::string_view list) {
  std::vector<ETag> tags;
  for (;;) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return tags;
    if (list.front() == '*') {
      tags.push_back(ETag{"*", false});
      list.remove_prefix(1);
      continue;
    }
    bool weak = list.starts_with("W/");
    if (weak) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return tags;
    size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return tags;
    tags.push_back(ETag{std::string(list.substr(0, close + 1)), weak});
    list.remove_prefix(close + 1);
  }
}

// For If-Match: a weak tag matches nothing here, even when its text is equal.
bool MatchesStrong(std::string_view list, const std::string& etag) {
  for (const ETag& t : ETagList(list)) {
    if (t.Tag == "*" || (!t.Weak && t.Tag == etag)) return true;
  }
  return false;
}

// For If-None-Match: the weak mark is ignored, since an equivalent copy is enough to spare the
// client the body.
bool MatchesWeak(std::string_view list, const std::string& etag) {
  for (const ETag& t : ETagList(list)) {
    if (t.Tag == "*" || t.Tag == etag) return true;
  }
  return false;
}

// HTTP dates carry whole seconds. A file modified at 10.7 s is announced as 10; uncut, it would
// look newer than the date the client sends back.
SystemClock::time_point Seconds(SystemClock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

enum class Precondition { kProceed, kNotModified, kFailed };

// The order of the conditional header fields: the If-Match pair first, then the If-None-Match
// pair; a date is looked at only when the matching tag field is absent.
Precondition Evaluate(const Request& r, const Located& f) {
  const Header& h = r.Header;
  // ServeFileContent lets other methods through; for those a matching If-None-Match means 412 and
  // not 304.
  const bool get = r.Method == "GET" || r.Method == "HEAD";
  if (h.Has("If-Match")) {
    if (!MatchesStrong(h.Get("If-Match"), f.Etag)) return Precondition::kFailed;
  } else if (h.Has("If-Unmodified-Since")) {
    auto since = ParseHTTPDate(h.Get("If-Unmodified-Since"));
    // A date that cannot be parsed leaves since empty, and the field is ignored.
    if (since && Seconds(f.Modified) > *since) return Precondition::kFailed;
  }
  if (h.Has("If-None-Match")) {
    if (MatchesWeak(h.Get("If-None-Match"), f.Etag)) return get ? Precondition::kNotModified : Precondition::kFailed;
  } else if (get && h.Has("If-Modified-Since")) {
    auto since = ParseHTTPDate(h.Get("If-Modified-Since"));
    if (since && Seconds(f.Modified) <= *since) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// Whether the Range field still applies: no If-Range, or one naming this very version.
bool RangeStillApplies(const Request& r, const Located& f) {
  if (!r.Header.Has("If-Range")) return true;
  std::string cond = r.Header.Get("If-Range");
  // A weak tag does not qualify, because ranges of merely equivalent versions must not be joined.
  // An unreadable date, or one that is not equal to the second, also sends the whole file.
  if (cond.starts_with("\"") || cond.starts_with("W/")) return !cond.starts_with("W/") && cond == f.Etag;
  auto date = ParseHTTPDate(cond);
  return date && Seconds(f.Modified) == *date;
}

// 32 hexadecimal digits, drawn once per multipart answer, so the file's own bytes are unlikely to
// contain the delimiter.
std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += Sprintf("%08x", static_cast<unsigned>(rd()));
  return out;
}

// The last position is inclusive: Start 0 and Length 500 of 1000 bytes give "bytes 0-499/1000".
// Length must be at least 1, as ParseSpec makes it.
std::string ContentRange(const internal::ByteRange& b, int64_t size) {
  return Sprintf("bytes %d-%d/%d", b.Start, b.Start + b.Length - 1, size);
}

// Called twice per part, once to count and once to send. Both calls need the same arguments, or
// Content-Length no longer fits the body.
std::string PartHead(const std::string& boundary, const std::string& type, const internal::ByteRange& b,
                     int64_t size, bool first) {
  return Sprintf("%s--%s\r\nContent-Type: %s\r\nContent-Range: %s\r\n\r\n", first ? "" : "\r\n", boundary, type,
                 ContentRange(b, size));
}

// Reads up to `want` bytes at `offset` into the buffer; runs on the blocking pool.
Result<size_t> ReadAt(std::shared_ptr<OwnedFd> fd, std::shared_ptr<std::vector<uint8_t>> buf, int64_t offset,
                      size_t want) {
  for (;;) {
    // pread takes its offset from the call, so ranges can be read in any order from one
    // descriptor. want must not exceed the buffer, which CopyRange sees to; 0 means the end of the
    // file.
    ssize_t n = ::pread(fd->Get(), buf->data(), want, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Errorf("read: %s", std::strerror(errno));
  }
}

// Streams the bytes of one range of the file to the answer.
asio::awaitable<Status> CopyRange(ResponseWriter& w, Context ctx, std::shared_ptr<OwnedFd> fd,
                                  std::shared_ptr<std::vector<uint8_t>> buf, internal::ByteRange range) {
  int64_t offset = range.Start;
  int64_t left = range.Length;
  // With a 65536-byte buffer and full reads, 150000 bytes go out as 65536, 65536 and 18928. A
  // short read only adds a turn, since offset and left move by what was read.
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf->size())));
    // The job holds its own references to descriptor and buffer, so both last as long as it does.
    std::function<Result<size_t>()> job = std::bind_front(&ReadAt, fd, buf, offset, want);
    Result<size_t> n = co_await RunBlocking(ctx, std::move(job));
    if (!n) co_return n.error();
    // The file shrank while it was served: the answer stays short, and the server ends the
    // connection rather than let the client take it for whole.
    if (*n == 0) co_return Error("file ended before its length");
    Status wrote = co_await w.Write(net::Bytes(buf->data(), *n));
    if (!wrote) co_return wrote;
    offset += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
  co_return Ok();
}

asio::awaitable<void> ServeContent(ResponseWriter& w, Request& r, Located f) {
  Header& h = w.Header();
  // Set before the conditions are checked, so that a 304 carries the validators too.
  h.Set("Last-Modified", FormatHTTPDate(f.Modified));
  h.Set("ETag", f.Etag);
  h.Set("Accept-Ranges", "bytes");
  switch (Evaluate(r, f)) {
    case Precondition::kNotModified:
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
      co_return;
    case Precondition::kFailed:
      co_await WriteError(w, "412 precondition failed", 412);
      co_return;
    case Precondition::kProceed: break;
  }
  // A type already set on w wins over the extension, and the extension over the first bytes.
  std::string type = h.Get("Content-Type");
  if (type.empty()) {
    type = TypeByExtension(f.Name);
    if (type.empty()) type = f.Sniff.empty() ? std::string("text/plain; charset=utf-8") : DetectContentType(f.Sniff);
  }
  std::vector<internal::ByteRange> ranges;
  if (r.Header.Has("Range") && RangeStillApplies(r, f)) {
    Result<std::vector<internal::ByteRange>> parsed = internal::ParseRange(r.Header.Get("Range"), f.Size);
    // An error such as ErrRangeUnit enters neither branch: ranges stays empty and the whole file
    // goes out with 200.
    if (parsed) {
      ranges = std::move(*parsed);
    } else if (parsed.error().Is(internal::ErrRangeNotSatisfiable)) {
      h.Set("Content-Range", Sprintf("bytes */%d", f.Size));
      co_await WriteError(w, "416 requested range not satisfiable", 416);
      co_return;
    }
  }
  const bool head = r.Method == "HEAD";
  StreamResponse(r);
  // No larger than the file, so small files cost little; the ranges of one answer use the buffer
  // in turn.
  auto buf = std::make_shared<std::vector<uint8_t>>(std::min<size_t>(kChunk, std::max<int64_t>(f.Size, 1)));
  if (ranges.empty()) {
    h.Set("Content-Type", type);
    h.Set("Content-Length", std::to_string(f.Size));
    w.WriteHeader(200);
    // HEAD gets the headers of the matching GET, Content-Length included, and stops before the
    // body.
    if (head) co_return;
    (void)co_await CopyRange(w, r.Context(), f.Fd, buf, internal::ByteRange{0, f.Size});
    co_return;
  }
  if (ranges.size() == 1) {
    h.Set("Content-Type", type);
    h.Set("Content-Range", ContentRange(ranges[0], f.Size));
    h.Set("Content-Length", std::to_string(ranges[0].Length));
    w.WriteHeader(206);
    if (head) co_return;
    (void)co_await CopyRange(w, r.Context(), f.Fd, buf, ranges[0]);
    co_return;
  }
  const std::string boundary = RandomBoundary();
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  // Content-Length must be the exact sum of part heads, range bytes and closing delimiter, so all
  // are measured before anything is sent. The closing one takes 40 bytes: 32 digits and 8
  // characters around them.
  int64_t total = static_cast<int64_t>(closing.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    total += static_cast<int64_t>(PartHead(boundary, type, ranges[i], f.Size, i == 0).size()) + ranges[i].Length;
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) co_return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string part = PartHead(boundary, type, ranges[i], f.Size, i == 0);
    Status wrote = co_await w.Write(net::AsBytes(part));
    if (!wrote) co_return;
    Status copied = co_await CopyRange(w, r.Context(), f.Fd, buf, ranges[i]);
    // Later parts would land at the wrong place in the body, so the answer stops short of its
    // Content-Length.
    if (!copied) co_return;
  }
  (void)co_await w.Write(net::AsBytes(closing));
}

asio::awaitable<void> ServeFiles(std::shared_ptr<const FileRoot> root, ResponseWriter& w, Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    co_await WriteError(w, "405 method not allowed", 405);
    co_return;
  }
  std::string path = r.URL.Path;
  // StripPrefix can leave an empty path; as "/" it names the root with its slash, and Locate asks
  // for no redirect.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  std::function<Result<Located>()> job = std::bind_front(&Locate, root, path);
  Result<Located> found = co_await RunBlocking(r.Context(), std::move(job));
  if (!found) {
    const Error& err = found.error();
    if (err.Is(ErrNoSuchFile)) {
      co_await WriteError(w, "404 page not found", 404);
    } else if (err.Is(ErrFilePermission) || err.Is(ErrOutsideRoot)) {
      co_await WriteError(w, "403 Forbidden", 403);
    } else if (!r.Context().Err()) {
      co_await WriteError(w, "500 Internal Server Error", 500);
    }
    co_return;
  }
  switch (found->kind) {
    case Located::kAddSlash: {
      // The address is relative: at "/files/docs" a browser turns "docs/" into "/files/docs/", so
      // a prefix taken off by StripPrefix need not be known here.
      std::string location = PathEscape(found->Name) + "/";
      if (!r.URL.RawQuery.empty()) location += "?" + r.URL.RawQuery;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      co_return;
    }
    case Located::kListing: {
      std::string page = Listing(found->Entries);
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)co_await w.Write(net::AsBytes(page));
      co_return;
    }
    case Located::kFile: break;
  }
  co_await ServeContent(w, r, std::move(*found));
}

// How much of an escaped path spells `prefix` once unescaped: as many segments as the prefix
// has, however the client escaped them (a prefix with a blank or letters beyond ASCII has more
// than one escaped form); npos when they spell something else.
size_t EscapedPrefixLength(std::string_view raw, std::string_view prefix) {
  // For the prefix "/my files/" the second slash is wanted. In "/my%20files/x" it is at index 11,
  // and the result is 12, although the prefix itself has 10 characters. For "/my files" the same
  // slash ends the part without belonging to it, which gives 11.
  const bool ends_in_slash = prefix.ends_with('/');
  // The slash of raw that ends its part: the prefix's last one, or the one after it.
  const size_t wanted = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '/')) + (ends_in_slash ? 0 : 1);
  size_t end = 0, seen = 0;
  for (; end < raw.size(); ++end) {
    if (raw[end] == '/' && ++seen == wanted) break;
  }
  if (ends_in_slash) {
    // raw ran out before the wanted slash; an escaped one, %2F, is not counted as a separator.
    if (seen < wanted) return std::string_view::npos;
    ++end;
  }
  Result<std::string> spelled = PathUnescape(raw.substr(0, end));
  if (!spelled || *spelled != prefix) return std::string_view::npos;
  return end;
}

asio::awaitable<void> ServeStripped(std::string prefix, HandlerPtr next, ResponseWriter& w, Request& r) {
  if (!r.URL.Path.starts_with(prefix)) {
    co_await NotFound(w, r);
    co_return;
  }
  std::string raw = r.URL.RawPath;
  // 0 serves for an empty RawPath, which is left as it is. npos has to be caught before substr,
  // which throws on a start past the end.
  size_t raw_prefix = raw.empty() ? 0 : EscapedPrefixLength(raw, prefix);
  if (raw_prefix == std::string_view::npos) {
    co_await NotFound(w, r);
    co_return;
  }
  // next works on a copy that lives in this coroutine until ServeHTTP is done; the caller's
  // request keeps its full path.
  Request inner = r;
  inner.URL.Path = r.URL.Path.substr(prefix.size());
  if (!raw.empty()) inner.URL.RawPath = raw.substr(raw_prefix);
  co_await next->ServeHTTP(w, inner);
}

// One range-spec of a set: "a-b", "a-" or "-n".
std::optional<internal::ByteRange> ParseSpec(std::string_view spec, int64_t size, bool& malformed) {
  auto number = [&](std::string_view digits, int64_t& out) {
    // 18 digits always fit int64_t, so the sum below cannot overflow; a longer number counts as
    // malformed.
    if (digits.empty() || digits.size() > 18) return false;
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) {
    malformed = true;
    return std::nullopt;
  }
  std::string_view first = Trim(spec.substr(0, dash), " \t");
  std::string_view last = Trim(spec.substr(dash + 1), " \t");
  int64_t a = 0, b = 0;
  if (first.empty()) {
    if (!number(last, b)) {
      malformed = true;
      return std::nullopt;
    }
    // "-0", or a suffix of an empty file, is well formed but selects nothing.
    if (b == 0 || size == 0) return std::nullopt;
    // "-500" of a 300-byte file becomes all 300 bytes, from position 0.
    b = std::min(b, size);
    return internal::ByteRange{size - b, b};
  }
  if (!number(first, a) || (!last.empty() && !number(last, b)) || (!last.empty() && b < a)) {
    malformed = true;
    return std::nullopt;
  }
  if (a >= size) return std::nullopt;
  // "200-999" of 300 bytes ends at 299, giving Start 200 and Length 100. With a below size and b
  // not below a, Length is at least 1.
  int64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
  return internal::ByteRange{a, end - a + 1};
}

// Runs on the blocking pool.
Result<Located> Describe(std::shared_ptr<OwnedFd> fd, std::string name) {
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(name, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s: not a regular file", name);
  Located out;
  // Release moves the descriptor out of the shared holder, which is then empty; on the errors
  // above the holder still owns and closes it.
  BRINMOR_TRY(FillFile(out, OwnedFd(fd->Release()), st, std::move(name)));
  return out;
}

}  // namespace

// An error comes back before w has been touched, so the caller can still answer. Ok means that
// ServeContent ran, not that the body went out whole. The shared holder is needed because
// std::function takes only copyable callables, and OwnedFd can only be moved.
asio::awaitable<Status> ServeFileContent(ResponseWriter& w, Request& r, std::string name, OwnedFd fd) {
  auto held = std::make_shared<OwnedFd>(std::move(fd));
  std::function<Result<Located>()> job = std::bind_front(&Describe, held, std::move(name));
  Result<Located> found = co_await RunBlocking(r.Context(), std::move(job));
  if (!found) co_return found.error();
  co_await ServeContent(w, r, std::move(*found));
  co_return Ok();
}

// The bound shared pointer keeps the root's descriptor open for as long as the handler exists.
HandlerPtr FileServer(std::shared_ptr<const FileRoot> root) { return MakeHandler(std::bind_front(&ServeFiles, root)); }

HandlerPtr StripPrefix(std::string prefix, HandlerPtr next) {
  return MakeHandler(std::bind_front(&ServeStripped, std::move(prefix), std::move(next)));
}

namespace internal {

// Gives the ranges to send, in the order asked for. An empty vector means that the whole file is
// to be sent, so a set that selects no byte must be an error instead.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  header = Trim(header, " \t");
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFold(Trim(header.substr(0, eq), " \t"), "bytes")) {
    return Error(ErrRangeUnit);
  }
  std::string_view set = header.substr(eq + 1);
  std::vector<ByteRange> ranges;
  bool malformed = false;
  size_t specs = 0;
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view spec = Trim(set.substr(0, comma), " \t");
    // Empty elements, as in "bytes=,0-1", are passed over and not counted.
    if (!spec.empty()) {
      ++specs;
      if (auto r = ParseSpec(spec, size, malformed)) ranges.push_back(*r);
      // One malformed spec refuses the whole field, even when ranges before it were good.
      if (malformed) return Error(ErrRangeNotSatisfiable);
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (specs == 0 || ranges.empty()) return Error(ErrRangeNotSatisfiable);
  // For 100 bytes, "0-59,40-99" asks for 60 + 60 = 120 and gets the whole file; "0-9,20-29" asks
  // for 20 and gets two parts.
  int64_t asked = 0;
  for (const ByteRange& r : ranges) asked += r.Length;
  // Overlapping or excessive sets would make a small file a large answer: send it whole instead.
  if (ranges.size() > kMaxRanges || asked > size) return std::vector<ByteRange>{};
  return ranges;
}

}  // namespace internal

}  // namespace brinmor::platform::http
