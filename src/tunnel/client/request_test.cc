/*
 * Checks that HTTPRequest puts the token into the Authorization field on each attempt, while the
 * log warns of a cleartext endpoint once and never contains the token. Each case builds the same
 * Request three times against a logger that captures its output.
 */
#include "tunnel/client/request.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::tunnel::client {
namespace BRINMOR_UNITY_ID {

using platform::log::testing::CaptureWriter;

class SecretToken final : public auth::TokenSource {
 public:
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    // TokenType stays empty, so the "Bearer" expected below comes from AuthorizationValue's
    // default.
    auth::Token t;
    t.AccessToken = auth::Secret("the-secret-token");
    co_return t;
  }
};

// Compared for equality with the logged message, so a change of wording there has to be made here
// too.
constexpr const char* kClearWarning = "identity token sent over unencrypted http to a non-loopback endpoint";

BRINMOR_CO_TEST(Request, ATokenForAPlainHttpEndpointOffThisMachineIsWarnedOfOnce) {
  struct Case {
    std::string Endpoint;
    size_t Warnings;
  };
  // The warning is once per process: a name of this run's own keeps a repeated run honest.
  static int run = 0;
  const Case cases[] = {
      {"http://clear-" + std::to_string(++run) + ".tunnels.example.com/brinmor/tls", 1},
      {"https://secure.tunnels.example.com/brinmor/tls", 0},
      {"http://127.0.0.1:8080/brinmor/tls", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Endpoint);
    // A fresh writer for each case keeps one case's warnings out of the next one's count.
    auto writer = std::make_shared<CaptureWriter>();
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto url = platform::http::URL::Parse(c.Endpoint);
    BRINMOR_CO_ASSERT_OK(url);
    Request request = Request::NewWithID("req-1", *url);
    request.WithTokenSource(std::make_shared<SecretToken>());
    // Every attempt sends the token; the warning comes with the first.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto built = co_await request.HTTPRequest(ctx);
      BRINMOR_CO_ASSERT_OK(built);
      EXPECT_EQ(built->Header.Get("Authorization"), "Bearer the-secret-token");
    }
    // For the first case, three attempts must add up to 1, not 3.
    size_t warnings = 0;
    for (auto& record : writer->TextRecords()) warnings += record["message"] == kClearWarning ? 1 : 0;
    EXPECT_EQ(warnings, c.Warnings);
    for (const std::string& line : writer->Lines()) EXPECT_EQ(line.find("the-secret-token"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brinmor::tunnel::client
