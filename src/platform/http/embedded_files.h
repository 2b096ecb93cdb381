#pragma once

// A static-file handler over files compiled into the program (a table that the build makes with
// brinmor_embed_files(... DETAILS ...)): the same answers as a file server, from memory.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace brinmor::platform::http {

// One embedded file, as the build's table gives it.
struct EmbeddedAsset {
  // Slash-separated, relative to the set's root ("assets/app.js").
  std::string_view Name;
  std::string_view Bytes;
  // The content type of the name's extension.
  std::string_view ContentType;
  // A strong entity tag of the bytes, with its quotes.
  std::string_view ETag;
};

class EmbeddedFileSet {
 public:
  // The table must outlive the set (the build's tables are constants); `modified` is the time
  // the set was built, given as Last-Modified and compared with If-Modified-Since.
  EmbeddedFileSet(std::span<const EmbeddedAsset> files, std::chrono::system_clock::time_point modified);

  // The file of that name, or null.
  const EmbeddedAsset* Find(std::string_view name) const;
  // Whether the name ("" the root, else without a trailing slash) is a folder of the set.
  bool IsFolder(std::string_view name) const;
  // The entries directly inside a folder, sorted, folders with a trailing slash.
  std::vector<std::string> Entries(std::string_view folder) const;
  std::chrono::system_clock::time_point Modified() const { return modified_; }

 private:
  std::map<std::string, const EmbeddedAsset*, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;
  std::chrono::system_clock::time_point modified_;
};

// Serves GET and HEAD (other methods: 405 with Allow) for the name the request path gives:
//   - a file with its content type, Content-Length, ETag, Last-Modified and Accept-Ranges;
//     If-None-Match and If-Modified-Since answer 304; one byte range 206 with Content-Range,
//     none satisfiable 416, several the whole file;
//   - a folder with its trailing slash: its index.html, else a listing of its entries; without
//     it, a 301 to the name with it; a name ending in "index.html" a 301 to its folder;
//   - a name the set does not hold, one with a "." or ".." segment among them, 404.
// Redirects are relative, so the handler may sit below a stripped prefix.
HandlerPtr EmbeddedFileServer(std::shared_ptr<const EmbeddedFileSet> files);

}  // namespace brinmor::platform::http
