#pragma once

// Log writers and helpers for tests of every layer: one capture writer instead of a copy per
// package.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/log/logger.h"

namespace brinmor::platform::log::testing {

namespace asio = boost::asio;

// Keeps every record it is given, from any thread.
class CaptureWriter : public Writer {
 public:
  Status Write(std::string_view record) override;

  // The records as written.
  std::vector<std::string> Lines() const;
  // The records parsed as JSON (a record that is not JSON is a JSON string of its text).
  std::vector<nlohmann::ordered_json> Records() const;
  // Each record's top-level members as text: strings as they are, other values as JSON text (a
  // record that is not a JSON object has none). For tests that check fields without nlohmann's
  // full header, which costs seconds of compile time in each file that includes it.
  std::vector<std::map<std::string, std::string>> TextRecords() const;
  // The parsed records whose message is `message`.
  std::vector<nlohmann::ordered_json> WithMessage(std::string_view message) const;
  void Clear();
  // Waits until the records held (those since the last Clear) include `count` whose message is
  // one of `messages`, or fails with the context's error. The writer outlives the wait. (g++ 12
  // cannot keep a braced list inside a co_await: name the list, or wait for one message.)
  asio::awaitable<Status> WaitFor(Context ctx, std::vector<std::string> messages, size_t count = 1);
  asio::awaitable<Status> WaitFor(Context ctx, std::string message, size_t count = 1);

 private:
  struct Waiter {
    std::vector<std::string> Messages;  // a record counts when its message is one of these
    size_t Count = 0;  // the records the wait needs
    size_t Seen = 0;  // records counted so far; Clear sets it back to 0
    brinmor::Event Reached;  // set once Seen reaches Count
  };

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Fails every write with "disk full".
class FailingWriter : public Writer {
 public:
  Status Write(std::string_view record) override;
};

// Sets the process time zone (a POSIX TZ text such as "UTC0" or "XYZ-2") for a scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace brinmor::platform::log::testing
