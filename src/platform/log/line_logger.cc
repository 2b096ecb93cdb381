/*
 * Builds each printed line from the caller's base file name, line number and text, then hands it
 * to one process-wide sink or, when none is set, to descriptor 2. The sink sits in an atomic
 * shared pointer, so it can be replaced while other threads print. Redirection is just a sink that
 * strips newlines and logs the rest.
 */
#include "platform/log/line_logger.h"

#include <atomic>
#include <memory>

#include "platform/log/fd_writer.h"

namespace brinmor::platform::log {

namespace {

// Never destroyed, so lines printed while the process exits still find their sink.
std::atomic<std::shared_ptr<const LineSink>>& SinkSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const LineSink>>();
  return *slot;
}

}  // namespace

void SetLineSink(LineSink sink) {
  SinkSlot().store(sink ? std::make_shared<const LineSink>(std::move(sink)) : nullptr);
}

LineSink CurrentLineSink() {
  if (auto sink = SinkSlot().load()) return *sink;
  return {};
}

void RedirectLines(Logger logger) {
  SetLineSink([logger = std::move(logger)](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Log().Msg(line);
  });
}

void PrintLine(std::string_view text, std::source_location where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line;
  line.reserve(file.size() + text.size() + 16);
  line += file;
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += text;
  // The prefix makes the line non-empty, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  if (auto sink = SinkSlot().load())
    (*sink)(line);
  else
    (void)WriteAll(2, line);
}

}  // namespace brinmor::platform::log
