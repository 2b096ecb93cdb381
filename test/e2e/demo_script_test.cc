// scripts/demo as a user runs it: it comes up and prints the curl line, and SIGTERM or SIGHUP ends
// it with status 0, with the server, the agent and the local service it started, and with the
// folder it made.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test/e2e/harness.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

// The text after `key` up to the end of its line; empty when the output has no such line.
std::string LineAfter(const std::string& out, const std::string& key) {
  size_t at = out.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return out.substr(at, out.find('\n', at) - at);
}

TEST(DemoScriptTest, ASignalStopsEverythingAndRemovesItsFolder) {
  if (!HaveTool("/usr/bin/curl") || !HaveTool("/usr/bin/openssl")) GTEST_SKIP() << "curl or openssl is missing";
  const std::pair<const char*, int> signals[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const auto& [name, sig] : signals) {
    SCOPED_TRACE(name);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("e2e-demo-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(dir);
    Child demo(dir, "demo", "/usr/bin/env",
               {std::string("BRINMOR=") + BRINMOR_BINARY, std::string(BRINMOR_SOURCE_DIR) + "/scripts/demo"});
    ASSERT_TRUE(demo.Started());
    // Up when it has told the user how to stop it; its own checks give up within about a minute.
    std::optional<int> early;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (demo.Out().find("Press Ctrl-C to stop") == std::string::npos && !early && Clock::now() < deadline) {
      early = demo.WaitExit(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(early.has_value()) << "the demo ended by itself: " << demo.Log();
    const std::string out = demo.Out();
    ASSERT_NE(out.find("Press Ctrl-C to stop"), std::string::npos) << demo.Log();
    const std::filesystem::path folder = LineAfter(out, "Configuration and logs: ");
    ASSERT_FALSE(folder.empty()) << out;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    // The public listener of the curl line: "--resolve <host>:<port>:127.0.0.1".
    const std::string resolve = LineAfter(out, "--resolve ");
    const size_t colon = resolve.find(':');
    ASSERT_NE(colon, std::string::npos) << out;
    const int traffic = std::stoi(resolve.substr(colon + 1));
    const int probe = ConnectLoopback(traffic, std::chrono::seconds(1));
    ASSERT_GE(probe, 0) << "the server's public listener is not up";
    ::close(probe);

    demo.Signal(sig);
    std::optional<int> code = demo.WaitExit(std::chrono::milliseconds(30'000));
    ASSERT_TRUE(code.has_value()) << "still running 30 s after " << name << demo.Log();
    EXPECT_EQ(*code, 0) << demo.Log();
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    // The script waits for what it started: the server has let go of its listener.
    const int after = ConnectLoopback(traffic, std::chrono::seconds(1));
    EXPECT_LT(after, 0) << "the server still listens on " << traffic;
    if (after >= 0) ::close(after);
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace brinmor::e2e
