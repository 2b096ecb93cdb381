#pragma once

// Lets code that wants a printf-style logger, a line logger or a plain writer log into the
// structured logger at one fixed level.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::common::util {

// Writes every record through its logger at its one level.
class Adapter {
 public:
  Adapter(platform::log::Logger logger, platform::log::Level level) : logger_(std::move(logger)), level_(level) {}

  // Logs `data` as one message; reports all of it written and never fails.
  size_t Write(std::string_view data) const;

  template <class... Args>
  void Printf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) const {
    if (Enabled()) Log(Sprintf<Args...>(format, args...));
  }
  template <class... Args>
  void Printf(RuntimeFormat format, const Args&... args) const {
    if (Enabled()) Log(Sprintf(format, args...));
  }

  // The values in their natural form, a space between any two.
  template <class... Args>
  void Println(const Args&... args) const {
    if (!Enabled()) return;
    std::string text;
    bool first = true;
    ((text += first ? "" : " ", text += ToString(args), first = false), ...);
    text += '\n';
    Log(text);
  }

  // Logs the formatted text at the adapter's level (not at error level).
  template <class... Args>
  void Errorf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) const {
    if (Enabled()) Log(Sprintf<Args...>(format, args...));
  }

  bool Enabled() const { return logger_.Enabled(level_); }

 private:
  // A record at the adapter's level with `text`, trailing newlines removed, as its message.
  void Log(std::string_view text) const;

  platform::log::Logger logger_;
  platform::log::Level level_;
};

Adapter New(platform::log::Logger logger, platform::log::Level level);

}  // namespace brinmor::common::util
