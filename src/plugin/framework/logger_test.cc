/*
 * Runs the adapter against a structured logger that writes into a capture and compares the
 * captured lines as whole JSON text, so field order and value types count as much as the values.
 * The table test gives each case a fresh capture and covers Log together with the line writers.
 * The other tests cover the Off level, names and copies, and the level questions, where the
 * structured logger's threshold alone decides.
 */
#include "plugin/framework/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/testing/capture_writer.h"

namespace brinmor::plugin::framework {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A structured logger at `least` into a capture, with one field of the launch logger's own.
struct FwLogCapture {
  explicit FwLogCapture(log::Level least = log::Level::Trace)
      : writer(std::make_shared<log::testing::CaptureWriter>()),
        logger(log::Logger(writer).WithMinLevel(least).With().Str("plugin", "echo").Logger()) {}
  // Members are initialized in declaration order, so writer has to stay declared before logger,
  // which is built from it.
  std::shared_ptr<log::testing::CaptureWriter> writer;
  log::Logger logger;
};

TEST(FrameworkLoggerTest, WritesOneRecordPerCallWithItsFields) {
  struct Case {
    std::string Name;
    std::function<void(const FrameworkLogger&)> Call;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"levels map one to one",
       [](const FrameworkLogger& l) {
         l.Trace("t");
         l.Debug("d");
         l.Info("i");
         l.Warn("w");
         l.Error("e");
       },
       {R"({"level":"trace","plugin":"echo","message":"t"})", R"({"level":"debug","plugin":"echo","message":"d"})",
        R"({"level":"info","plugin":"echo","message":"i"})", R"({"level":"warn","plugin":"echo","message":"w"})",
        R"({"level":"error","plugin":"echo","message":"e"})"}},
      {"no level and unknown levels are debug",
       [](const FrameworkLogger& l) {
         l.Log(FrameworkLevel::NoLevel, "none");
         // The enum has int as its fixed underlying type, so 42 is a valid value that matches no
         // enumerator and takes the default branch.
         l.Log(static_cast<FrameworkLevel>(42), "odd");
       },
       {R"({"level":"debug","plugin":"echo","message":"none"})", R"({"level":"debug","plugin":"echo","message":"odd"})"}},
      {"off writes nothing", [](const FrameworkLogger& l) { l.Log(FrameworkLevel::Off, "x", {"a", 1}); }, {}},
      {"typed values",
       [](const FrameworkLogger& l) {
         // The values cover the five types a LogValue can hold; the duration of 1500 milliseconds
         // becomes text on construction and so appears as the string "1.5s".
         l.Info("m", {"s", "text", "i", 7, "f", 1.5, "b", true, "err", Error("boom"), "d", 1500 * Millisecond});
       },
       {R"({"level":"info","plugin":"echo","s":"text","i":7,"f":1.5,"b":true,"err":"boom","d":"1.5s","message":"m"})"}},
      {"odd argument goes to extra_value",
       [](const FrameworkLogger& l) { l.Info("m", {"a", 1, "dangling"}); },
       {R"({"level":"info","plugin":"echo","a":1,"extra_value":"dangling","message":"m"})"}},
      {"a key that is not text is its text form",
       [](const FrameworkLogger& l) { l.Info("m", {42, "v", true, "w"}); },
       {R"({"level":"info","plugin":"echo","42":"v","true":"w","message":"m"})"}},
      {"a later pair replaces an earlier one",
       [](const FrameworkLogger& l) { l.With({"k", "implied"}).Info("m", {"k", "given", "z", 0}); },
       {R"({"level":"info","plugin":"echo","k":"given","z":0,"message":"m"})"}},
      {"implied arguments come first",
       [](const FrameworkLogger& l) { l.With({"a", 1}).With({"b", 2}).Info("m", {"c", 3}); },
       {R"({"level":"info","plugin":"echo","a":1,"b":2,"c":3,"message":"m"})"}},
      {"the name becomes logger_name and replaces a pair of that key",
       [](const FrameworkLogger& l) { l.Named("x").Info("m", {"logger_name", "given", "a", 1}); },
       {R"({"level":"info","plugin":"echo","logger_name":"x","a":1,"message":"m"})"}},
      {"no name, no logger_name", [](const FrameworkLogger& l) { l.Info("m"); },
       {R"({"level":"info","plugin":"echo","message":"m"})"}},
      {"standard writer: one record without level, one newline less",
       [](const FrameworkLogger& l) {
         // The writer outlives the temporary adapter that Named returns, which works because it
         // holds a logger of its own.
         auto w = l.Named("std").StandardWriter();
         w->Write("line one\n");
         // Only one newline is removed, so the record's message still ends in the other.
         w->Write("two\n\n");
       },
       {R"({"plugin":"echo","logger_name":"std","message":"line one"})",
        R"({"plugin":"echo","logger_name":"std","message":"two\n"})"}},
      {"standard writer keeps an empty name",
       [](const FrameworkLogger& l) { l.StandardWriter()->Write("x"); },
       {R"({"plugin":"echo","logger_name":"","message":"x"})"}},
      {"standard logger writes lines",
       [](const FrameworkLogger& l) {
         // The adapter has no name, yet logger_name appears as an empty string: the line writers
         // add the field without the check for an empty name that Log makes.
         l.StandardLogger().Print("plain");
         l.StandardLogger().Print("ended\n");
       },
       {R"({"plugin":"echo","logger_name":"","message":"plain"})", R"({"plugin":"echo","logger_name":"","message":"ended"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FwLogCapture cap;
    c.Call(FrameworkLogger(cap.logger));
    std::vector<std::string> want;
    // Captured lines keep the newline that ends each record; adding it here keeps it out of the
    // table.
    for (const std::string& w : c.Want) want.push_back(w + "\n");
    EXPECT_THAT(cap.writer->Lines(), ElementsAreArray(want));
  }
}

TEST(FrameworkLoggerTest, OffWritesNothingEvenAtTrace) {
  FwLogCapture cap(log::Level::Trace);
  FrameworkLogger l(cap.logger);
  // The capture accepts trace, so filtering cannot explain an empty result: without the early
  // return in Log, Off would map to debug and be written.
  l.Named("n").With({"a", 1}).Log(FrameworkLevel::Off, "nothing");
  EXPECT_THAT(cap.writer->Lines(), IsEmpty());
}

TEST(FrameworkLoggerTest, NamesNestAndReset) {
  // Only names and arguments are examined below, so the capture itself need not be kept.
  FrameworkLogger base(FwLogCapture().logger);
  FrameworkLogger ab = base.Named("a").Named("b");
  EXPECT_EQ(base.Name(), "");
  EXPECT_EQ(base.Named("a").Name(), "a");
  EXPECT_EQ(ab.Name(), "a.b");
  EXPECT_EQ(ab.ResetNamed("c").Name(), "c");
  EXPECT_EQ(ab.Name(), "a.b");  // the receiver is left as it was
  FrameworkLogger with = ab.With({"k", "v"});
  // The size counts elements, not pairs: one key and one value make 2. It also shows that
  // ResetNamed keeps the implied arguments.
  EXPECT_EQ(with.ResetNamed("c").ImpliedArgs().size(), 2u);
  EXPECT_TRUE(ab.ImpliedArgs().empty());
}

TEST(FrameworkLoggerTest, LevelQuestionsFollowTheStructuredLogger) {
  struct Case {
    log::Level Least;
    std::vector<bool> Want;  // trace, debug, info, warn, error
  };
  const Case cases[] = {
      {log::Level::Trace, {true, true, true, true, true}},
      {log::Level::Debug, {false, true, true, true, true}},
      {log::Level::Warn, {false, false, false, true, true}},
      {log::Level::Error, {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(log::LevelName(c.Least));
    FwLogCapture cap(c.Least);
    FrameworkLogger l(cap.logger);
    l.SetLevel(FrameworkLevel::Error);  // no effect: the structured logger decides
    // The order has to match that of Want.
    std::vector<bool> got = {l.IsTrace(), l.IsDebug(), l.IsInfo(), l.IsWarn(), l.IsError()};
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(l.GetLevel(), FrameworkLevel::Trace);
    l.Info("i");
    l.Warn("w");
    // One info and one warn record are sent: a threshold of debug lets both through (1 + 1 = 2),
    // warn only the second (0 + 1 = 1), error neither (0).
    const size_t want_records = (c.Least <= log::Level::Info ? 1u : 0u) + (c.Least <= log::Level::Warn ? 1u : 0u);
    EXPECT_EQ(cap.writer->Lines().size(), want_records);
  }
}

}  // namespace
}  // namespace brinmor::plugin::framework
