/*
 * Checks splitting against a table of inputs with their expected parts or exact error text, and
 * joining against literal results. A last loop feeds joined addresses back through the split, so
 * that the two functions are held to the same bracket rules.
 */
#include "platform/net/hostport.h"

#include <gtest/gtest.h>

#include <vector>

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

// Each row gives either the expected host and port with an empty Err, or empty parts with the full
// message. The order of checks in SplitHostPort shows in the messages: "[a]b]:80" reports a
// missing port, since the character after the first ']' is looked at before stray brackets are
// searched for.
TEST(HostPortTest, Split) {
  struct Case {
    std::string In;
    std::string host, port;
    std::string Err;  // empty: success
  };
  const std::vector<Case> cases = {
      {"localhost:80", "localhost", "80", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"[]:80", "", "80", ""},
      {"host:http", "host", "http", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
      {"[a]b]:80", "", "", "address [a]b]:80: missing port in address"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.In);
    auto hp = SplitHostPort(c.In);
    if (c.Err.empty()) {
      // A failed ASSERT leaves the whole test, so rows after the first wrong outcome are not run.
      ASSERT_TRUE(hp.has_value()) << hp.error().Message();
      EXPECT_EQ(hp->Host, c.host);
      EXPECT_EQ(hp->Port, c.port);
    } else {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().Message(), c.Err);
    }
  }
  // The table compares text only; this checks that the sentinel can still be matched through the
  // wrapped error.
  EXPECT_TRUE(SplitHostPort("x").error().Is(ErrMissingPort));
}

TEST(HostPortTest, JoinBracketsIPv6AndRoundTrips) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("example.org", "https"), "example.org:https");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  for (auto [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"::1", "1"}, {"fe80::1%eth0", "2"}, {"h", "3"}, {"", "4"}}) {
    auto hp = SplitHostPort(JoinHostPort(host, port));
    ASSERT_TRUE(hp.has_value());
    EXPECT_EQ(hp->Host, host);
    EXPECT_EQ(hp->Port, port);
  }
}

}  // namespace
}  // namespace brinmor::platform::net
