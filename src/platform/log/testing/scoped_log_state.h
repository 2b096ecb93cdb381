#pragma once

// Puts the logging's process-wide state back when a test scope ends: the least level, the time
// field format, the process logger and where plain lines go. A test that runs code which sets them (the command kit's
// logging flags, a role's assembly) holds one, so the tests after it in the process see the
// state they would see alone.

#include "platform/log/line_logger.h"
#include "platform/log/logger.h"

namespace brinmor::platform::log::testing {

class ScopedLogState {
 public:
  ScopedLogState() : level_(GlobalLevel()), format_(TimeFieldFormat()), logger_(Default()), lines_(CurrentLineSink()) {}
  ~ScopedLogState() {
    SetGlobalLevel(level_);
    SetTimeFieldFormat(format_);
    SetDefault(logger_);
    SetLineSink(lines_);
  }
  ScopedLogState(const ScopedLogState&) = delete;
  ScopedLogState& operator=(const ScopedLogState&) = delete;

 private:
  const Level level_;
  const TimeFormat format_;
  const Logger logger_;
  const LineSink lines_;
};

}  // namespace brinmor::platform::log::testing
