/*
 * Checks the cleartext rule over a table of URLs, then the once-only warning through a logger that
 * writes into memory. The second test depends on state that outlives it, the process-wide set of
 * endpoints already warned about, so it makes up fresh host names for each run.
 */
#include "auth/cleartext.h"

#include <gtest/gtest.h>

#include "platform/log/testing/capture_writer.h"

namespace brinmor::auth {
namespace BRINMOR_UNITY_ID {

using platform::log::testing::CaptureWriter;

TEST(SendsTokenInTheClear, OnlyPlainHttpOffThisMachine) {
  struct Case {
    const char* URL;
    bool Want;
  };
  const Case cases[] = {
      {"http://tunnels.example.com/brinmor/tls", true},
      {"http://10.0.0.7:8080/brinmor/tls", true},
      {"http://[2001:db8::1]:80/", true},
      {"http://127.0.0.1.example.com/", true},
      {"https://tunnels.example.com/brinmor/tls", false},
      {"http://127.0.0.1:8080/brinmor/tls", false},
      {"http://127.9.9.9/", false},
      {"http://[::1]:8080/", false},
      {"http://localhost:8080/", false},
      {"http://LocalHost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    auto url = platform::http::URL::Parse(c.URL);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(SendsTokenInTheClear(*url), c.Want);
  }
}

TEST(WarnIfTokenSentInTheClear, OnceAnEndpointNamingOnlyItsSchemeAndHost) {
  auto writer = std::make_shared<CaptureWriter>();
  platform::log::Logger logger(writer);
  // The warning is once per process: names of this run's own keep a repeated run honest.
  static int run = 0;
  const std::string once = "warn-once-" + std::to_string(++run) + ".example.com";
  // Reads the counter that the line above has just raised, so both names carry the same run
  // number.
  const std::string other_host = "warn-other-" + std::to_string(run) + ".example.com";
  auto first = platform::http::URL::Parse("http://user:pw@" + once + ":8080/brinmor/tls?x=1");
  // Differs from first in user information, path and query but not in scheme, host or port, so it
  // must count as the same endpoint.
  auto again = platform::http::URL::Parse("http://" + once + ":8080/brinmor/other");
  auto other = platform::http::URL::Parse("http://" + other_host + "/brinmor/tls");
  auto secure = platform::http::URL::Parse("https://warn-secure.example.com/brinmor/tls");
  ASSERT_TRUE(first && again && other && secure);
  EXPECT_TRUE(WarnIfTokenSentInTheClear(*first, logger));
  EXPECT_FALSE(WarnIfTokenSentInTheClear(*again, logger));
  EXPECT_TRUE(WarnIfTokenSentInTheClear(*other, logger));
  EXPECT_FALSE(WarnIfTokenSentInTheClear(*secure, logger));
  auto records = writer->TextRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["message"], "identity token sent over unencrypted http to a non-loopback endpoint");
  EXPECT_EQ(records[0]["endpoint"], "http://" + once + ":8080");
  EXPECT_EQ(records[1]["endpoint"], "http://" + other_host);
  // Searches the raw output and not the parsed fields, so a password or path leaking into any
  // field would be caught.
  for (const std::string& line : writer->Lines()) {
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("brinmor/tls"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brinmor::auth
