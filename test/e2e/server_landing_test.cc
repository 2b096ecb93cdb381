// The server binary's control listener as a browser meets it: the landing page with its headers
// and fonts, the 404 page, and the routes that stay the control server's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "test/e2e/harness.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

// Returns what follows the first blank line of a raw HTTP answer, or an empty string if the
// headers never ended. The 4 skips the two CRLF pairs: "HTTP/1.1 200 OK\r\n\r\nhi" gives "hi".
std::string Body(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Gives the test a directory named after the process id, with an empty home inside, and deletes it
// with all its content afterwards. The Child is a local of the test body, so it is destroyed
// before TearDown removes the directory holding its files.
class ServerLandingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("e2e-server-landing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ServerLandingTest, TheControlListenerGreetsBrowsers) {
  const std::filesystem::path& dir = dir_;
  const int control = FreePort(), mgmt = FreePort();
  std::string config = TestServerFile({.Control = control, .Mgmt = mgmt});
  // A hostile registration link: it must reach the page only escaped.
  const std::string control_key = "control:\n";
  // Inserted directly below the "control:" line, where the two-space indent makes it a key of that
  // section. The generated file must contain that line for the position to be right.
  config.insert(config.find(control_key) + control_key.size(),
                "  registration-url: \"javascript:alert('x')//\\\"><script>alert(2)</script>\"\n");
  const std::filesystem::path file = dir / "server.yaml";
  std::ofstream(file) << config;
  Child server(dir, "server", {"server", "-c", file.string()});
  ASSERT_TRUE(server.Started());
  // The child may not be listening yet right after it starts, so this first request gets up to 15
  // seconds; the later ones use a plain Exchange.
  std::string page = AskUntil(control, Get("/"), "HTTP/1.1 200 ", std::chrono::seconds(15));
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page << server.Log();
  // The match ends at "nonce-" because a nonce is different for each answer.
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'none'; img-src 'self'; script-src 'nonce-"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nAccept-Ch: Sec-CH-UA-Platform, Sec-CH-UA-Arch, Sec-CH-UA-Bitness\r\n"), std::string::npos);
  std::string body = Body(page);
  // The unsafe link is replaced as a whole by a harmless fragment, so the button is still there
  // but neither the javascript: scheme nor the injected script tag appears in the body.
  EXPECT_NE(body.find("<a class=\"button\" href=\"#brinmor-unsafe-url\">"), std::string::npos) << body;
  EXPECT_EQ(body.find("javascript:"), std::string::npos);
  EXPECT_EQ(body.find("<script>alert"), std::string::npos);

  auto font = Exchange(control, Get("/assets/fonts/poppins-600.woff2"));
  ASSERT_TRUE(font.has_value());
  EXPECT_TRUE(font->starts_with("HTTP/1.1 200 ")) << *font;
  EXPECT_NE(font->find("\r\nContent-Type: font/woff2\r\n"), std::string::npos) << font->substr(0, 300);
  // The exact length shows that the binary font arrived whole; a std::string counts zero bytes
  // like any others.
  EXPECT_EQ(Body(*font).size(), 8000u);

  // The readiness and metrics paths get the same HTML 404 page as an unknown path, because the
  // control listener does not serve them.
  for (std::string path : {"/favicon.ico", "/health/ready", "/metrics"}) {
    SCOPED_TRACE(path);
    auto other = Exchange(control, Get(path));
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->starts_with("HTTP/1.1 404 ")) << *other;
    EXPECT_NE(other->find("<title>404: Not Found | Quarn Brinmor</title>"), std::string::npos) << *other;
  }

  // The account API and the tunnel endpoint are still the control server's.
  const std::string alice = MintToken(dir, "alice");
  auto summary = Exchange(control, "GET /api/account/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                       alice + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(summary.has_value());
  // A 501 with this text comes from the account API itself; had the landing page's handler taken
  // the path, the answer would be the 404 page.
  EXPECT_TRUE(summary->starts_with("HTTP/1.1 501 ")) << *summary;
  EXPECT_NE(summary->find("account information is unavailable"), std::string::npos) << *summary;
  // Sent without a token, so the tunnel endpoint must refuse it with 401 and without an HTML page.
  auto tunnel = Exchange(control, "POST /brinmor/tls HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_TRUE(tunnel->starts_with("HTTP/1.1 401 ")) << *tunnel;
  EXPECT_EQ(tunnel->find("<!DOCTYPE html>"), std::string::npos) << *tunnel;

  // An orderly stop, so that a leak checker's report would fail the test.
  server.Signal(SIGTERM);
  // Comparing with an optional holding 0 fails both for a nonzero exit code and for an empty
  // result.
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(15)), std::optional<int>(0)) << server.Log();
}

}  // namespace
}  // namespace brinmor::e2e
