#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/http/handler.h"

namespace brinmor::platform::http {

// A ResponseWriter that keeps what a handler answers, for tests of handlers.
class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  asio::awaitable<Status> Write(net::Bytes data) override;
  asio::awaitable<Status> Flush() override;
  // Refused: a recorder has no connection.
  asio::awaitable<Result<net::ConnPtr>> Hijack() override;

  // The status written, 200 when the handler wrote a body or nothing.
  int Code() const { return code_ == 0 ? 200 : code_; }
  bool WroteHeader() const { return code_ != 0; }
  // The header as it stood when the status was written (or as it stands now, before that).
  const http::Header& ResultHeader() const { return code_ == 0 ? header_ : snapshot_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  http::Header header_;
  http::Header snapshot_;
  int code_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request as a server would hand it to its handler, for tests: the target is a request-line
// target ("/a?b=c"); Host is "example.com" unless the target is absolute. The body, when given,
// is held in memory.
Result<Request> NewServerRequest(brinmor::Context ctx, std::string method, std::string_view target,
                                 std::string body = {});

}  // namespace brinmor::platform::http
