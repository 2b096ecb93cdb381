#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::http {

// Query parameters or form values: each key with its values in order. Encode writes the keys
// sorted.
class Values {
 public:
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return map_.empty(); }
  // "a=1&b=x+y", keys sorted, each part escaped with QueryEscape.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Parses "a=1&b=2". A malformed pair is skipped and the first such error returned together with
// what could be read.
struct ParsedQuery {
  http::Values Values;
  Error Err;
};
ParsedQuery ParseQuery(std::string_view query);

// Escaping of URL parts: a query component (blank as "+"), a path segment ("/" escaped) and a
// whole path ("/" kept).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// A parsed URL: scheme://user:password@host/path?query#fragment. Path is held decoded; RawPath
// keeps the escaped form when it differs from the default escaping of Path (an encoded "/").
struct URL {
  std::string Scheme;  // lower-cased, without ":"; empty for a relative reference
  std::string Opaque;  // the part after "scheme:" of a URL without "//" or "/", such as mailto:x
  std::optional<std::string> Username;  // decoded; none without userinfo, empty for "@host"
  std::optional<std::string> Password;  // decoded; none unless the userinfo holds a ":"
  std::string Host;  // host or host:port, IPv6 literals in brackets
  std::string Path;  // decoded ("/a b"), so an escaped "/" is lost here: see RawPath
  std::string RawPath;  // the escaped path, only when it differs from Path's default escaping
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;  // still escaped, without the "?"
  std::string Fragment;  // decoded, without the "#"

  // Parses an absolute or relative URL reference.
  static Result<URL> Parse(std::string_view raw);
  // Parses the target of a request line: an absolute path ("/a?b"), an absolute URL, or "*".
  // Fragments are not allowed.
  static Result<URL> ParseRequestURI(std::string_view raw);

  std::string String() const;
  // The URL with the password replaced by "xxxxx".
  std::string Redacted() const;
  // The escaped path: RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  // Path and query as sent in a request line: "/a/b?c" ("/" for an empty path).
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // The host without port and brackets; the port, or empty.
  std::string Hostname() const;
  std::string Port() const;
  Values Query() const { return ParseQuery(RawQuery).Values; }
  // Resolves a reference against this URL as a base.
  URL ResolveReference(const URL& ref) const;

  // Sets Path from an escaped path, keeping RawPath when it is needed.
  Status SetEscapedPath(std::string_view escaped);
};

// Lexical cleaning of a slash-separated path: "." and ".." segments and repeated slashes are
// removed; the result is "." for an empty path.
std::string CleanPath(std::string_view p);

}  // namespace brinmor::platform::http
