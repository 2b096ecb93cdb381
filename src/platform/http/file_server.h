#pragma once

// A static-file handler over a FileRoot: files are streamed through a bounded buffer (read on the
// blocking pool), never read whole; folders are answered with their index.html or a listing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/file_root.h"
#include "platform/http/handler.h"

namespace brinmor::platform::http {

// Serves GET and HEAD (other methods: 405 with Allow) for the file the request path names below
// root:
//   - a regular file with Content-Length, Last-Modified, an ETag, Accept-Ranges and a content type
//     from the name's extension, else from the first bytes (a type set by an outer handler stays);
//   - If-Match and If-Unmodified-Since (412), If-None-Match and If-Modified-Since (304), byte
//     ranges (one: 206 with Content-Range; several: multipart/byteranges; none satisfiable: 416),
//     honoured only while If-Range still matches;
//   - a folder asked for without its trailing slash: 301 to the name with it; with it: its
//     index.html when that is a regular file, else an HTML listing of its entries (names escaped,
//     folders with a trailing slash, sorted by name);
//   - a missing file 404, one that may not be read, a path that leads out of the root, or a file
//     that is neither regular nor a folder 403.
// A file's answer is streamed without the server's whole-answer write limit (StreamResponse):
// each write still has that limit, so a client that stops reading is let go.
HandlerPtr FileServer(std::shared_ptr<const FileRoot> root);

// Removes prefix from the request path (and its escaped form) before next sees it; a request
// whose path does not start with prefix is answered 404.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr next);

// Serves an open regular file as FileServer serves one: validators from its file information,
// conditional requests, byte ranges, a content type from `name`'s extension (else from the first
// bytes), streamed the same way. The file information and the first bytes are read on the
// blocking pool; when that fails nothing is written and the error is returned.
asio::awaitable<Status> ServeFileContent(ResponseWriter& w, Request& r, std::string name, OwnedFd fd);

namespace internal {

struct ByteRange {
  int64_t Start = 0;  // offset of the first byte in the file
  int64_t Length = 0;  // bytes from Start, never past the end of the file
  bool operator==(const ByteRange&) const = default;
};

// A Range header that is not of the unit "bytes": the header is ignored.
inline constexpr Sentinel ErrRangeUnit{"range unit is not bytes"};
// A malformed range set, or one no range of which lies within the file: 416.
inline constexpr Sentinel ErrRangeNotSatisfiable{"invalid range"};

// The satisfiable ranges of a Range header for a file of `size` bytes, clipped to it, in the
// order given. An empty list means the whole file (ranges that together ask for more bytes than
// the file has, or more than 64 ranges, are served as the whole file, not as parts).
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace internal

}  // namespace brinmor::platform::http
