#pragma once

// What the fuzz targets share: reading the input, playing the peer of a connection, and the
// checks whose failure is a finding.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/net/conn.h"

namespace brinmor::fuzz {

namespace asio = boost::asio;

// A property of the parser that did not hold: prints it with the input's size and aborts, so
// that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(std::string_view what);
#define BRINMOR_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::brinmor::fuzz::Fail(__FILE__ ":" BRINMOR_FUZZ_STR(__LINE__) ": " #cond))
#define BRINMOR_FUZZ_STR(x) BRINMOR_FUZZ_STR2(x)
#define BRINMOR_FUZZ_STR2(x) #x

// The input, consumed from the front: a target takes its choices (a mode, a piece size) first
// and gives the rest to the parser.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}
  // The next byte, or 0 when none is left.
  uint8_t Byte();
  std::span<const uint8_t> Rest() const { return rest_; }
  std::string_view RestText() const { return platform::net::AsText(rest_); }

 private:
  std::span<const uint8_t> rest_;
};

// The size of the pieces a peer writes, from one byte of the input: the whole input at once most
// often, else pieces of 1 to 64 bytes, so that a reader also meets messages split anywhere.
size_t PieceSize(uint8_t choice);

// What plays the server's part on the connection whose peer writes the input.
using ServeFunc = std::function<asio::awaitable<void>(platform::net::ConnPtr conn)>;

// Runs serve on a fresh io_context against a peer that writes `bytes` in pieces of `piece`
// bytes, then ends its writing side, and reads and drops whatever serve writes. Returns when
// nothing is left to run. An exception that escapes is a finding (nothing of ours throws
// across its interfaces): it ends the process.
void ServeBytes(std::span<const uint8_t> bytes, size_t piece, const ServeFunc& serve);

// What plays the server's part for one input of ServeInput: `choice` is the input's first byte,
// `rest` what the peer writes.
using ChoiceServeFunc =
    std::function<asio::awaitable<void>(platform::net::ConnPtr conn, uint8_t choice, std::string_view rest)>;

// Where the piece size of ServeInput comes from: a byte of its own after the choice, or the
// choice byte itself.
enum class PieceByte { kNext, kChoice };

// The whole of a target that serves what a peer writes: an input over max_size is refused (-1:
// libFuzzer keeps it out of the corpus); else the first byte is the choice, the piece size is read
// as piece_byte says, and the rest goes through ServeBytes. Returns what the target returns.
int ServeInput(const uint8_t* data, size_t size, size_t max_size, PieceByte piece_byte, const ChoiceServeFunc& serve);

// Runs one coroutine to its end on a fresh io_context.
void Run(std::function<asio::awaitable<void>()> task);

}  // namespace brinmor::fuzz
