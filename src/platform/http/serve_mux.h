#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::platform::http {

// Routes requests by pattern:
//   "/static/x"         that path only
//   "/static/"          that path and everything below it ("/" catches every path)
//   "GET /items/{id}"   one method (GET also serves HEAD); {id} matches one segment
//   "/files/{rest...}"  the rest of the path; "/a/{$}" the path "/a/" only
// The most specific matching pattern wins. Patterns that overlap with neither more specific than
// the other, and a pattern registered twice, are refused. A path only other methods match is
// answered 405 with Allow; no match 404; a subtree root without its slash, and a path not in
// clean form, 301. Routes may be added while requests are served.
class ServeMux final : public Handler {
 public:
  ServeMux();
  ~ServeMux() override;

  Status Handle(std::string_view pattern, HandlerPtr handler);
  Status HandleFunc(std::string_view pattern, ServeFunc fn) { return Handle(pattern, MakeHandler(std::move(fn))); }

  struct Route {
    HandlerPtr Handler;  // never null: a 404, 405 or redirect handler when no pattern serves it
    std::string Pattern;  // the pattern that serves the request or its redirect; empty for none
  };
  // The handler and pattern that would serve the request; path values are not set.
  Route Handler(const Request& r) const;

  // Sets the request's Pattern and path values, then calls the route's handler.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  struct Pattern;

 private:
  struct Match;
  Match Find(const Request& r) const;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Pattern>> patterns_;
};

// The pattern text that matches `path` as written: each segment escaped, so that a blank (else
// read as the end of a method), a brace (a wildcard) or a percent sign is matched as itself.
std::string PatternPath(std::string_view path);

}  // namespace brinmor::platform::http
