/*
 * Runs the profilers for real and checks the files, the log and the block sampling switch they
 * leave behind. Each test starts a set of options against a fresh folder and a captured log, calls
 * the stop operation where there is one, and then looks at the result. LockWaitSampling shows from
 * outside whether block profiling is on, so it has to be off again when a test ends.
 */
#include "agent/profiling/profiling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/base/lock_wait.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/profiling/testing/pprof_reader.h"

namespace brinmor::agent::profiling {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using platform::log::testing::CaptureWriter;

class ProfilingTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // A file that cannot be opened reads as an empty string, so a missing profile fails the content
  // checks.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  brinmor::testing::TempDir dir_{"agent-profiling"};
  // Declared before logger_, which is built from it; members are initialized in declaration order.
  std::shared_ptr<CaptureWriter> writer_ = std::make_shared<CaptureWriter>();
  platform::log::Logger logger_{writer_};
};

TEST_F(ProfilingTest, NothingAskedForWritesNothingAndLeavesBlockSamplingOff) {
  Result<StopFunc> stop = Start(Options{}, logger_);
  ASSERT_TRUE(stop.has_value()) << stop.error().Message();
  EXPECT_FALSE(LockWaitSampling());
  (*stop)();
  EXPECT_TRUE(fs::is_empty(dir_.Path()));
  EXPECT_TRUE(writer_->Lines().empty());
}

TEST_F(ProfilingTest, HeapAndBlockProfilesAreWrittenAtStopAndNotBefore) {
  Result<StopFunc> stop = Start(Options{.MemoryOutput = Path("heap"), .BlockOutput = Path("block")}, logger_);
  ASSERT_TRUE(stop.has_value()) << stop.error().Message();
  EXPECT_TRUE(LockWaitSampling());
  EXPECT_FALSE(fs::exists(Path("heap")));
  EXPECT_FALSE(fs::exists(Path("block")));
  (*stop)();
  EXPECT_FALSE(LockWaitSampling());
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(Read(Path("heap")).rfind("heap profile:", 0), 0u);
  auto block = platform::profiling::testing::ReadGzippedProfile(Read(Path("block")));
  ASSERT_TRUE(block.has_value()) << block.error().Message();
  EXPECT_EQ(block->SampleTypes.size(), 2u);
  // 0666 before the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(Path("block").c_str(), &st), 0);
  // With a umask of 022, for example, the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  // A second stop changes nothing.
  fs::remove(Path("heap"));
  (*stop)();
  // The heap file was deleted in between, so a stop step that ran again would have brought it
  // back.
  EXPECT_FALSE(fs::exists(Path("heap")));
}

TEST_F(ProfilingTest, ACPUProfileInAMissingFolderStopsTheStart) {
  // Opening with O_CREAT makes the file but not its parent folder, so the missing folder makes the
  // CPU step fail.
  Result<StopFunc> stop = Start(Options{.CPUOutput = Path("missing/cpu"), .BlockOutput = Path("block")}, logger_);
  ASSERT_FALSE(stop.has_value());
  // Only the start of the message is compared, as the system's own error text follows it.
  EXPECT_EQ(stop.error().Message().rfind("failed to create CPU profile output file: open " + Path("missing/cpu"), 0), 0u)
      << stop.error().Message();
  EXPECT_EQ(writer_->WithMessage("failed to create profile output file").size(), 1u);
  // Nothing else was started.
  EXPECT_FALSE(LockWaitSampling());
}

TEST_F(ProfilingTest, TheCPUProfileCoversTheRunAndAnUnwritableBlockProfileIsOnlyLogged) {
  Result<StopFunc> stop = Start(Options{.CPUOutput = Path("cpu"), .BlockOutput = Path("missing/block")}, logger_);
  ASSERT_TRUE(stop.has_value()) << stop.error().Message();
  volatile uint64_t x = 0;
  // Burns CPU time so that the profiler has something to sample; volatile keeps the compiler from
  // dropping the loop.
  for (int i = 0; i < 20000000; ++i) x = x + static_cast<uint64_t>(i);
  (*stop)();
  EXPECT_GT(fs::file_size(Path("cpu")), 0u);
  auto failed = writer_->WithMessage("failed to create profile output file");
  // The CPU file was created without trouble, so the single failure is the block profile's, found
  // at stop.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["profile"], "block");
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(writer_->WithMessage("CPU profiling stopped").size(), 1u);
  EXPECT_FALSE(LockWaitSampling());
}

}  // namespace
}  // namespace brinmor::agent::profiling
