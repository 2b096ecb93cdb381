// The stream multiplexer's frame reader, as the server role's session meets a peer: the input
// is what the peer sends. Streams it opens are accepted and echoed, so that data, window
// updates, half-closes and resets meet streams that read and write.
//
// What must hold: no crash, no sanitizer report, and the session ends once the peer's bytes do
// (nothing waits for ever).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "harness.h"
#include "platform/yamux/frame.h"
#include "platform/yamux/session.h"

namespace brinmor::fuzz {
namespace {

namespace net = platform::net;
namespace yamux = platform::yamux;

asio::awaitable<void> Echo(net::ConnPtr stream, bool half_close) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    Result<size_t> n = co_await stream->Read(buf);
    if (!n) break;
    if (!co_await stream->Write(std::span<const uint8_t>(buf).first(*n))) break;
  }
  if (half_close) (void)co_await stream->CloseWrite();
  stream->Close();
}

asio::awaitable<void> Serve(net::ConnPtr conn, uint8_t choice, std::string_view /*rest*/) {
  yamux::Options options;
  options.EnableKeepAlive = false;
  // Small limits, so that the input can reach them.
  options.AcceptBacklog = 1 + (choice & 3);
  options.MaxStreams = (choice & 4) ? 3 : 0;
  options.MaxStreamWindowSize = (choice & 8) ? 1 << 20 : yamux::kInitialWindow;
  Result<std::unique_ptr<yamux::Session>> session = yamux::Server(conn, options);
  BRINMOR_FUZZ_CHECK(session.has_value());
  for (int accepted = 0;; ++accepted) {
    Result<net::ConnPtr> stream = co_await (*session)->Accept();
    if (!stream) break;
    // The streams run beside the accept loop and end with the session.
    asio::co_spawn(conn->Executor(), Echo(*stream, accepted % 2 == 0), asio::detached);
  }
  Error why = co_await (*session)->Wait();
  BRINMOR_FUZZ_CHECK(why.Is(yamux::ErrSessionShutdown));
  BRINMOR_FUZZ_CHECK((*session)->IsClosed());
}

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return brinmor::fuzz::ServeInput(data, size, 256 * 1024, brinmor::fuzz::PieceByte::kNext, brinmor::fuzz::Serve);
}
