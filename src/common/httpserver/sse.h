#pragma once

// Writing server-sent events into an HTTP answer. The caller frames the events itself ("id:",
// "event:" and "data:" lines); this only moves bytes and pushes them to the client: a plain
// writer over the answer, a buffered writer that batches small writes, pushes them within a short
// delay and bounds each push by a write deadline, and the event-stream headers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace brinmor::common::httpserver {

namespace asio = boost::asio;

// Where event bytes go.
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // Pushes everything written so far to the client.
  virtual asio::awaitable<Status> Flush() = 0;
  // Takes the bytes; fails as the answer does.
  virtual asio::awaitable<Status> Write(platform::net::Bytes data) = 0;
};

// Marks a response writer whose Flush cannot push bytes to the client (one that keeps the whole
// answer until the handler returns, say): an event stream cannot be served through it.
class FlushUnsupported {
 public:
  virtual ~FlushUnsupported() = default;
};

// Whether Flush of w pushes the answer to the client.
bool SupportsFlush(const platform::http::ResponseWriter& w);

// The plain EventWriter over a response writer, which must outlive it. Flush on a writer that
// cannot flush logs "Response writer does not support flushing" and does nothing else.
std::unique_ptr<EventWriter> NewEventWriter(platform::http::ResponseWriter& w);

// Sets and clears the write deadline of the connection under an answer.
class ResponseController {
 public:
  virtual ~ResponseController() = default;
  // Every write of the answer from now on must end within timeout.
  virtual Status SetWriteDeadline(Duration timeout) = 0;
  // Writes of the answer have no deadline from now on.
  virtual Status ClearWriteDeadline() = 0;
};

// The HTTP server's controller for the answer to r, which must outlive it: the server's
// streaming limits (platform::http::StreamResponse). For a request no server of platform/http
// received it does nothing.
std::unique_ptr<ResponseController> NewResponseController(const platform::http::Request& r);

// Batches writes in front of an EventWriter. Bytes are pushed when less than a tenth of the
// buffer is free, when Flush or Close is called, and at the latest maxDelay after the first byte
// of a batch (an automatic flush on the writer's executor). Every push is bounded by the write
// timeout through the response controller; the first failed push is kept for good and refuses
// every later write. Used from the one task that serves the answer (the automatic flush is
// serialised with it); Close must be awaited before the writer and the answer go.
class BufferedEventWriter {
 public:
  // The defaults the maker's zero values stand for.
  static constexpr int kDefaultBufferSize = 65536;
  static constexpr Duration kDefaultMaxDelay = 10 * Millisecond;
  static constexpr Duration kDefaultWriteTimeout = 5 * Second;

  ~BufferedEventWriter();
  BufferedEventWriter(const BufferedEventWriter&) = delete;
  BufferedEventWriter& operator=(const BufferedEventWriter&) = delete;

  // The count taken and no error; "writer closed" after Close; "writer failed: %w" after a
  // failed push; "flush failed: %w" when the push this write asked for fails.
  asio::awaitable<Result<size_t>> Write(platform::net::Bytes data);
  // Pushes the buffer; a failure is logged ("Failed to flush SSE buffer"), kept, not returned.
  asio::awaitable<void> Flush();
  // The first push failure; none while every push succeeded.
  Error Err() const;
  // Final: pushes what is buffered once, ends the automatic flush and waits for it. No error.
  asio::awaitable<Status> Close();

  // The settings in effect, after the maker's defaults.
  size_t BufferSize() const;
  Duration MaxDelay() const;
  Duration WriteTimeout() const;

  struct State;
  BufferedEventWriter(asio::any_io_executor executor, std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  TaskGroup tasks_;  // the automatic flush; last, so it goes first
};

// A buffered writer over underlying. rc may be null (no deadlines). A buffer size below 1 is
// 65,536 bytes; a delay below 1 ns is 10 ms; a timeout of 0 is 5 s, a negative one no deadline.
// The automatic flush runs on executor (the answer's). Never fails.
std::unique_ptr<BufferedEventWriter> NewBufferedEventWriterWithDeadline(asio::any_io_executor executor,
                                                                        std::unique_ptr<EventWriter> underlying,
                                                                        std::unique_ptr<ResponseController> rc,
                                                                        int buffer_size, Duration max_delay,
                                                                        Duration write_timeout);

// Content-Type "text/event-stream", Cache-Control "no-cache", Connection "keep-alive", replacing
// earlier values; writes neither status nor body.
void SetHeaders(platform::http::ResponseWriter& w);

}  // namespace brinmor::common::httpserver
