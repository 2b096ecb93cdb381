/*
 * Checks the logger by comparing the exact text of whole records, so a change in member order,
 * escaping or spacing shows up as a failure. Records go through a Logger into a CaptureWriter
 * whose lines are then matched; the last tests capture standard error or read a pipe instead.
 * Table rows run under SCOPED_TRACE, which names the failing row. Level, time format and default
 * logger belong to the process, so tests that change them rely on the LoggerTest fixture.
 * FormatTime and the level names are tested on their own first.
 */
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/fd_writer.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/log/testing/scoped_log_state.h"

namespace brinmor::platform::log {
namespace BRINMOR_UNITY_ID {

using testing::CaptureWriter;
using testing::FailingWriter;
using testing::ScopedTimeZone;

using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2024-05-01T13:04:05Z
constexpr int64_t kEpochSeconds = 1714568645;

// The nanoseconds are added to the seconds before the cast, so a time before the epoch is given as
// the lower second plus a positive part: At(-1, 250000000) is 0.75 seconds before the epoch.
system_clock::time_point At(int64_t seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Zones are POSIX TZ strings, whose sign runs against the printed offset: "XYZ-2" lies two hours
// east, so 13:04:05Z prints as 15:04:05+02:00, and "ABC+3:30" takes three and a half hours off,
// giving 09:34:05-03:30.
TEST(FormatTimeTest, Rfc3339WithTrimmedFractionAndZone) {
  struct Case {
    const char* Name;
    const char* Tz;
    system_clock::time_point T;
    const char* Want;
  };
  const Case cases[] = {
      {"whole second in UTC", "UTC0", At(kEpochSeconds), "2024-05-01T13:04:05Z"},
      {"trailing zeros dropped", "UTC0", At(kEpochSeconds, 120000000), "2024-05-01T13:04:05.12Z"},
      {"nine digits kept", "UTC0", At(kEpochSeconds, 123456789), "2024-05-01T13:04:05.123456789Z"},
      {"one nanosecond", "UTC0", At(kEpochSeconds, 1), "2024-05-01T13:04:05.000000001Z"},
      {"east of UTC", "XYZ-2", At(kEpochSeconds, 500000000), "2024-05-01T15:04:05.5+02:00"},
      {"west of UTC, half hour", "ABC+3:30", At(kEpochSeconds), "2024-05-01T09:34:05-03:30"},
      {"before the epoch", "UTC0", At(-1, 250000000), "1969-12-31T23:59:59.25Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each row's zone object ends with its pass of the loop, so two zones are never set at once.
    ScopedTimeZone tz(c.Tz);
    EXPECT_EQ(FormatTime(c.T), c.Want);
  }
}

TEST(LevelTest, ParseNamesNumbersAndRefusals) {
  struct Case {
    const char* Text;
    std::optional<Level> Want;
  };
  const Case cases[] = {
      {"trace", Level::Trace},   {"DEBUG", Level::Debug},     {"Info", Level::Info},
      {"wArN", Level::Warn},     {"error", Level::Error},     {"FATAL", Level::Fatal},
      {"panic", Level::Panic},   {"Disabled", Level::Disabled}, {"1", Level::Info},
      {"-1", Level::Trace},      {"+2", Level::Warn},         {"7", Level::Disabled},
      {"127", Level{127}},       {"-128", Level{-128}},       {"128", std::nullopt},
      {"-129", std::nullopt},    {"99999999999999999999999", std::nullopt},
      {"WARNING", std::nullopt}, {"", std::nullopt},          {"1.5", std::nullopt},
      {"+", std::nullopt},       {" 1", std::nullopt},        {"nolevel", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseLevel(c.Text);
    if (c.Want) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.Want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  EXPECT_EQ(ParseLevel("WARNING").error().Message(), "unknown level \"WARNING\"");
  EXPECT_EQ(ParseLevel("300").error().Message(), "level 300 is out of range -128..127");
}

// Level{42} has no name of its own, yet what LevelName gives for it must still parse back to 42.
// NoLevel stays out of the loop because its name is empty and ParseLevel refuses empty text.
TEST(LevelTest, NamesRoundTrip) {
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal,
                  Level::Panic, Level::Disabled, Level{42}}) {
    SCOPED_TRACE(static_cast<int>(l));
    auto parsed = ParseLevel(LevelName(l));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, l);
  }
  EXPECT_EQ(LevelName(Level::NoLevel), "");
}

// GoogleTest makes a new fixture object for each test, so each starts with an empty out_ and the
// UTC zone. log_state_ is declared first and therefore destroyed last, after the zone and the
// writer handle.
class LoggerTest : public ::testing::Test {
 protected:
  // The cases set the process's level, time format and logger; the tests after them see them as before.
  testing::ScopedLogState log_state_;
  // Shared with the loggers built on it, so the lines can still be read after a temporary
  // Logger(out_) is gone.
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  ScopedTimeZone tz_{"UTC0"};
};

// The order is level, the logger's fields, the record's fields, time, message. Time comes after
// the record's own fields even though Timestamp was asked for on the logger.
TEST_F(LoggerTest, MembersComeInRecordOrder) {
  ClockFunc clock = [] { return At(kEpochSeconds, 250000000); };
  Logger logger = Logger(out_).With().Str("service", "tunnel").Int("shard", 3).Timestamp(clock).Logger();
  logger.Warn().Str("addr", "127.0.0.1:80").Bool("tls", false).Err(Error("dial failed")).Msg("retrying");
  // Log() gives a record without a level member and an empty text leaves out the message, while
  // the logger's clock still adds the time.
  logger.Log().Str("k", "v").Msg("");
  Logger(out_).Info().Send();

  EXPECT_THAT(out_->Lines(),
              ElementsAre(R"({"level":"warn","service":"tunnel","shard":3,"addr":"127.0.0.1:80",)"
                          R"("tls":false,"error":"dial failed","time":"2024-05-01T13:04:05.25Z","message":"retrying"})"
                          "\n",
                          R"({"service":"tunnel","shard":3,"k":"v","time":"2024-05-01T13:04:05.25Z"})"
                          "\n",
                          "{\"level\":\"info\"}\n"));
}

// The parent writes after the child was derived, so a child that added to its parent's stored
// fields would put "b" into the parent's line.
TEST_F(LoggerTest, DerivedLoggersKeepParentFieldsAndDoNotChangeIt) {
  Logger parent = Logger(out_).With().Str("a", "1").Logger();
  Logger child = parent.With().Str("b", "2").Logger();
  parent.Info().Msg("p");
  child.Info().Msg("c");
  EXPECT_THAT(out_->Lines(), ElementsAre("{\"level\":\"info\",\"a\":\"1\",\"message\":\"p\"}\n",
                                         "{\"level\":\"info\",\"a\":\"1\",\"b\":\"2\",\"message\":\"c\"}\n"));
}

// Both values show rounding down. At(-1, 999500000) is half a millisecond before the epoch, which
// floors to -1 where truncation would give 0; 250.9 ms past the second gives ...250, not ...251.
TEST_F(LoggerTest, TheTimeFieldFormatShapesTimestampsAndTimeFields) {
  struct Case {
    const char* Name;
    TimeFormat Format;
    const char* Want;
  };
  const Case cases[] = {
      {"text", TimeFormat::RFC3339,
       R"({"level":"info","t":"1969-12-31T23:59:59.9995Z","time":"2024-05-01T13:04:05.2509Z"})"
       "\n"},
      {"milliseconds since the epoch, floored", TimeFormat::UnixMs,
       R"({"level":"info","t":-1,"time":1714568645250})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto out = std::make_shared<CaptureWriter>();
    SetTimeFieldFormat(c.Format);
    Logger logger = Logger(out).With().Timestamp([] { return At(kEpochSeconds, 250900000); }).Logger();
    logger.Info().Time("t", At(-1, 999500000)).Send();
    // The record is already captured as text, so the format can be put back before the comparison.
    SetTimeFieldFormat(TimeFormat::RFC3339);
    EXPECT_THAT(out->Lines(), ElementsAre(c.Want));
  }
}

// The parent's "j" holds an inner "id" key and strings made of a comma and a closing brace.
// Replacing a member must therefore follow nesting and quotes: a plain search for the key or the
// next comma would cut the record in the wrong place.
TEST_F(LoggerTest, ADerivedFieldReplacesTheParentsFieldOfTheSameKey) {
  struct Case {
    const char* Name;
    std::function<Logger(const Logger&)> derive;
    const char* Want;  // the record's members after "level"
  };
  const Case cases[] = {
      {"a new key is added after the others", [](const Logger& l) { return l.With().Str("c", "3").Logger(); },
       R"("id":"parent","addr":"1.2.3.4:5","j":{"id":[",",{"x":"}"}]},"c":"3")"},
      {"the same key moves to the end with the new value",
       [](const Logger& l) { return l.With().Str("id", "child").Str("c", "3").Logger(); },
       R"("addr":"1.2.3.4:5","j":{"id":[",",{"x":"}"}]},"id":"child","c":"3")"},
      {"every repeated key is replaced, whatever its type",
       [](const Logger& l) { return l.With().Int("j", 1).Str("addr", "other").Logger(); },
       R"("id":"parent","j":1,"addr":"other")"},
      {"a key inside a value is no member", [](const Logger& l) { return l.With().Str("x", "y").Logger(); },
       R"("id":"parent","addr":"1.2.3.4:5","j":{"id":[",",{"x":"}"}]},"x":"y")"},
      {"keys with escapes compare as written",
       [](const Logger& l) { return l.With().Str("q\"k", "1").Logger().With().Str("q\"k", "2").Logger(); },
       R"("id":"parent","addr":"1.2.3.4:5","j":{"id":[",",{"x":"}"}]},"q\"k":"2")"},
  };
  // The braces build {"id":[",",{"x":"}"}]}; the ordered type keeps members as inserted, so the
  // expected text is fixed.
  nlohmann::ordered_json nested = {{"id", {",", {{"x", "}"}}}}};
  Logger parent = Logger(out_).With().Str("id", "parent").Str("addr", "1.2.3.4:5").Any("j", nested).Logger();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto out = std::make_shared<CaptureWriter>();
    // Output gives every row a writer of its own while starting from the same parent fields.
    c.derive(parent.Output(out)).Info().Send();
    EXPECT_THAT(out->Lines(), ElementsAre(std::string(R"({"level":"info",)") + c.Want + "}\n"));
  }
  // A record's own field replaces its logger's too; fields without a clash stay where they are.
  auto own = std::make_shared<CaptureWriter>();
  parent.Output(own).Info().Str("addr", "mine").Int("n", 1).Send();
  // The record before this one replaced "addr". This one must show the logger's "addr" in its old
  // place, which proves the replacement touched that record alone.
  parent.Output(own).Info().Int("n", 2).Send();
  EXPECT_THAT(own->Lines(),
              ElementsAre(R"({"level":"info","id":"parent","j":{"id":[",",{"x":"}"}]},"addr":"mine","n":1})"
                          "\n",
                          R"({"level":"info","id":"parent","addr":"1.2.3.4:5","j":{"id":[",",{"x":"}"}]},"n":2})"
                          "\n"));
  // The parent is not changed by what its children replace.
  parent.Info().Send();
  EXPECT_THAT(out_->Lines(),
              ElementsAre(R"({"level":"info","id":"parent","addr":"1.2.3.4:5","j":{"id":[",",{"x":"}"}]}})"
                          "\n"));
}

TEST_F(LoggerTest, FieldEncodings) {
  nlohmann::ordered_json any = {{"z", 1}, {"a", {true, nullptr}}};
  std::vector<std::string> names = {"x", "y\"z"};
  struct Case {
    const char* Name;
    std::function<void(Event&)> add;
    const char* Want;  // the record's members after "level"
  };
  const Case cases[] = {
      {"escaped text", [](Event& e) { e.Str("s", "a\"b\\c\n\t\x01"); }, R"("s":"a\"b\\c\n\t\u0001")"},
      {"utf-8 kept, bad bytes replaced", [](Event& e) { e.Str("s", "h\xc3\xa9 \xff\xc3"); },
       "\"s\":\"h\xc3\xa9 \\ufffd\\ufffd\""},
      {"integers", [](Event& e) { e.Int("i", INT64_MIN).Uint("u", UINT64_MAX); },
       R"("i":-9223372036854775808,"u":18446744073709551615)"},
      {"floats", [](Event& e) { e.Float("f", 0.1).Float("n", NAN).Float("p", INFINITY).Float("w", 3.0); },
       R"("f":0.1,"n":"NaN","p":"+Inf","w":3)"},
      {"duration in milliseconds", [](Event& e) { e.Dur("d", 1500 * Microsecond).Dur("z", Duration()); },
       R"("d":1.5,"z":0)"},
      {"time point", [](Event& e) { e.Time("t", At(kEpochSeconds, 1000)); }, R"("t":"2024-05-01T13:04:05.000001Z")"},
      {"no error, no member", [](Event& e) { e.Err(Error()).AnErr("cause", Error()); }, ""},
      {"named error", [](Event& e) { e.AnErr("cause", Errorf("outer: %w", Error("inner"))); },
       R"("cause":"outer: inner")"},
      {"json value in order", [&any](Event& e) { e.Any("j", any); }, R"("j":{"z":1,"a":[true,null]})"},
      {"list of texts", [&names](Event& e) { e.Strs("l", names); }, R"("l":["x","y\"z"])"},
      {"raw json", [](Event& e) { e.RawJSON("r", "[1,2]"); }, R"("r":[1,2])"},
  };
  Logger logger(out_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    out_->Clear();
    Event e = logger.Info();
    c.add(e);
    e.Send();
    // The comma is wanted only when the row adds members; the row with empty errors expects just
    // {"level":"info"}.
    std::string want = std::string("{\"level\":\"info\"") + (*c.Want ? "," : "") + c.Want + "}\n";
    // This has to be an ASSERT, since the next line indexes the first captured line and there may
    // be none.
    ASSERT_THAT(out_->Lines(), ElementsAre(want));
    EXPECT_FALSE(nlohmann::json::parse(out_->Lines()[0], nullptr, false).is_discarded());
  }
}

// A record must reach both minimums. NoLevel passes even a Panic minimum, but Disabled on either
// side stops everything: Level{100} is numerically above Disabled, which is 7, and is still
// dropped.
TEST_F(LoggerTest, RecordPassesOnlyBothLoggerAndGlobalLevel) {
  struct Case {
    const char* Name;
    Level LoggerLevel;
    Level GlobalLevel;
    Level Record;
    bool Written;
  };
  const Case cases[] = {
      {"everything open", Level::Trace, Level::Trace, Level::Trace, true},
      {"below logger level", Level::Warn, Level::Trace, Level::Info, false},
      {"at logger level", Level::Warn, Level::Trace, Level::Warn, true},
      {"below global level", Level::Trace, Level::Error, Level::Warn, false},
      {"at global level", Level::Trace, Level::Error, Level::Error, true},
      {"passes global, not logger", Level::Fatal, Level::Info, Level::Error, false},
      {"no level passes panic", Level::Panic, Level::Panic, Level::NoLevel, true},
      {"fatal under disabled global", Level::Trace, Level::Disabled, Level::Fatal, false},
      {"no level under disabled global", Level::Trace, Level::Disabled, Level::NoLevel, false},
      {"no level under disabled logger", Level::Disabled, Level::Trace, Level::NoLevel, false},
      {"high number under disabled", Level::Disabled, Level::Trace, Level{100}, false},
      {"disabled record", Level::Trace, Level::Trace, Level::Disabled, false},
      {"unnamed level above panic", Level::Info, Level::Info, Level{20}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    out_->Clear();
    SetGlobalLevel(c.GlobalLevel);
    Logger logger = Logger(out_).WithMinLevel(c.LoggerLevel);
    // Enabled is checked beside the real write so that the two cannot drift apart.
    EXPECT_EQ(logger.Enabled(c.Record), c.Written);
    logger.WithLevel(c.Record).Str("k", "v").Msg("m");
    EXPECT_EQ(out_->Lines().size(), c.Written ? 1u : 0u);
  }
  SetGlobalLevel(Level::Trace);
  out_->Clear();
  // A level without a name is written as its number, but inside a string like the names.
  Logger(out_).WithLevel(Level{20}).Msg("x");
  EXPECT_THAT(out_->Lines(), ElementsAre("{\"level\":\"20\",\"message\":\"x\"}\n"));
}

// The second record can only be captured if Fatal returned normally, so neither call may end the
// process or throw.
TEST_F(LoggerTest, FatalAndPanicOnlyWrite) {
  Logger logger(out_);
  logger.Fatal().Msg("f");
  logger.Panic().Msg("p");
  EXPECT_THAT(out_->Lines(), ElementsAre("{\"level\":\"fatal\",\"message\":\"f\"}\n",
                                         "{\"level\":\"panic\",\"message\":\"p\"}\n"));
}

// An Event that goes out of scope without Msg or Send leaves no line. A logger with no writer, or
// a null one, drops records of any severity tried here, and the default-built one reports even
// Panic as not enabled.
TEST_F(LoggerTest, NothingWrittenWithoutMsgOrWriter) {
  {
    Event e = Logger(out_).Info();
    e.Str("k", "v");
  }
  Logger().Error().Msg("dropped");
  Logger(nullptr).Error().Msg("dropped");
  EXPECT_THAT(out_->Lines(), IsEmpty());
  EXPECT_FALSE(Logger().Enabled(Level::Panic));
}

// Output swaps only the destination: the copy still carries field "a" and the Warn minimum, and
// the first writer receives nothing.
TEST_F(LoggerTest, OutputAndMinLevelKeepFields) {
  auto other = std::make_shared<CaptureWriter>();
  Logger logger = Logger(out_).With().Str("a", "1").Logger().WithMinLevel(Level::Warn);
  Logger moved = logger.Output(other);
  moved.Info().Msg("dropped");
  moved.Warn().Msg("kept");
  EXPECT_THAT(out_->Lines(), IsEmpty());
  EXPECT_THAT(other->Lines(), ElementsAre("{\"level\":\"warn\",\"a\":\"1\",\"message\":\"kept\"}\n"));
  EXPECT_EQ(moved.MinLevel(), Level::Warn);
}

// An update through a context changes the logger held by the nearest WithLogger above it, so ctx
// sees what was updated through child. Background holds no logger of its own, so updating it must
// leave the process logger alone.
TEST_F(LoggerTest, ProcessLoggerAndContext) {
  Logger saved = Default();
  SetDefault(Logger(out_).With().Str("who", "default").Logger());

  FromContext(Background()).Info().Msg("from background");

  auto request = std::make_shared<CaptureWriter>();
  Context ctx = WithLogger(Background(), Logger(request));
  auto [child, cancel] = WithCancel(ctx);
  UpdateContextLogger(child, [](const Logger& l) { return l.With().Str("request_id", "r1").Logger(); });
  FromContext(ctx).Info().Msg("parent sees update");
  // inner starts from the updated logger but holds its own copy, so the "late" field added through
  // it must not appear in records written through child.
  Context inner = WithLogger(child, FromContext(child).With().Str("inner", "yes").Logger());
  UpdateContextLogger(inner, [](const Logger& l) { return l.With().Str("late", "1").Logger(); });
  FromContext(child).Info().Msg("outer unchanged by inner");
  UpdateContextLogger(Background(), [](const Logger& l) { return l.With().Str("bad", "x").Logger(); });
  FromContext(Background()).Info().Msg("default unchanged");
  cancel();

  // Put back before the checks; the captured writers keep their lines regardless.
  SetDefault(saved);
  EXPECT_THAT(out_->Lines(), ElementsAre("{\"level\":\"info\",\"who\":\"default\",\"message\":\"from background\"}\n",
                                         "{\"level\":\"info\",\"who\":\"default\",\"message\":\"default unchanged\"}\n"));
  EXPECT_THAT(request->Lines(),
              ElementsAre("{\"level\":\"info\",\"request_id\":\"r1\",\"message\":\"parent sees update\"}\n",
                          "{\"level\":\"info\",\"request_id\":\"r1\",\"message\":\"outer unchanged by inner\"}\n"));
}

// Relies on the default logger still being the one the process started with, so a test that calls
// SetDefault must restore it.
TEST_F(LoggerTest, InitialProcessLoggerWritesTimestampedJsonToStandardError) {
  ::testing::internal::CaptureStderr();
  Default().Warn().Str("k", "v").Msg("hello");
  std::string err = ::testing::internal::GetCapturedStderr();
  // ordered_json keeps the members as they were written, which lets the key list below check their
  // order; the plain json type would sort them. Bad text gives a discarded value instead of an
  // exception.
  auto doc = nlohmann::ordered_json::parse(err, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << err;
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("level", "k", "time", "message"));
  // err cannot be empty here, because empty text would not have parsed as an object above.
  EXPECT_EQ(err.back(), '\n');
}

// The caller of Msg gets no error: the record is lost and one line with the writer's reason goes
// to standard error.
TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  ::testing::internal::CaptureStderr();
  Logger(std::make_shared<FailingWriter>()).Error().Msg("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "log: failed to write record: disk full\n");
}

// Eight threads write 200 records of over 6000 bytes each through one logger. That is more than 9
// MB, far beyond what a pipe holds, so the reader has to run alongside or the writers would block
// forever.
TEST_F(LoggerTest, ConcurrentRecordsAreWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::string read_back;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) read_back.append(buf, static_cast<size_t>(n));
  });
  {
    Logger logger(NewFdWriter(fds[1]));
    std::vector<std::thread> threads;
    const std::string payload(6000, 'x');  // larger than an atomic pipe write
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) logger.Info().Int("t", t).Int("i", i).Str("p", payload).Send();
      });
    // All writers must finish before the write end is closed below, or their last records would
    // fail.
    for (auto& th : threads) th.join();
  }
  ::close(fds[1]);
  // The reader ends when read returns 0, which needs the write end closed first. After the join,
  // read_back can be used here without a lock.
  reader.join();
  ::close(fds[0]);
  int lines = 0;
  size_t start = 0;
  // start always stands just after the last newline found, so on leaving the loop it marks the end
  // of the last whole line.
  for (size_t nl; (nl = read_back.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto doc = nlohmann::json::parse(read_back.substr(start, nl - start), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "line " << lines;
    ++lines;
  }
  // Bytes left after the last newline would mean a record was cut short.
  EXPECT_EQ(start, read_back.size());
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace brinmor::platform::log
