// The agent's profile settings on the real binary: a CPU profile over the run, and heap and block
// profiles written when SIGTERM stops it, each in a format pprof reads.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "platform/profiling/testing/pprof_reader.h"
#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentProfileTest : public AgentE2ETest {};

TEST_F(AgentProfileTest, TheProfilesAreThereAfterSigterm) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  const std::string cpu = (dir_ / "cpu.prof").string();
  const std::string heap = (dir_ / "heap.prof").string();
  const std::string block = (dir_ / "block.prof").string();
  auto server = StartServer();
  auto agent = StartAgent("profile-cpu-output: " + cpu + "\nprofile-memory-output: " + heap +
                          "\nprofile-block-output: " + block + "\ntraffic:\n  tunnels:\n" +
                          TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));
  CurlResult app = CurlUntil(Host("app"), traffic_, cert_.Cert, "hello from the local service", seconds(30));
  ASSERT_EQ(app.ExitCode, 0) << app.Err << agent->Log() << server->Log();
  for (int i = 0; i < 5; ++i) (void)Curl(Host("app"), traffic_, cert_.Cert);
  // The heap and block profiles are written at stop, not before.
  EXPECT_FALSE(std::filesystem::exists(heap));
  EXPECT_FALSE(std::filesystem::exists(block));
  StopCleanly(*agent);
  StopCleanly(*server);
  const std::string log = agent->Log();

  // gperftools' CPU profile: a header of five words, 0, 3, 0, the sampling period and 0.
  const std::string cpu_bytes = ReadFile(cpu);
  ASSERT_GE(cpu_bytes.size(), 5 * sizeof(uintptr_t)) << log;
  uintptr_t header[5];
  std::memcpy(header, cpu_bytes.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_NE(log.find("CPU profiling stopped"), std::string::npos) << log;

  // gperftools' heap profile text: in-use objects and bytes, then what was ever allocated.
  const std::string heap_text = ReadFile(heap);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(heap_text, m, std::regex(R"(^heap profile: *(\d+): *(\d+) \[ *(\d+): *(\d+)\] @ heapprofile)")))
      << heap_text.substr(0, 200);
  // The program runs on tcmalloc and so has live allocations to show; a sanitizer build keeps
  // the sanitizer's allocator and says that its profile holds none.
  const bool no_heap_profiler = log.find("heap profiling needs the program to run on tcmalloc") != std::string::npos;
  EXPECT_EQ(no_heap_profiler, BRINMOR_SANITIZED != 0) << log;
  if (!no_heap_profiler) {
    EXPECT_GT(std::stoll(m[1].str()), 0) << heap_text.substr(0, 200);
    EXPECT_NE(heap_text.find("MAPPED_LIBRARIES:"), std::string::npos);
  }

  // The block profile: gzipped profile.proto with the contention and delay sample types.
  auto read = platform::profiling::testing::ReadGzippedProfile(ReadFile(block));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(read->SampleTypes, (std::vector<Pair>{{"contentions", "count"}, {"delay", "nanoseconds"}}));
  EXPECT_EQ(read->Period, 1);
  EXPECT_EQ(log.find("failed to write profile"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to create profile output file"), std::string::npos) << log;
}

TEST_F(AgentProfileTest, ACPUProfileThatCannotBeWrittenStopsTheStart) {
  auto agent = StartAgent("profile-cpu-output: " + (dir_ / "missing" / "cpu.prof").string() + "\n");
  auto code = agent->WaitExit(seconds(20));
  ASSERT_TRUE(code.has_value()) << agent->Log();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(agent->Log().find("Error: failed to create CPU profile output file: open " + (dir_ / "missing" / "cpu.prof").string()),
            std::string::npos)
      << agent->Log();
}

}  // namespace
}  // namespace brinmor::e2e
