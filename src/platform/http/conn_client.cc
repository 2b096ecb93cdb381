/*
 * Turns one request into wire bytes and reads one answer from a connection the caller holds.
 * SerializeRequest builds the text without touching the network. ReadResponse parses heads through
 * one Reader, then either hands the connection back with the leftover bytes in front or moves
 * reader and connection into a ConnBody for later reads. The same Reader has to serve head and
 * body, since it may already hold body bytes when the head is done.
 */
#include "platform/http/conn_client.h"

#include <memory>

#include "platform/base/format.h"
#include "platform/http/buffered_conn.h"
#include "platform/http/wire.h"

namespace brinmor::platform::http {

namespace {

// The body of an answer, read through the reader that parsed its head.
class ConnBody final : public Body {
 public:
  ConnBody(net::ConnPtr conn, std::unique_ptr<internal::Reader> reader)
      : conn_(std::move(conn)), reader_(std::move(reader)) {}

  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return Error(ErrBodyReadAfterClose);
    co_return co_await reader_->ReadBody(buf);
  }
  void Close() override { closed_ = true; }

 private:
  net::ConnPtr conn_;  // keeps the connection the reader reads from
  std::unique_ptr<internal::Reader> reader_;
  bool closed_ = false;
};

}  // namespace

Result<std::string> SerializeRequest(const Request& req) {
  Header h;
  std::string host = req.Host;
  if (host.empty()) host = req.URL.Host;
  h.Set("Host", host);
  for (const auto& [k, v] : req.Header) {
    // Host and framing are worked out here from the request itself; copying these fields as well
    // could send two conflicting values.
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    h.AddRaw(k, v);
  }
  const auto* body = dynamic_cast<const StringBody*>(req.Body.get());
  if (req.Body && !body) return Error("http: a request written on a connection needs its body in memory");
  // A ContentLength of -1 sends the body "abc" as one chunk followed by the last chunk. Otherwise
  // the length sent is the real size of the body, not the ContentLength field.
  bool chunked = body && req.ContentLength < 0;
  if (chunked)
    h.Set("Transfer-Encoding", "chunked");
  else if (body || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")
    h.Set("Content-Length", std::to_string(body ? body->Data().size() : 0));
  std::string target = req.URL.RequestURI();
  if (target.empty()) target = "/";
  std::string out = internal::SerializeRequestHead(req.Method, target, h);
  if (chunked) {
    internal::AppendChunk(out, net::AsBytes(body->Data()));
    internal::AppendLastChunk(out);
  } else if (body) {
    out += body->Data();
  }
  return out;
}

asio::awaitable<Result<ConnResponse>> ReadResponse(net::ConnPtr conn, std::string method, uint32_t header_limit) {
  auto reader = std::make_unique<internal::Reader>(conn.get());
  const bool connect = method == "CONNECT";
  Result<internal::MessageHead> head = Error(internal::ErrMalformed);
  for (;;) {
    // The answer to CONNECT has no body, whatever it declares; neither has the answer to HEAD.
    head = co_await reader->ReadResponseHead(header_limit, connect || method == "HEAD");
    if (!head) co_return head.error();
    // A 100 or 103 head goes round again for the next one. 101 leaves the loop, because no further
    // HTTP head follows a protocol switch.
    if (head->Status >= 100 && head->Status < 200 && head->Status != 101) continue;
    break;
  }
  ConnResponse out;
  Response& r = out.Answer;
  r.StatusCode = head->Status;
  r.Status = Sprintf("%d %s", head->Status, head->Reason);
  r.Proto = head->Version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.Header = std::move(head->Header);
  r.ContentLength = head->Chunked ? -1 : head->ContentLength;
  if (head->Status == 101 || (connect && head->Status >= 200 && head->Status < 300)) {
    // Bytes read past the head already belong to the new protocol and would be lost with the
    // reader if they were not put back.
    std::string rest = reader->TakeBuffered();
    out.Buffered = rest.size();
    r.Upgraded = internal::WithBuffered(conn, std::move(rest));
    r.Body = std::make_shared<StringBody>("");
    co_return out;
  }
  if (!head->HasBody) {
    r.Body = std::make_shared<StringBody>("");
    co_return out;
  }
  r.Body = std::make_shared<ConnBody>(std::move(conn), std::move(reader));
  co_return out;
}

}  // namespace brinmor::platform::http
