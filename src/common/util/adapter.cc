/*
 * Turns each text given to an Adapter into one log record, without its trailing newlines.
 */
#include "common/util/adapter.h"

namespace brinmor::common::util {

Adapter New(platform::log::Logger logger, platform::log::Level level) {
  return Adapter(std::move(logger), level);
}

size_t Adapter::Write(std::string_view data) const {
  Log(data);
  // Counts the newlines that Log trims, too.
  return data.size();
}

void Adapter::Log(std::string_view text) const {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  logger_.WithLevel(level_).Msg(text);
}

}  // namespace brinmor::common::util
