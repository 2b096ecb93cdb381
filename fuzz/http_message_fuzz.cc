// HTTP/1.1 message heads and bodies (by length, chunked, or to the end of the connection) as
// the server reads requests from the public side and the reverse proxy reads responses from
// a local service. Up to four messages of one connection are read, as keep-alive allows.
//
// Property: each message that reads completely is written again (its head as our serializer
// writes it, its body in chunks when it came chunked) and reads back to the same method, target
// or status, header fields and body.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/http/wire.h"
#include "platform/net/pipe.h"

namespace brinmor::fuzz {
namespace {

namespace net = platform::net;
namespace hi = platform::http::internal;

constexpr uint32_t kHeaderLimit = 8192;

struct Message {
  hi::MessageHead Head;
  std::string Body;
};

// The rest of the current message's body; an error when it is malformed or cut short.
asio::awaitable<Result<std::string>> ReadBody(hi::Reader& reader, bool lent) {
  std::string body;
  std::vector<uint8_t> own(lent ? 0 : 1000);
  for (;;) {
    net::MutableBytes buf = lent ? net::LentBuffer() : net::MutableBytes(own);
    Result<size_t> n = co_await reader.ReadBody(buf);
    if (!n) {
      if (n.error().Is(net::ErrEOF)) co_return body;
      co_return n.error();
    }
    BRINMOR_FUZZ_CHECK(*n > 0 && *n <= buf.size());
    // Lent bytes are valid until the next suspension: taken now.
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<Result<Message>> ReadMessage(hi::Reader& reader, bool response, uint32_t limit, bool lent) {
  Message m;
  if (response) {
    BRINMOR_CO_TRY_ASSIGN(m.Head, co_await reader.ReadResponseHead(limit, false));
  } else {
    BRINMOR_CO_TRY_ASSIGN(m.Head, co_await reader.ReadRequestHead(limit, nullptr));
  }
  BRINMOR_CO_TRY_ASSIGN(m.Body, co_await ReadBody(reader, lent));
  co_return m;
}

std::string Serialize(const Message& m, bool response) {
  std::string out = response ? hi::SerializeResponseHead(m.Head.Status, m.Head.Header, m.Head.Version)
                             : hi::SerializeRequestHead(m.Head.Method, m.Head.Target, m.Head.Header);
  if (m.Head.Chunked) {
    // Split in two, so that the reader meets more than one chunk.
    std::string_view body = m.Body;
    size_t half = body.size() / 2;
    hi::AppendChunk(out, net::AsBytes(body.substr(0, half)));
    hi::AppendChunk(out, net::AsBytes(body.substr(half)));
    hi::AppendLastChunk(out);
  } else {
    out += m.Body;
  }
  return out;
}

asio::awaitable<void> CheckRoundTrip(const Message& m, bool response) {
  std::string bytes = Serialize(m, response);
  auto [writer, conn] = net::Pipe(co_await asio::this_coro::executor, bytes.size() + 1);
  Status written = co_await writer->Write(net::AsBytes(bytes));
  BRINMOR_FUZZ_CHECK(written.has_value());
  // The end of the connection ends a body that has neither length nor chunks.
  Status closed = co_await writer->CloseWrite();
  BRINMOR_FUZZ_CHECK(closed.has_value());
  hi::Reader reader(conn.get());
  Result<Message> again = co_await ReadMessage(reader, response, 1 << 20, false);
  BRINMOR_FUZZ_CHECK(again.has_value());
  if (response) {
    BRINMOR_FUZZ_CHECK(again->Head.Status == m.Head.Status);
  } else {
    BRINMOR_FUZZ_CHECK(again->Head.Method == m.Head.Method);
    BRINMOR_FUZZ_CHECK(again->Head.Target == m.Head.Target);
  }
  BRINMOR_FUZZ_CHECK(again->Head.Header == m.Head.Header);
  BRINMOR_FUZZ_CHECK(again->Head.Chunked == m.Head.Chunked);
  BRINMOR_FUZZ_CHECK(again->Body == m.Body);
  writer->Close();
  conn->Close();
}

asio::awaitable<void> Serve(net::ConnPtr conn, uint8_t choice, std::string_view /*rest*/) {
  bool response = choice & 1;
  bool lent = choice & 2;
  hi::Reader reader(conn.get());
  for (int i = 0; i < 4; ++i) {
    Result<Message> m = co_await ReadMessage(reader, response, kHeaderLimit, lent);
    if (!m) break;
    BRINMOR_FUZZ_CHECK(m->Head.Version == 10 || m->Head.Version == 11);
    if (m->Head.ContentLength >= 0 && !m->Head.Chunked)
      BRINMOR_FUZZ_CHECK(m->Body.size() == static_cast<uint64_t>(m->Head.ContentLength));
    co_await CheckRoundTrip(*m, response);
    if (!m->Head.KeepAlive) break;
  }
}

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return brinmor::fuzz::ServeInput(data, size, 256 * 1024, brinmor::fuzz::PieceByte::kNext, brinmor::fuzz::Serve);
}
