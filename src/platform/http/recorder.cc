/*
 * Records a handler's answer in memory and builds requests to feed it. A code_ of zero means no
 * status yet; Write and Flush then set 200 first, as a handler would expect.
 */
#include "platform/http/recorder.h"

namespace brinmor::platform::http {

void ResponseRecorder::WriteHeader(int status) {
  if (code_ != 0) return;
  code_ = status;
  // A copy, so header changes made after the status do not show in ResultHeader.
  snapshot_ = header_;
}

asio::awaitable<Status> ResponseRecorder::Write(net::Bytes data) {
  if (code_ == 0) WriteHeader(200);
  body_.append(net::AsText(data));
  co_return Ok();
}

asio::awaitable<Status> ResponseRecorder::Flush() {
  if (code_ == 0) WriteHeader(200);
  ++flushes_;
  co_return Ok();
}

asio::awaitable<Result<net::ConnPtr>> ResponseRecorder::Hijack() { co_return Error(ErrNotSupported); }

Result<Request> NewServerRequest(brinmor::Context ctx, std::string method, std::string_view target,
                                 std::string body) {
  BRINMOR_TRY_ASSIGN(auto u, URL::ParseRequestURI(target));
  Request r(ctx);
  r.Method = std::move(method);
  r.RequestURI = std::string(target);
  // Host is read before u is moved into r.URL.
  r.Host = u.Host.empty() ? "example.com" : u.Host;
  r.URL = std::move(u);
  r.RemoteAddr = "192.0.2.1:1234";
  r.SetBody(std::move(body));
  return r;
}

}  // namespace brinmor::platform::http
