#pragma once

// Lets code that wants a printf-style logger, a line logger or a plain writer log into the
// structured logger at one fixed level.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::log::logadapter {

struct Adapter {
  platform::log::Logger Logger;  // where the records go
  platform::log::Level Level = platform::log::Level::Info;  // the level of every record

  // Logs `data` as one message; reports all of it written and never fails.
  size_t Write(std::string_view data) const;

  template <class... Args>
  void Printf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) const {
    if (Enabled()) log(Sprintf<Args...>(format, args...));
  }
  template <class... Args>
  void Printf(RuntimeFormat format, const Args&... args) const {
    if (Enabled()) log(Sprintf(format, args...));
  }

  // The values in their natural form, a space between any two.
  template <class... Args>
  void Println(const Args&... args) const {
    if (!Enabled()) return;
    std::string text;
    bool first = true;
    ((text += first ? "" : " ", text += ToString(args), first = false), ...);
    text += '\n';
    log(text);
  }

  // Logs the formatted text at the adapter's level (not at error level).
  template <class... Args>
  void Errorf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) const {
    if (Enabled()) log(Sprintf<Args...>(format, args...));
  }

  bool Enabled() const { return Logger.Enabled(Level); }

 private:
  // A record at the adapter's level with `text`, trailing newlines removed, as its message.
  void log(std::string_view text) const;
};

Adapter New(platform::log::Logger logger, platform::log::Level level);

}  // namespace brinmor::log::logadapter
