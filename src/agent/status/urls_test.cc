/*
 * Table tests for the two URL builders, covering wildcard hosts, bracketing, and missing ports,
 * schemes or hosts.
 */
#include "agent/status/urls.h"

#include <gtest/gtest.h>

namespace brinmor::agent::status {
namespace BRINMOR_UNITY_ID {

TEST(StatusURLsTest, ConsoleURLOfListenAddresses) {
  struct Case {
    const char* Address;
    const char* Url;
  };
  const Case cases[] = {
      {"0.0.0.0:4444", "http://localhost:4444"},
      {"[::]:4444", "http://localhost:4444"},
      {"[0:0::0]:4444", "http://localhost:4444"},
      {"[::ffff:0.0.0.0]:4444", "http://localhost:4444"},
      {":4444", "http://localhost:4444"},
      {"[::1]:4444", "http://[::1]:4444"},
      {"127.0.0.1:4444", "http://127.0.0.1:4444"},
      {"console.example.test:80", "http://console.example.test:80"},
      {"localhost", "http://localhost"},
      {"::1", "http://::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(ConsoleURL(c.Address), c.Url);
  }
}

TEST(StatusURLsTest, EndpointURLsSkipEmptyHosts) {
  struct Case {
    const char* Name;
    const char* Scheme;
    const char* Port;
    std::vector<std::string> Hosts;
    std::vector<std::string> Urls;
  };
  // The empty host in the middle shows that skipping one does not end the list.
  const std::vector<std::string> hosts = {"a.example.test", "", "b.example.test"};
  const Case cases[] = {
      {"in order, empty host left out", "https", "443", hosts, {"https://a.example.test:443", "https://b.example.test:443"}},
      {"no port", "https", "", hosts, {}},
      {"no scheme", "", "443", hosts, {}},
      {"an IPv6 host is not bracketed", "tls", "8443", {"::1"}, {"tls://::1:8443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EndpointURLs(c.Scheme, c.Port, c.Hosts), c.Urls);
  }
}

}  // namespace
}  // namespace brinmor::agent::status
