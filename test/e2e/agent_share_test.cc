// `agent share` through a real server: the printed URL leads to the file, every download is logged,
// a used-up download limit ends the command by itself, and Ctrl+C before the tunnel is up ends it
// without an error.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentShareTest : public AgentE2ETest {
 protected:
  // The agent file `share` reads: the identity and tunnel-defaults that reach the test server,
  // with the certificate the tunnel's TLS is terminated with.
  std::string ShareConfig(const std::string& endpoint) const {
    const std::filesystem::path file = dir_ / "share.yaml";
    WriteFile(file, "log:\n  level: debug\n"
                    "identity:\n  token-file: " + token_file_.string() + "\n"
                    "tunnel-defaults:\n  endpoint: " + endpoint + "\n"
                    "  tls-client:\n    root-ca-file: " + control_cert_.Cert + "\n"
                    "  tls-server:\n    local:\n      cert: " + cert_.Cert + "\n      key: " + cert_.Key + "\n");
    return file.string();
  }

  std::unique_ptr<Child> StartShare(const std::string& endpoint, std::vector<std::string> args) {
    std::vector<std::string> argv = {"agent", "share", "-c", ShareConfig(endpoint)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(dir_, "share", argv);
    EXPECT_TRUE(child->Started());
    return child;
  }

  // Waits until the child's standard output (or, with err, its whole log) holds text.
  static bool WaitForText(const Child& child, const std::string& text, seconds limit, bool err = false) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if ((err ? child.Log() : child.Out()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The printed URL lines' URLs.
  static std::vector<std::string> PrintedURLs(const std::string& out) {
    std::vector<std::string> urls;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("URL:     ")) urls.push_back(line.substr(9));
    return urls;
  }

  // The status of the last answer in a file written by curl -D, 0 when there is none.
  static int DumpedStatus(const std::filesystem::path& head) {
    if (!std::filesystem::exists(head)) return 0;
    std::string dump = ReadFile(head);
    size_t at = dump.rfind("HTTP/1.1 ");
    return at == std::string::npos ? 0 : std::atoi(dump.substr(at + 9, 3).c_str());
  }
};

TEST_F(AgentShareTest, TheURLServesTheFileUntilTheLimitEndsTheShare) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  const std::string content = "the shared file's content\n";
  WriteFile(dir_ / "report.txt", content);
  auto server = StartServer();
  auto share = StartShare(Endpoint(), {"--count", "1", (dir_ / "report.txt").string()});
  ASSERT_TRUE(WaitForText(*share, "Press Ctrl+C to stop sharing.", seconds(60))) << share->Log() << server->Log();

  const std::string out = share->Out();
  EXPECT_NE(out.find("Sharing: " + (dir_ / "report.txt").string() + " (26 B)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SHA-256: "), std::string::npos) << out;
  EXPECT_NE(out.find("Limit:   1 download(s)\n"), std::string::npos) << out;
  std::vector<std::string> urls = PrintedURLs(out);
  ASSERT_EQ(urls.size(), 1u) << out;
  const std::string prefix = "https://" + Host("share") + "/";
  ASSERT_TRUE(urls[0].starts_with(prefix)) << urls[0];
  const std::string path = urls[0].substr(prefix.size() - 1);
  EXPECT_EQ(path.size(), 17u) << "the digest prefix: " << path;

  // Another path leads to the file's; HEAD does not use up the download.
  const std::filesystem::path head = dir_ / "head.txt";
  CurlResult other = CurlPath(Host("share"), traffic_, cert_.Cert, "/elsewhere", {"-D", head.string()});
  EXPECT_EQ(other.ExitCode, 0) << other.Err;
  EXPECT_EQ(DumpedStatus(head), 302);
  EXPECT_NE(ReadFile(head).find("Location: " + path + "\r\n"), std::string::npos) << ReadFile(head);
  CurlResult probe = CurlPath(Host("share"), traffic_, cert_.Cert, path, {"-I"});
  EXPECT_EQ(probe.ExitCode, 0) << probe.Err;

  CurlResult got = CurlPath(Host("share"), traffic_, cert_.Cert, path, {"-D", head.string()});
  ASSERT_EQ(got.ExitCode, 0) << got.Err << share->Log();
  EXPECT_EQ(DumpedStatus(head), 200);
  EXPECT_EQ(got.Body, content);
  // After the limit: the limit's answer, or no answer once the share is gone.
  std::filesystem::remove(head);
  CurlResult after = CurlPath(Host("share"), traffic_, cert_.Cert, path, {"-D", head.string()});
  EXPECT_TRUE(after.ExitCode != 0 || DumpedStatus(head) == 410) << after.Body;
  EXPECT_EQ(after.Body.find(content), std::string::npos);

  auto code = share->WaitExit(seconds(20));
  ASSERT_TRUE(code.has_value()) << "the share did not stop by itself" << share->Log();
  EXPECT_EQ(*code, 0) << share->Log();
  EXPECT_NE(share->Log().find("\nDownload limit reached. Stopping.\n"), std::string::npos) << share->Log();
  // One access log line for the one GET that reached the file (HEAD and the redirect are not
  // logged; a 410 in the last second would be the second).
  const std::string log = share->Out();
  EXPECT_NE(log.find("] #1   "), std::string::npos) << log;
  EXPECT_NE(log.find("  200  26 B  ua=\"curl/"), std::string::npos) << log;
  StopCleanly(*server);
}

TEST_F(AgentShareTest, AFolderIsListedAndTheSubdomainNamesTheTunnel) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  std::filesystem::create_directories(dir_ / "folder");
  WriteFile(dir_ / "folder" / "a.txt", "file a\n");
  auto server = StartServer();
  auto share = StartShare(Endpoint(), {"--subdomain", "files", "--count", "2", (dir_ / "folder").string()});
  ASSERT_TRUE(WaitForText(*share, "Press Ctrl+C to stop sharing.", seconds(60))) << share->Log() << server->Log();
  const std::string out = share->Out();
  EXPECT_EQ(PrintedURLs(out), std::vector<std::string>{"https://" + Host("files") + "/"}) << out;
  EXPECT_EQ(out.find("Limit:"), std::string::npos) << out;
  EXPECT_NE(share->Log().find("--count is only supported for single files; ignoring for directory share"),
            std::string::npos)
      << share->Log();
  for (int i = 0; i < 3; ++i) {
    CurlResult got = CurlPath(Host("files"), traffic_, cert_.Cert, "/a.txt", {});
    EXPECT_EQ(got.ExitCode, 0) << got.Err;
    EXPECT_EQ(got.Body, "file a\n") << "download " << i + 1;
  }
  CurlResult listing = CurlPath(Host("files"), traffic_, cert_.Cert, "/", {});
  EXPECT_NE(listing.Body.find(">a.txt</a>"), std::string::npos) << listing.Body;
  EXPECT_NE(share->Out().find("] #4   "), std::string::npos) << share->Out();
  StopCleanly(*share);
  StopCleanly(*server);
}

TEST_F(AgentShareTest, CtrlCBeforeTheTunnelIsUpIsNoError) {
  WriteFile(dir_ / "f.txt", "x");
  // Nothing listens at the endpoint: the tunnel never comes up.
  auto share = StartShare("https://127.0.0.1:" + std::to_string(FreePort()) + "/brinmor/tls", {(dir_ / "f.txt").string()});
  ASSERT_TRUE(WaitForText(*share, "connection request failed", seconds(30), true)) << share->Log();
  share->Signal(SIGINT);
  auto code = share->WaitExit(seconds(20));
  ASSERT_TRUE(code.has_value()) << share->Log();
  EXPECT_EQ(*code, 0) << share->Log();
  EXPECT_EQ(share->Out().find("URL:"), std::string::npos) << share->Out();
  EXPECT_EQ(share->Log().find("Error:"), std::string::npos) << share->Log();
}

}  // namespace
}  // namespace brinmor::e2e
