/*
 * These tests compare console lines with exact expected text, mostly through Format alone, so no
 * output is needed. One takes its records from a real Logger to tie the level names it emits to
 * their abbreviations, and the last sends records through a pipe to cover the write path.
 */
#include "platform/log/console_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/log/testing/capture_writer.h"

namespace brinmor::platform::log {
namespace BRINMOR_UNITY_ID {

using testing::CaptureWriter;

// Matches the colour sequences only: escape, bracket, digits or semicolons, then "m".
std::string StripColours(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(ConsoleWriterTest, LineShape) {
  struct Case {
    const char* Name;
    const char* Record;
    const char* Want;
  };
  const Case cases[] = {
      {"error first, rest sorted",
       R"({"level":"warn","zeta":1,"alpha":"x y","error":"dial failed","time":"2024-05-01T13:04:05.25Z","message":"retrying"})",
       "2024-05-01T13:04:05.25Z WRN retrying error=\"dial failed\" alpha=\"x y\" zeta=1\n"},
      {"no time, no message", R"({"level":"info","b":true,"a":{"k":[1,2]}})", "INF a={\"k\":[1,2]} b=true\n"},
      {"no level", R"({"k":"v","message":"plain"})", "??? plain k=v\n"},
      {"level outside the names", R"({"level":"default","message":"lib.cc:3: hi"})", "DEF lib.cc:3: hi\n"},
      {"empty text quoted", R"({"level":"debug","e":""})", "DBG e=\"\"\n"},
      {"not json", "free text\n", "free text\n"},
      {"a time in milliseconds since the epoch reads as a time",
       R"({"level":"info","time":1714568645250,"message":"m"})", "2024-05-01T13:04:05.25Z INF m\n"},
  };
  // The millisecond case expects a time ending in Z, so the zone is fixed to UTC whatever the
  // machine uses.
  testing::ScopedTimeZone tz("UTC0");
  // Format never touches the descriptor, so -1 will do.
  ConsoleWriter w(-1, {.NoColor = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(w.Format(c.Record), c.Want);
  }
}

TEST(ConsoleWriterTest, ThreeLetterLevels) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, "TRC"}, {Level::Debug, "DBG"}, {Level::Info, "INF"}, {Level::Warn, "WRN"},
      {Level::Error, "ERR"}, {Level::Fatal, "FTL"}, {Level::Panic, "PNC"},
  };
  auto capture = std::make_shared<CaptureWriter>();
  Logger logger(capture);
  ConsoleWriter w(-1, {.NoColor = true});
  for (auto [level, want] : cases) {
    SCOPED_TRACE(want);
    // Leaves just this level's record, so Lines()[0] is the right one.
    capture->Clear();
    // The loop has to go on after Fatal and Panic, so this relies on WithLevel only recording the
    // event.
    logger.WithLevel(level).Msg("m");
    ASSERT_EQ(capture->Lines().size(), 1u);
    EXPECT_EQ(w.Format(capture->Lines()[0]), std::string(want) + " m\n");
  }
}

TEST(ConsoleWriterTest, ColouredLineReadsTheSameWithoutColours) {
  const char* record = R"({"level":"error","n":2,"error":"boom","time":"T","message":"failed"})";
  std::string coloured = ConsoleWriter(-1).Format(record);
  // Without this check the comparison below would also pass if no colour were written at all.
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(StripColours(coloured), ConsoleWriter(-1, {.NoColor = true}).Format(record));
}

TEST(ConsoleWriterTest, WritesOneLinePerRecordToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The lines are short enough to fit in the pipe's buffer, so writing does not block although
    // nobody reads yet.
    Logger logger(NewConsoleWriter(fds[1], {.NoColor = true}));
    logger.Info().Str("k", "v").Msg("first");
    logger.Warn().Msg("second");
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // Reads until end of file, which comes only because the write end was closed first; otherwise
  // read would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "INF first k=v\nWRN second\n");
}

}  // namespace
}  // namespace brinmor::platform::log
