/*
 * Runs GetClientIP over a table of requests, each row pairing header lines and a peer address with
 * the expected client address. One loop builds a fresh request per row, so no state passes between
 * rows. The rows cover the order in which the headers win, how quotes, brackets and ports come off
 * an address, and the inputs that give an empty result.
 */
#include "common/httpserver/client_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

TEST(GetClientIPTest, Table) {
  struct Case {
    const char* Name;
    // A vector of pairs, not a map, because a row may need the same header name twice and the
    // order of the lines matters, as in the row with two X-Forwarded-For lines.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Remote;
    std::string Want;
  };
  const Case cases[] = {
      {"x-forwarded-for takes the first of several", {{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1, 10.0.0.2"}},
       "127.0.0.1:5000", "203.0.113.7"},
      {"x-forwarded-for wins over the others",
       {{"X-Real-IP", "198.51.100.1"}, {"Forwarded", "for=192.0.2.60"}, {"X-Forwarded-For", "203.0.113.7"}},
       "127.0.0.1:5000", "203.0.113.7"},
      {"only the first x-forwarded-for line counts",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.9"}}, "127.0.0.1:5000", "203.0.113.7"},
      {"empty first x-forwarded-for element gives empty", {{"X-Forwarded-For", " , 10.0.0.1"}}, "127.0.0.1:5000", ""},
      {"forwarded with quoted bracketed ipv6", {{"Forwarded", "For=\"[2001:db8:cafe::17]\";proto=https, for=10.0.0.1"}},
       "127.0.0.1:5000", "2001:db8:cafe::17"},
      {"forwarded for pair after another pair", {{"Forwarded", "proto=http; by=203.0.113.43 ;for=192.0.2.60"}},
       "127.0.0.1:5000", "192.0.2.60"},
      {"forwarded ipv4 with port drops the port", {{"Forwarded", "for=\"192.0.2.60:8080\""}}, "127.0.0.1:5000",
       "192.0.2.60"},
      {"forwarded bracketed ipv6 with port drops the port", {{"Forwarded", "for=\"[2001:db8::1]:4711\""}},
       "127.0.0.1:5000", "2001:db8::1"},
      {"forwarded unbracketed ipv6 stays whole", {{"Forwarded", "for=2001:db8::1"}}, "127.0.0.1:5000",
       "2001:db8::1"},
      {"forwarded without a for pair gives empty, not x-real-ip",
       {{"Forwarded", "proto=https;by=10.0.0.1, for=192.0.2.1"}, {"X-Real-IP", "198.51.100.1"}}, "127.0.0.1:5000",
       ""},
      {"forwarded pair without = is skipped", {{"Forwarded", "for;for=192.0.2.9"}}, "127.0.0.1:5000", "192.0.2.9"},
      {"x-real-ip trimmed", {{"x-real-ip", "  198.51.100.1\t"}}, "127.0.0.1:5000", "198.51.100.1"},
      {"empty headers fall through to the peer",
       {{"X-Forwarded-For", ""}, {"Forwarded", ""}, {"X-Real-IP", ""}}, "192.0.2.5:443", "192.0.2.5"},
      {"peer ipv6 in brackets", {}, "[::1]:8080", "::1"},
      {"peer without port", {}, "unix-socket", "unix-socket"},
      {"peer bracket without close keeps text before last colon", {}, "[::1:8080", "[::1"},
      {"no peer at all", {}, "", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the one EXPECT_EQ below.
    SCOPED_TRACE(c.Name);
    platform::http::Request r;
    r.RemoteAddr = c.Remote;
    for (const auto& [k, v] : c.Headers) r.Header.Add(k, v);
    EXPECT_EQ(GetClientIP(r), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::common::httpserver
