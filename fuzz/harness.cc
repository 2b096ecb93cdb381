#include "harness.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/net/pipe.h"

namespace brinmor::fuzz {
namespace {

using platform::net::ConnPtr;

// Each direction's buffer, allocated whole for every input: small, so that an input costs what
// its parser does. The peer's writes wait for the reader, as on a socket.
constexpr size_t kPipeCapacity = 16 * 1024;

asio::awaitable<void> WritePieces(ConnPtr peer, std::vector<uint8_t> bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    // The server may close first: the rest is not wanted.
    if (!co_await peer->Write(std::span<const uint8_t>(bytes).subspan(at, n))) co_return;
  }
  (void)co_await peer->CloseWrite();
}

asio::awaitable<void> DrainAndClose(ConnPtr peer) {
  std::vector<uint8_t> buf(16 * 1024);
  while (co_await peer->Read(buf)) {
  }
  peer->Close();
}

// The server's end is closed when serve returns, so that the peer's reads end.
asio::awaitable<void> CloseAfter(asio::awaitable<void> task, ConnPtr conn) {
  co_await std::move(task);
  conn->Close();
}

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

uint8_t Input::Byte() {
  if (rest_.empty()) return 0;
  uint8_t b = rest_.front();
  rest_ = rest_.subspan(1);
  return b;
}

size_t PieceSize(uint8_t choice) {
  static constexpr size_t kSizes[] = {1, 2, 3, 5, 7, 12, 16, 64};
  if (choice < 0x80) return SIZE_MAX;
  return kSizes[choice % std::size(kSizes)];
}

void ServeBytes(std::span<const uint8_t> bytes, size_t piece, const ServeFunc& serve) {
  asio::io_context ioc(1);
  auto [peer, server] = platform::net::Pipe(ioc.get_executor(), kPipeCapacity);
  asio::co_spawn(ioc, WritePieces(peer, {bytes.begin(), bytes.end()}, piece == 0 ? 1 : piece), Rethrow);
  asio::co_spawn(ioc, DrainAndClose(peer), Rethrow);
  asio::co_spawn(ioc, CloseAfter(serve(server), server), Rethrow);
  ioc.run();
}

int ServeInput(const uint8_t* data, size_t size, size_t max_size, PieceByte piece_byte, const ChoiceServeFunc& serve) {
  if (size > max_size) return -1;
  Input in(data, size);
  uint8_t choice = in.Byte();
  size_t piece = PieceSize(piece_byte == PieceByte::kNext ? in.Byte() : choice);
  std::string_view rest = in.RestText();
  ServeBytes(in.Rest(), piece, [&serve, choice, rest](ConnPtr conn) { return serve(conn, choice, rest); });
  return 0;
}

void Run(std::function<asio::awaitable<void>()> task) {
  asio::io_context ioc(1);
  asio::co_spawn(ioc, task(), Rethrow);
  ioc.run();
}

}  // namespace brinmor::fuzz
