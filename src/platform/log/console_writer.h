#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/logger.h"

namespace brinmor::platform::log {

struct ConsoleOptions {
  bool NoColor = false;  // plain text, for a terminal without colours or for tests
};

// Renders JSON records as one human-readable line each, for terminals:
//   <time> <LVL> <message> error=<text> a=1 b=two
// The time as the record carries it, the level as three capital letters (TRC DBG INF WRN ERR FTL
// PNC; "???" without a level), the message, then the other members as name=value with "error"
// first and the rest sorted by name. A line that is not a JSON object is written as it is.
class ConsoleWriter : public Writer {
 public:
  explicit ConsoleWriter(int fd, ConsoleOptions options = {}) : fd_(fd), options_(options) {}
  Status Write(std::string_view record) override;

  // The console line of one JSON record, with its final newline.
  std::string Format(std::string_view record) const;

 private:
  int fd_;
  ConsoleOptions options_;
  std::mutex mu_;
};

std::shared_ptr<Writer> NewConsoleWriter(int fd, ConsoleOptions options = {});

}  // namespace brinmor::platform::log
