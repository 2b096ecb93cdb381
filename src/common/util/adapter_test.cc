/*
 * Checks the JSON lines that an Adapter's logger sends to a capturing writer. The first test fixes
 * the message each entry point produces; the second fixes which combinations of adapter level,
 * logger minimum and global level let a record through.
 */
#include "common/util/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/testing/capture_writer.h"
#include "platform/log/testing/scoped_log_state.h"

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

using platform::log::Level;
using platform::log::Logger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AdapterTest : public ::testing::Test {
 protected:
  // The cases set the process's least level; the tests after them see it as before.
  platform::log::testing::ScopedLogState log_state_;
  // Shared with the logger, so the test can read back what was logged.
  std::shared_ptr<platform::log::testing::CaptureWriter> out_ =
      std::make_shared<platform::log::testing::CaptureWriter>();
};

TEST_F(AdapterTest, EachCallIsOneRecordWithTrailingNewlinesRemoved) {
  Adapter a = New(Logger(out_).With().Str("component", "proxy").Logger(), Level::Warn);
  // The text has 11 characters and two newlines; the count is 13 although the record drops both
  // newlines.
  EXPECT_EQ(a.Write("copy failed\n\n"), 13u);
  a.Printf("accept %s: %d\n", "refused", 3);
  a.Println("conn", 7, "closed", 1.5);
  a.Errorf("handshake: %v", Error("eof"));
  // An empty write still makes a record, one with no message field at all, as the bare closing
  // brace expected below shows.
  EXPECT_EQ(a.Write(""), 0u);
  // Only trailing newlines go: the inner one stays and appears escaped in the JSON.
  a.Write("line one\nline two\n");
  a.Printf(RuntimeFormat{"runtime %s\n"}, "format");

  const std::string prefix = R"({"level":"warn","component":"proxy")";
  EXPECT_THAT(out_->Lines(), ElementsAre(prefix + R"(,"message":"copy failed"})"
                                                "\n",
                                       prefix + R"(,"message":"accept refused: 3"})"
                                                "\n",
                                       prefix + R"(,"message":"conn 7 closed 1.5"})"
                                                "\n",
                                       prefix + R"(,"message":"handshake: eof"})"
                                                "\n",
                                       prefix + "}\n",
                                       prefix + R"(,"message":"line one\nline two"})"
                                                "\n",
                                       prefix + R"(,"message":"runtime format"})"
                                                "\n"));
}

TEST_F(AdapterTest, LevelsAndFiltering) {
  struct Case {
    const char* Name;
    Level Adapter;
    Level LoggerMin;
    Level Global;
    const char* WantLevel;  // null: nothing logged
  };
  // A record must reach both the logger's minimum and the global level. Warn fails under a global
  // level of error even though the logger allows trace, while error at error passes, so the bound
  // is inclusive.
  const Case cases[] = {
      {"debug passes open logger", Level::Debug, Level::Trace, Level::Trace, "debug"},
      {"debug under info logger", Level::Debug, Level::Info, Level::Trace, nullptr},
      {"warn under error global", Level::Warn, Level::Trace, Level::Error, nullptr},
      {"error at error global", Level::Error, Level::Trace, Level::Error, "error"},
      {"fatal logs and returns", Level::Fatal, Level::Trace, Level::Trace, "fatal"},
      {"panic logs and returns", Level::Panic, Level::Trace, Level::Trace, "panic"},
      {"disabled logs nothing", Level::Disabled, Level::Trace, Level::Trace, nullptr},
      {"fatal under disabled global", Level::Fatal, Level::Trace, Level::Disabled, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The writer outlives each case, so lines left from the previous one would spoil the exact
    // match below.
    out_->Clear();
    platform::log::SetGlobalLevel(c.Global);
    Adapter a = New(Logger(out_).WithMinLevel(c.LoggerMin), c.Adapter);
    // The full count is returned even when the level filters the record out.
    EXPECT_EQ(a.Write("w\n"), 2u);
    a.Printf("p%d", 1);
    a.Println("l");
    a.Errorf("e");
    if (c.WantLevel == nullptr) {
      EXPECT_THAT(out_->Lines(), IsEmpty());
      continue;
    }
    const std::string lv = std::string(R"({"level":")") + c.WantLevel + R"(","message":")";
    // Four calls give four records in call order. For fatal and panic this also shows that logging
    // returned each time, or the later records would be absent.
    EXPECT_THAT(out_->Lines(), ElementsAre(lv + "w\"}\n", lv + "p1\"}\n", lv + "l\"}\n", lv + "e\"}\n"));
  }
}

}  // namespace
}  // namespace brinmor::common::util
