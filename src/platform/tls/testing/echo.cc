/*
 * Answers one line over TLS and closes, as the far end for tests. A failed handshake skips reading
 * and writing and goes straight to Close.
 */
#include "platform/tls/testing/echo.h"

#include <cstdint>
#include <string>

#include "platform/base/context.h"

namespace brinmor::platform::tls::testing {

boost::asio::awaitable<void> EchoLine(net::ConnPtr raw, std::shared_ptr<const ServerContext> config) {
  auto conn = Conn::Server(std::move(raw), std::move(config));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  Status shook = co_await conn->Handshake(ctx);
  // The time limit covers the handshake alone; the reads below have none.
  cancel();
  std::string line;
  uint8_t buf[256];
  while (shook && line.find('\n') == std::string::npos) {
    auto n = co_await conn->Read(buf);
    // If the peer ends before a newline, what has arrived is still echoed: "ab" gives "echo: ab".
    if (!n) break;
    line.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (shook) {
    Status st = co_await conn->Write(net::AsBytes("echo: " + line));
    if (st) st = co_await conn->CloseWrite();
  }
  conn->Close();
}

}  // namespace brinmor::platform::tls::testing
