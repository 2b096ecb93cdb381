/*
 * Buffers both directions of an SMTP connection, splitting input into lines or raw chunks and
 * collecting output until it is flushed. ReadLine and Peek take bytes from the input buffer and
 * call Fill when they need more; Fill first flushes queued output, so the peer has the replies
 * before this side waits. Read failures and overlong lines stay in sticky_ and fail later reads,
 * whereas write failures are only returned by Flush.
 */
#include "platform/smtp/text_conn.h"

#include <cstring>

#include "platform/smtp/errors.h"

namespace brinmor::platform::smtp {

namespace {
// Room for pipelined commands and large reads of message data.
constexpr size_t kBufferSize = 32 * 1024;
}  // namespace

TextConn::TextConn(net::ConnPtr conn, size_t line_limit, Duration read_timeout, Duration write_timeout,
                   DebugFunc debug)
    : conn_(std::move(conn)),
      line_limit_(line_limit),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      debug_(std::move(debug)),
      in_(kBufferSize) {}

asio::awaitable<Status> TextConn::Fill() {
  if (sticky_) co_return sticky_;
  // A failed write is not this read's failure: the peer's end shows in the read.
  if (!out_.empty()) (void)co_await Flush();
  // Moving unread bytes to the front makes room at the end, but invalidates views returned earlier
  // by ReadLine or Peek.
  if (start_ > 0) {
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == in_.size()) {
    // A line that fills the whole buffer is too long whatever the limit.
    sticky_ = ErrSMTPLineTooLong;
    co_return sticky_;
  }
  if (read_timeout_ > Duration()) conn_->SetReadDeadline(Clock::now() + read_timeout_.Chrono());
  auto n = co_await conn_->Read(net::MutableBytes(in_.data() + end_, in_.size() - end_));
  if (!n) {
    sticky_ = n.error();
    co_return sticky_;
  }
  end_ += *n;
  co_return Ok();
}

// Carries the line length across calls, so a line consumed in pieces is still measured whole. With
// a limit of 5, "abc\r\n" twice passes: the first line reaches 4, the second 1 + 4 = 5, and 1
// carries over.
bool TextConn::Count(const uint8_t* p, size_t n) {
  if (line_limit_ == 0) return true;
  const uint8_t* e = p + n;
  size_t length = cur_line_length_;
  while (p < e) {
    auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', e - p));
    if (!lf) {
      length += e - p;
      break;
    }
    // The bytes before the line feed end the current line; the line feed starts the next.
    length += lf - p;
    if (length > line_limit_) break;
    length = 1;
    p = lf + 1;
  }
  cur_line_length_ = length;
  if (length <= line_limit_) return true;
  sticky_ = ErrSMTPLineTooLong;
  return false;
}

asio::awaitable<Result<std::string_view>> TextConn::ReadLine() {
  size_t searched = start_;
  for (;;) {
    if (sticky_) co_return std::unexpected(sticky_);
    auto* base = reinterpret_cast<const char*>(in_.data());
    if (auto* lf = static_cast<const char*>(std::memchr(base + searched, '\n', end_ - searched))) {
      std::string_view line(base + start_, lf - (base + start_));
      if (!Count(in_.data() + start_, line.size() + 1)) co_return std::unexpected(sticky_);
      start_ = lf - base + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      co_return line;
    }
    // A line already beyond the limit fails before its end arrives.
    if (line_limit_ > 0 && cur_line_length_ + (end_ - start_) > line_limit_) {
      sticky_ = ErrSMTPLineTooLong;
      co_return std::unexpected(sticky_);
    }
    // Fill may shift the data, so the position is kept relative to start_. With start_ 100 and
    // end_ 140, the search resumes at 40 after the shift, skipping bytes already scanned.
    size_t offset = end_ - start_;
    BRINMOR_CO_TRY(co_await Fill());
    searched = start_ + offset;
  }
}

asio::awaitable<Result<std::span<uint8_t>>> TextConn::Peek() {
  if (sticky_) co_return std::unexpected(sticky_);
  if (start_ == end_) {
    start_ = end_ = 0;
    BRINMOR_CO_TRY(co_await Fill());
  }
  co_return std::span<uint8_t>(in_.data() + start_, end_ - start_);
}

// n must not exceed the size of the span from the preceding Peek; nothing here checks it.
Status TextConn::Consume(size_t n) {
  if (!Count(in_.data() + start_, n)) return std::unexpected(sticky_);
  start_ += n;
  return Ok();
}

void TextConn::AddLine(std::string_view line, bool transcribe) {
  out_.append(line);
  out_.append("\r\n");
  if (transcribe && debug_) {
    out_transcript_.append(line);
    out_transcript_.append("\r\n");
  }
}

asio::awaitable<Status> TextConn::Flush() {
  if (out_.empty()) co_return Ok();
  if (write_timeout_ > Duration()) conn_->SetWriteDeadline(Clock::now() + write_timeout_.Chrono());
  Status st = co_await conn_->Write(net::AsBytes(out_));
  // Cleared even on failure, so a later Flush never resends these bytes.
  out_.clear();
  // A non-empty transcript implies debug_ is set, since AddLine checks it.
  if (st && !out_transcript_.empty()) debug_(out_transcript_);
  out_transcript_.clear();
  co_return st;
}

}  // namespace brinmor::platform::smtp
