/*
 * Runs ParseAddrPort over a table of texts, where a row's expected address decides whether the
 * loop checks the parsed address and port or the exact error message.
 */
#include "platform/net/addr_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

TEST(AddrPortTest, Parse) {
  struct Case {
    std::string Text;
    std::string Addr;  // empty: an error is expected
    // Not compared in error rows.
    int Port;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4444", "127.0.0.1", 4444, ""},
      {"[::1]:8556", "::1", 8556, ""},
      {"0.0.0.0:0", "0.0.0.0", 0, ""},
      {"[2001:db8::1]:65535", "2001:db8::1", 65535, ""},
      {"localhost:8556", "", 0, "address localhost:8556: \"localhost\" is not an IP address"},
      {":4444", "", 0, "address :4444: no IP address"},
      {"127.0.0.1", "", 0, "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "", 0, "address 127.0.0.1:: invalid port \"\""},
      {"127.0.0.1:65536", "", 0, "address 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:-1", "", 0, "address 127.0.0.1:-1: invalid port \"-1\""},
      {"127.0.0.1:80x", "", 0, "address 127.0.0.1:80x: invalid port \"80x\""},
      {"[127.0.0.1]:80", "", 0, "address [127.0.0.1]:80: \"127.0.0.1\" is not an IP address"},
      {"[fe80::1%eth0]:80", "", 0, "address [fe80::1%eth0]:80: \"fe80::1%eth0\" is not an IP address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseAddrPort(c.Text);
    if (c.Addr.empty()) {
      // Fatal, because error() below needs a failed result; it ends the whole test, so later rows
      // do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Addr.String(), c.Addr);
    EXPECT_EQ(got->Port, c.Port);
  }
}

}  // namespace
}  // namespace brinmor::platform::net
