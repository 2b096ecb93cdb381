/*
 * Checks the sorting and the rewriting of handshake lines with one table each. The first test
 * sends every line through the filter into a captured log and compares the resulting record; the
 * second compares rewritten strings directly. The phrases wanted in the second table are ones the
 * first expects to be logged as warnings, so a change of wording has to be made in both.
 */
#include "common/httpserver/tls_filter.h"

#include <gtest/gtest.h>

#include "common/httpserver/testing/server.h"
#include <nlohmann/json.hpp>
#include "platform/base/testing/assert.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::CaptureWriter;

TEST(TLSFilterTest, SortsErrorLogLines) {
  struct Case {
    std::string Line;
    std::string Level;
    std::string Message;
    std::string RemoteAddr;  // empty: no such field
    std::string Reason;
  };
  const std::string from = "http: TLS handshake error from ";
  // Besides the benign reasons, the rows cover the edges of the parser. The bracketed IPv6 address
  // must keep its inner colons, and "EOF while reading" shows that EOF has to be the whole reason.
  // The last two rows have the prefix but no usable address: "nowhere" does not end in a colon,
  // and the extra blank leaves an empty run. Both are logged whole, as errors.
  std::vector<Case> cases = {
      {from + "198.51.100.4:50122: EOF\n", "warn", "tls_probe", "198.51.100.4:50122", "EOF"},
      {from + "198.51.100.4:1: unexpected EOF\r\n", "warn", "tls_probe", "198.51.100.4:1", "unexpected EOF"},
      {from + "[2001:db8::1]:443: read tcp: connection reset by peer", "warn", "tls_probe", "[2001:db8::1]:443",
       "read tcp: connection reset by peer"},
      {from + "198.51.100.4:2: read: i/o timeout", "warn", "tls_probe", "198.51.100.4:2", "read: i/o timeout"},
      {from + "198.51.100.4:3: tls: client requested unsupported application protocols ([h2])", "warn", "tls_probe",
       "198.51.100.4:3", "tls: client requested unsupported application protocols ([h2])"},
      {from + "198.51.100.4:4: tls: client offered only unsupported versions: [302]", "warn", "tls_probe",
       "198.51.100.4:4", "tls: client offered only unsupported versions: [302]"},
      {from + "198.51.100.4:5: tls: no cipher suite supported by both client and server", "warn", "tls_probe",
       "198.51.100.4:5", "tls: no cipher suite supported by both client and server"},
      {from + "198.51.100.4:6: remote error: tls: bad certificate", "error", "tls_handshake_error", "198.51.100.4:6",
       "remote error: tls: bad certificate"},
      {from + "198.51.100.4:7: EOF while reading", "error", "tls_handshake_error", "198.51.100.4:7",
       "EOF while reading"},
      {from + "198.51.100.4:8: tls: first record does not look like a TLS handshake", "error", "tls_handshake_error",
       "198.51.100.4:8", "tls: first record does not look like a TLS handshake"},
      {"http: Accept error: too many open files; retrying in 5ms\n", "error",
       "http: Accept error: too many open files; retrying in 5ms", "", ""},
      {from + "nowhere", "error", from + "nowhere", "", ""},
      {from + " 198.51.100.4:9: EOF", "error", from + " 198.51.100.4:9: EOF", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // A new capture for each row, so the count below is that of a single line.
    auto log = std::make_shared<CaptureWriter>();
    TlsHandshakeErrorFilter(platform::log::Logger(log), c.Line);
    auto lines = log->Records();
    // Asserted, because the checks below read the first record.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], c.Level);
    EXPECT_EQ(lines[0]["message"], c.Message);
    // A missing field reads as "", so rows with an empty expectation match a record without the
    // field.
    EXPECT_EQ(lines[0].value("remote_addr", ""), c.RemoteAddr);
    EXPECT_EQ(lines[0].value("reason", ""), c.Reason);
  }
}

TEST(TLSFilterTest, HandshakeReasonsInTheFiltersWords) {
  const std::string from = "http: TLS handshake error from 127.0.0.1:4000: ";
  struct Case {
    std::string Reason;
    std::string Want;
  };
  // The last row has a reason with no translation. It comes back unchanged, and the filter would
  // then log it as an error.
  std::vector<Case> cases = {
      {"tls: handshake: EOF", "EOF"},
      {"tls: error:0A0000EA:SSL routines::no application protocol",
       "tls: client requested unsupported application protocols"},
      {"tls: error:0A000102:SSL routines::unsupported protocol", "tls: client offered only unsupported versions"},
      {"tls: error:0A0000C1:SSL routines::no shared cipher", "tls: no cipher suite supported by both client and server"},
      {"tls: error:0A00009C:SSL routines::http request", "tls: error:0A00009C:SSL routines::http request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reason);
    // The same `from` on both sides also checks that the prefix and the address survive the
    // rewriting.
    EXPECT_EQ(NormalizeTLSHandshakeLine(from + c.Reason), from + c.Want);
  }
  // Ends in ": EOF" like the first row but lacks the handshake prefix, so the rules for reasons
  // are never reached.
  EXPECT_EQ(NormalizeTLSHandshakeLine("http: panic serving x: EOF"), "http: panic serving x: EOF");
}

}  // namespace
}  // namespace brinmor::common::httpserver
