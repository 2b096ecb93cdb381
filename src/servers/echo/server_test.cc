/*
 * Sends handwritten requests to one running echo server and compares the answers as bytes. The
 * cases differ in path, method and delay and go through one loop that checks the status line, the
 * body or its start, the headers of a 200 and the number of "invalid delay" log entries. Raw text
 * is used so that the request line arrives exactly as written, escapes included.
 */
#include "servers/echo/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "servers/testing/serve.h"

namespace brinmor::servers::echo {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::RawExchange;

struct Case {
  std::string Name;
  std::string Request;     // sent as it is
  std::string Status;      // the answer's status line
  std::string Body;        // the answer's body, or a prefix of it when prefix is set
  // Set where the start of the body is enough; the first case compares the echoed headers in full.
  bool Prefix = false;
  bool LogsInvalidDelay = false;
};

std::vector<Case> Cases() {
  // The first case expects these lines back in this order, Connection included. That header also
  // asks the server to end the connection after its answer.
  const std::string head = "Host: app.example.test\r\nX-One: 1\r\nX-Two: a b\r\nConnection: close\r\n\r\n";
  return {
      {"the request line as received, then the headers",
       "GET /a?b=1 HTTP/1.1\r\n" + head, "HTTP/1.1 200 OK",
       "GET /a?b=1 HTTP/1.1\r\nHost: app.example.test\r\nX-One: 1\r\nX-Two: a b\r\nConnection: close\r\n\r\n"},
      {"every path and method, escapes kept",
       "DELETE /x/%2F/y?q=%20 HTTP/1.1\r\n" + head, "HTTP/1.1 200 OK", "DELETE /x/%2F/y?q=%20 HTTP/1.1\r\n", true},
      {"a delay that cannot be read is logged and not made",
       "GET /?delay=soon HTTP/1.1\r\n" + head, "HTTP/1.1 200 OK", "GET /?delay=soon HTTP/1.1\r\n", true, true},
      {"a short delay is made", "GET /?delay=10ms HTTP/1.1\r\n" + head, "HTTP/1.1 200 OK", "GET /?delay=10ms HTTP/1.1\r\n", true},
      {"a negative delay does not wait", "GET /?delay=-5s HTTP/1.1\r\n" + head, "HTTP/1.1 200 OK", "GET /?delay=-5s", true},
      {"more than 30 s is refused", "GET /?delay=31s HTTP/1.1\r\n" + head, "HTTP/1.1 400 Bad Request", "delay 31s", true},
      {"30 s is the most, spelt otherwise too", "GET /?delay=1m HTTP/1.1\r\n" + head, "HTTP/1.1 400 Bad Request", "delay 1m", true},
  };
}

BRINMOR_CO_TEST_LIMIT(EchoTest, AnswersEachRequestWithItsOwnHead, 20 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto served = co_await servers::testing::Serve(&tasks, NewServerType("echo"), {});
  BRINMOR_CO_ASSERT_OK(served);
  EXPECT_EQ(served->Tunnel->TrafficProtocol(), "https");
  const std::string addr = served->Addr;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.Name);
    // The log keeps the entries of earlier cases, so only the difference belongs to this one.
    const size_t invalid_before = served->Logs->WithMessage("invalid delay").size();
    auto got = co_await RawExchange(addr, c.Request);
    BRINMOR_CO_ASSERT_OK(got);
    // The first blank line ends the answer's own head; the echoed request in the body has another.
    const size_t split = got->find("\r\n\r\n");
    BRINMOR_CO_ASSERT(split != std::string::npos);
    const std::string answer_head = got->substr(0, split), body = got->substr(split + 4);
    EXPECT_EQ(answer_head.substr(0, answer_head.find("\r\n")), c.Status);
    if (c.Prefix) {
      EXPECT_EQ(body.substr(0, c.Body.size()), c.Body);
    } else {
      EXPECT_EQ(body, c.Body);
    }
    // The 400 answers are left out because their Content-Type also names a charset.
    if (c.Status.ends_with("200 OK")) {
      EXPECT_NE(answer_head.find("Content-Type: text/plain\r\n"), std::string::npos) << answer_head;
      EXPECT_NE(answer_head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
      EXPECT_NE(answer_head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(served->Logs->WithMessage("invalid delay").size() - invalid_before, c.LogsInvalidDelay ? 1u : 0u);
  }
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

}  // namespace
}  // namespace brinmor::servers::echo
