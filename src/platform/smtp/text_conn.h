#pragma once

// The buffered line reader and reply writer of one connection. The reader counts line lengths
// over the bytes it hands on (one counter: a line feed starts a new line and counts toward it),
// so the limit does not depend on how the input happened to be split into reads; the writer
// gathers reply lines and sends them in one write just before the reader has to wait for the
// network, so pipelined commands get their replies in one batch and a lone command at once.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::smtp {

namespace asio = boost::asio;

// Receives the transcript of a connection: each chunk read or written.
using DebugFunc = std::function<void(std::string_view)>;

class TextConn {
 public:
  // line_limit 0: lines are bounded by the buffer alone. debug may be empty.
  TextConn(net::ConnPtr conn, size_t line_limit, Duration read_timeout, Duration write_timeout, DebugFunc debug);

  // One line without its line feed and a carriage return before it; valid until the next read.
  asio::awaitable<Result<std::string_view>> ReadLine();
  // At least one buffered byte; the view is valid until the next read (Consume leaves it).
  asio::awaitable<Result<std::span<uint8_t>>> Peek();
  // Takes n peeked bytes; with a line limit they are counted, and ErrSMTPLineTooLong (which every
  // later read repeats) refuses them all.
  Status Consume(size_t n);

  // 0 switches the limit off; the counter keeps its value meanwhile.
  void SetLineLimit(size_t limit) { line_limit_ = limit; }

  // Queues one reply line (CR LF added); `transcribe` false keeps it out of the transcript.
  void AddLine(std::string_view line, bool transcribe = true);
  // Sends what is queued.
  asio::awaitable<Status> Flush();
  // Drops what is buffered for reading (after STARTTLS: nothing read in the clear stays).
  void DropInput() { start_ = end_ = 0; }

  // Copies text to the transcript when there is one.
  void Transcribe(std::string_view text) const {
    if (debug_) debug_(text);
  }
  bool Transcribing() const { return static_cast<bool>(debug_); }

 private:
  asio::awaitable<Status> Fill();
  // Counts bytes toward the line limit; false once a line is beyond it.
  bool Count(const uint8_t* p, size_t n);

  net::ConnPtr conn_;
  size_t line_limit_;
  size_t cur_line_length_ = 0;
  Error sticky_;  // a failure that repeats on every later read
  Duration read_timeout_;
  Duration write_timeout_;
  DebugFunc debug_;
  std::vector<uint8_t> in_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string out_;
  std::string out_transcript_;
};

}  // namespace brinmor::platform::smtp
