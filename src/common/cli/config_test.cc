/*
 * Checks how logging settings act on state the whole process shares: level, default logger, line
 * sink and standard output. Tests put a capturing writer or a temporary file in the way, make the
 * configuring call, then compare the JSON records that came out. The fixture puts the log state
 * back, and StdoutCapture the descriptor.
 */
#include "common/cli/logging_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/defer.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/fd_writer.h"
#include "platform/log/line_logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/log/testing/scoped_log_state.h"

namespace brinmor::common::cli {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace log = platform::log;
using nlohmann::ordered_json;

using platform::log::testing::CaptureWriter;

// Sends standard output to a file while it lives.
class StdoutCapture {
 public:
  // The redirection is made on the descriptor, so writes that bypass stdio are caught too; text
  // still buffered is flushed first, or it would land in the file.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  // The JSON records written so far, restoring standard output.
  std::vector<ordered_json> Records() {
    // Restoring first flushes pending text into the file, so the read below sees it; a line that
    // is not JSON makes parse throw and fails the test.
    Restore();
    std::vector<ordered_json> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
    return out;
  }

 private:
  void Restore() {
    // Both Records and the destructor come here; the second call finds -1 and does nothing.
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Members are initialised in declaration order, so dir_ must stand ahead of path_, which is
  // built from it.
  brinmor::testing::TempDir dir_{"cli-stdout"};
  const fs::path path_ = dir_ / "stdout";
  int saved_ = -1;
};

class LoggingTest : public ::testing::Test {
 protected:
  // The tests set the process's level, logger and line sink; the tests after them see them as before.
  log::testing::ScopedLogState log_state_;
};

TEST_F(LoggingTest, LevelTextSetsTheLeastLevel) {
  struct Case {
    std::string Text;
    log::Level Want;
    bool Warns;
  };
  // Warn is the fallback passed below: empty text takes it silently, while texts that do not
  // parse, such as "200", take it with a warning.
  const Case cases[] = {
      {"", log::Level::Warn, false},
      {"debug", log::Level::Debug, false},
      {"DeBuG", log::Level::Debug, false},
      {"1", log::Level::Info, false},
      {"-1", log::Level::Trace, false},
      {"disabled", log::Level::Disabled, false},
      {"WARNING", log::Level::Warn, true},
      {"200", log::Level::Warn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level: " + c.Text);
    auto writer = std::make_shared<CaptureWriter>();
    // Resets what the previous case left; otherwise Disabled would still be in force when
    // "WARNING" begins.
    log::SetGlobalLevel(log::Level::Trace);
    log::SetDefault(log::Logger(writer));
    ConfigureLogLevel(c.Text, log::Level::Warn);
    EXPECT_EQ(log::GlobalLevel(), c.Want);
    std::vector<ordered_json> records = writer->Records();
    if (!c.Warns) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_EQ(records[0]["error"], log::ParseLevel(c.Text).error().Message());
  }
}

TEST_F(LoggingTest, RecordsAreJsonLinesOnStandardOutputWhenItIsNotATerminal) {
  // Must come before the logger is configured, so that the output it finds is a regular file.
  StdoutCapture capture;
  ConfigureCmdLogger({}, Config{.Level = "info"});
  log::Default().Info().Str("k", "v").Msg("hello");
  log::Default().Debug().Msg("filtered");
  log::PrintLine("from a library");
  std::vector<ordered_json> records = capture.Records();
  // Three calls give two records, as Debug lies below the configured info level.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["k"], "v");
  EXPECT_EQ(records[0]["message"], "hello");
  EXPECT_TRUE(records[0].contains("time"));
  // Lines of the plain line logger become records with the level member "default".
  EXPECT_EQ(records[1]["level"], "default");
  std::string line = records[1]["message"];
  EXPECT_TRUE(line.starts_with("config_test.cc:")) << line;
  EXPECT_TRUE(line.ends_with(": from a library")) << line;
}

TEST_F(LoggingTest, FileOutputExpandsTheHomeFolderAndFallsBackToStandardOutput) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  fs::path file = fs::path(home) / "logs" / "brinmor.log";
  {
    StdoutCapture capture;
    // The path detours through logs/.. yet must end at the same file that is opened below.
    ConfigureLogOutput(Config{.File = "~/logs/../logs/brinmor.log"});
    log::Default().Warn().Msg("to the file");
    EXPECT_TRUE(capture.Records().empty());
  }
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << file;
  EXPECT_EQ(ordered_json::parse(line)["message"], "to the file");

  StdoutCapture capture;
  ConfigureLogOutput(Config{.File = "~other/x.log"});
  log::Default().Warn().Msg("after the fallback");
  std::vector<ordered_json> records = capture.Records();
  // The failure is itself logged through the fallback, hence one error record ahead of the test's
  // own.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["message"], "failed to configure log file output, falling back to stdout");
  EXPECT_EQ(records[0]["error"], "unable to expand log file path \"~other/x.log\": cannot expand user-specific home dir");
  EXPECT_EQ(records[1]["message"], "after the fallback");
}

TEST_F(LoggingTest, ConsoleWriterOnlyForCharacterDevices) {
  const brinmor::testing::TempDir dir("cli-console");
  int regular = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Defer cleanup([&] { ::close(regular); });
  EXPECT_FALSE(IsConsoleWriter(regular));
  // A character device that is no terminal: the check goes by the kind of file, so this counts as
  // a console.
  int null = ::open("/dev/null", O_WRONLY);
  EXPECT_TRUE(IsConsoleWriter(null));
  ::close(null);
  EXPECT_FALSE(IsConsoleWriter(null));  // closed: no status
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(IsConsoleWriter(pipe_fds[1]));  // output piped to another program gets JSON
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(LoggingTest, FatalErrorLogsAndEndsTheProcess) {
  // The statement runs in a child process, so its logger and level do not reach other tests; the
  // pattern is matched against standard error, which is why the logger writes there.
  EXPECT_EXIT(
      {
        log::SetDefault(log::Logger(log::NewFdWriter(STDERR_FILENO)));
        log::SetGlobalLevel(log::Level::Info);
        FatalError(Error("boom"));
      },
      ::testing::ExitedWithCode(1), "\\{\"level\":\"fatal\",\"error\":\"boom\",\"message\":\"boom\"\\}");
  // The level in force lets nothing through: the process still ends, silently.
  EXPECT_EXIT(
      {
        log::SetDefault(log::Logger(log::NewFdWriter(STDERR_FILENO)));
        log::SetGlobalLevel(log::Level::Disabled);
        FatalError(Error("quiet"));
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace brinmor::common::cli
