/*
 * Checks both ways of reading a host out of HTTP bytes with tables of inputs and expected results.
 * The first table feeds complete heads to the strict parser, the second feeds cut-off heads to the
 * lenient search. The two differ on purpose for the same kind of input: a repeated Host header
 * empties the strict result, while the search returns the first value.
 */
#include "tunnel/routing/http_host.h"

#include <gtest/gtest.h>

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

TEST(HTTPHostTest, HostOfACompleteHead) {
  struct Case {
    const char* Name;
    std::string Head;
    std::string Host;
  };
  // An empty expected host covers both a head that is rejected and one that has no Host. In the
  // "two blanks" case the second blank directly follows the first, so the target between them is
  // empty. Two Host headers are refused even when their values agree, since the parser counts them
  // and doesn't compare.
  const Case cases[] = {
      {"Host header", "GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n", "app.example.test"},
      {"port kept", "GET / HTTP/1.1\r\nHost: app.example.test:8080\r\n\r\n", "app.example.test:8080"},
      {"header name in any case", "GET / HTTP/1.1\r\nhOsT:   app.example.test  \r\n\r\n", "app.example.test"},
      {"bare line feeds", "GET / HTTP/1.0\nHost: app.example.test\n\n", "app.example.test"},
      {"absolute target wins over Host", "GET http://abs.example.test/x?y HTTP/1.1\r\nHost: app.example.test\r\n\r\n",
       "abs.example.test"},
      {"absolute target without Host", "GET https://abs.example.test:8443 HTTP/1.1\r\n\r\n", "abs.example.test:8443"},
      {"user part dropped", "GET http://user:pw@abs.example.test/ HTTP/1.1\r\n\r\n", "abs.example.test"},
      {"CONNECT authority", "CONNECT tunnel.example.test:443 HTTP/1.1\r\nHost: other\r\n\r\n",
       "tunnel.example.test:443"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: app.example.test\r\n\r\n", "app.example.test"},
      {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ""},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a.example.test\r\nHost: b.example.test\r\n\r\n", ""},
      {"two Host headers of one value", "GET / HTTP/1.1\r\nHost: a.example.test\r\nhost: a.example.test\r\n\r\n", ""},
      {"no version", "GET /\r\nHost: app.example.test\r\n\r\n", ""},
      {"bad version", "GET / HTTP/one\r\nHost: app.example.test\r\n\r\n", ""},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: app.example.test\r\n\r\n", ""},
      {"method not a token", "GE(T / HTTP/1.1\r\nHost: app.example.test\r\n\r\n", ""},
      {"target neither path nor URL", "GET app.example.test HTTP/1.1\r\nHost: app.example.test\r\n\r\n", ""},
      {"line without a colon", "GET / HTTP/1.1\r\nHost: app.example.test\r\nbroken\r\n\r\n", ""},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : app.example.test\r\n\r\n", ""},
      {"folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n Host: app.example.test\r\n\r\n", ""},
      {"what follows the head is not read", "GET / HTTP/1.1\r\nHost: a.example.test\r\n\r\nHost: b\r\n\r\n",
       "a.example.test"},
  };
  // The trace adds the case's name to a failure, and EXPECT_EQ lets the remaining cases run after
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(HTTPHostFromHead(c.Head), c.Host);
  }
}

TEST(HTTPHostTest, HostOfAnIncompleteHead) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Host;
  };
  // These inputs stop before the empty line that ends a head. A value with no line feed after it
  // runs to the end of the bytes, and a "Host:" at the very start isn't found because no line feed
  // precedes it.
  const Case cases[] = {
      {"Host line", "GET / HTTP/1.1\r\nHost:  app.example.test \r\nAccept", "app.example.test"},
      {"lower-case host line", "GET / HTTP/1.1\r\nhost: app.example.test", "app.example.test"},
      {"first Host line", "GET / HTTP/1.1\r\nHost: a.example.test\r\nHost: b.example.test\r\n", "a.example.test"},
      {"Host on the request line is not a header", "Host: app.example.test\r\n", ""},
      {"no Host line", "GET / HTTP/1.1\r\nAccept: */*\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(HTTPHostFromBytes(c.Bytes), c.Host);
  }
}

}  // namespace
}  // namespace brinmor::tunnel::routing
