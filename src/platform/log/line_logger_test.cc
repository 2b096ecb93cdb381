/*
 * Checks both destinations of printed lines: JSON records after a redirect, and standard error
 * when no sink is set. The sink is process-wide, so each test first sets the one it needs.
 */
#include "platform/log/line_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/testing/capture_writer.h"

namespace brinmor::platform::log {
namespace BRINMOR_UNITY_ID {

using testing::CaptureWriter;

using ::testing::ElementsAre;

TEST(LineLoggerTest, RedirectedLinesBecomeRecordsWithoutLevel) {
  auto out = std::make_shared<CaptureWriter>();
  RedirectLines(Logger(out).With().Str("level", "default").Logger());
  // Names the line of the PrintLine call below, because the default source location is that of the
  // caller.
  const int line = __LINE__ + 1;
  PrintLine("accept failed: too many files\n\n");
  LinePrintf(std::source_location::current(), "retry in %v", 2 * Second);
  const int line2 = __LINE__ - 1;
  // Restores standard error, so the capturing logger does not stay behind as the sink for later
  // tests.
  SetLineSink(nullptr);

  EXPECT_THAT(out->Lines(),
              ElementsAre("{\"level\":\"default\",\"message\":\"line_logger_test.cc:" + std::to_string(line) +
                              ": accept failed: too many files\"}\n",
                          "{\"level\":\"default\",\"message\":\"line_logger_test.cc:" + std::to_string(line2) +
                              ": retry in 2s\"}\n"));
}

TEST(LineLoggerTest, GoesToStandardErrorByDefault) {
  SetLineSink(nullptr);
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  PrintLine("hello");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "line_logger_test.cc:" + std::to_string(line) + ": hello\n");
}

}  // namespace
}  // namespace brinmor::platform::log
