/*
 * Checks the public address lookups against an HTTP fake on a loopback port and against canned
 * coroutines. StartFake spawns AcceptLoop on the test's TaskGroup; the loop answers connections
 * through ServeOne, which records request lines in a vector shared with the test. Tests that start
 * a fake close its listener before they stop the group, because the accept loop ends only when
 * Accept fails.
 */
#include "common/conn/public_ip.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/conn/testing_internal.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/listen.h"

namespace brinmor::common::conn {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
using brinmor::testing::RunCoroutine;

// The address service on 127.0.0.1: each connection gets one canned answer and is closed. It
// keeps the request lines it saw.
struct FakeService {
  pnet::ListenerPtr Listener;
  std::string Url;
  // Held through a shared_ptr so the spawned loop and the FakeService returned to the test see the
  // same vector, whichever of them lives longer.
  std::shared_ptr<std::vector<std::string>> Requests = std::make_shared<std::vector<std::string>>();
};

// Parameters are taken by value because a coroutine may resume after the caller's arguments are
// gone.
asio::awaitable<void> ServeOne(pnet::ConnPtr conn, std::string answer, std::shared_ptr<std::vector<std::string>> requests) {
  std::string head;
  uint8_t buf[1024];
  // The request head can arrive in pieces. Searching all the text gathered so far also finds a
  // blank line that was split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await conn->Read(buf);
    // A failed read ends the loop but not the exchange: whatever arrived is still recorded and the
    // answer is still written.
    if (!n) break;
    head.append(reinterpret_cast<const char*>(buf), *n);
  }
  // If no line break arrived, find gives npos and substr keeps the whole text.
  requests->push_back(head.substr(0, head.find("\r\n")));
  (void)co_await conn->Write(pnet::AsBytes(answer));
  // BodyReadErrorIsReported depends on this close: it ends the connection before the promised body
  // length is reached.
  conn->Close();
}

asio::awaitable<void> AcceptLoop(pnet::ListenerPtr listener, std::string answer,
                                 std::shared_ptr<std::vector<std::string>> requests) {
  for (;;) {
    auto conn = co_await listener->Accept();
    // The loop's only way out; the tests trigger it by closing the listener.
    if (!conn) co_return;
    // Awaited, not spawned, so connections are served one at a time and the request lines keep the
    // order of the connections.
    co_await ServeOne(*conn, answer, requests);
  }
}

std::string Answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

Result<FakeService> StartFake(TaskGroup& tasks, std::string answer) {
  // Port 0 lets the system choose a free port, which is why the URL can be built only after
  // listening, from the listener's own address.
  BRINMOR_TRY_ASSIGN(auto listener, pnet::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  FakeService s;
  s.Listener = listener;
  s.Url = "http://" + listener->Address().Address + "/";
  tasks.Spawn(AcceptLoop(listener, std::move(answer), s.Requests));
  return s;
}

// A port on 127.0.0.1 that nobody listens on.
Result<std::string> ClosedURL(asio::any_io_executor ex) {
  // Listens only to learn a port number the system considers free, then closes it so that a
  // connection to the URL is refused.
  BRINMOR_TRY_ASSIGN(auto listener, pnet::Listen(ex, "tcp", "127.0.0.1:0"));
  std::string url = "http://" + listener->Address().Address + "/";
  listener->Close();
  return url;
}

BRINMOR_CO_TEST(PublicIPTest, ParsesTheBodyOfTheService) {
  auto ex = co_await asio::this_coro::executor;
  struct Case {
    const char* Name;
    std::string Answer;
    std::string WantIp;   // empty: an error
    std::string WantErr;
  };
  const Case cases[] = {
      {"ipv4 and a line feed", Answer("192.0.2.1\n"), "192.0.2.1", ""},
      {"two line feeds", Answer("192.0.2.1\n\n"), "192.0.2.1", ""},
      {"ipv6", Answer("2001:db8::1\n"), "2001:db8::1", ""},
      {"no line feed", Answer("198.51.100.7"), "198.51.100.7", ""},
      {"carriage return stays", Answer("192.0.2.1\r\n"), "", "could not parse IP address 192.0.2.1\r: failed parsing ip"},
      {"empty body", Answer(""), "", "could not parse IP address : failed parsing ip"},
      {"not an address", Answer("<html>oops</html>\n"), "",
       "could not parse IP address <html>oops</html>: failed parsing ip"},
      // The status is not looked at: the body decides.
      {"error status", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10\r\nConnection: close\r\n\r\n192.0.2.9\n",
       "192.0.2.9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own group and fake, so the request count checked at the end starts from
    // zero.
    TaskGroup tasks(ex);
    auto fake = StartFake(tasks, c.Answer);
    BRINMOR_CO_ASSERT_OK(fake);
    PublicIPService service;
    // Redirecting this one endpoint is enough, as GetMyIPv4 does not use the other. The IPv6
    // answer goes through the same call: the family of the parsed address is not checked against
    // the endpoint.
    service.IPv4Endpoint = fake->Url;
    auto ip = co_await GetMyIPv4(Background(), service);
    if (c.WantIp.empty()) {
      BRINMOR_CO_ASSERT(!ip.has_value());
      EXPECT_EQ(ip.error().Message(), c.WantErr);
    } else {
      BRINMOR_CO_ASSERT_OK(ip);
      EXPECT_EQ(ip->String(), c.WantIp);
    }
    fake->Listener->Close();
    EXPECT_TRUE(co_await tasks.Stop(5 * Second));
    // Exactly one request also means the lookup did not retry; the assertion comes first because
    // front() needs a non-empty vector.
    BRINMOR_CO_ASSERT(fake->Requests->size() == 1);
    EXPECT_EQ(fake->Requests->front(), "GET / HTTP/1.1");
  }
}

BRINMOR_CO_TEST(PublicIPTest, BodyReadErrorIsReported) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // Announces 100 bytes but sends only the 5 of "192.0" before closing, so the read fails and the
  // fragment never gets to the parser.
  auto fake = StartFake(tasks, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n192.0");
  BRINMOR_CO_ASSERT_OK(fake);
  PublicIPService service;
  service.IPv6Endpoint = fake->Url;
  auto ip = co_await GetMyIPv6(Background(), service);
  BRINMOR_CO_ASSERT(!ip.has_value());
  // Only the prefix is compared, since the rest of the message comes from the HTTP client.
  EXPECT_TRUE(ip.error().Message().starts_with("read response body: ")) << ip.error().Message();
  fake->Listener->Close();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

BRINMOR_CO_TEST(PublicIPTest, GetMyIPsKeepsWhatSucceeded) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto v4 = StartFake(tasks, Answer("192.0.2.44\n"));
  BRINMOR_CO_ASSERT_OK(v4);
  auto closed = ClosedURL(ex);
  BRINMOR_CO_ASSERT_OK(closed);

  // IPv6 fails, IPv4 answers: the IPv4 address alone and no error.
  PublicIPService service;
  service.IPv4Endpoint = v4->Url;
  service.IPv6Endpoint = *closed;
  auto ips = co_await GetMyIPs(Background(), service);
  BRINMOR_CO_ASSERT_OK(ips);
  BRINMOR_CO_ASSERT(ips->size() == 1);
  EXPECT_EQ((*ips)[0].String(), "192.0.2.44");

  // Both fail: the error of the IPv4 lookup, the last one made.
  auto bad = StartFake(tasks, Answer("nonsense\n"));
  BRINMOR_CO_ASSERT_OK(bad);
  // The IPv6 endpoint still points at the closed port, so both lookups now fail and the later IPv4
  // parse error replaces the connection error.
  service.IPv4Endpoint = bad->Url;
  auto none = co_await GetMyIPs(Background(), service);
  BRINMOR_CO_ASSERT(!none.has_value());
  EXPECT_EQ(none.error().Message(), "could not parse IP address nonsense: failed parsing ip");

  v4->Listener->Close();
  bad->Listener->Close();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

// bind_front fixes the first three parameters and leaves the Context, which gives the signature of
// IPLookupFunc. The id goes into calls when the coroutine runs, so calls shows the order of
// execution.
asio::awaitable<Result<pnet::IP>> Fixed(Result<pnet::IP> answer, std::shared_ptr<std::vector<int>> calls, int id, Context) {
  calls->push_back(id);
  co_return answer;
}

BRINMOR_CO_TEST(PublicIPTest, GetMyIPsFromFuncs) {
  auto ip = [](const char* text) { return pnet::IP::Parse(text); };
  auto calls = std::make_shared<std::vector<int>>();
  // The failure sits in the middle to show that a lookup after it still runs and that its error is
  // dropped once others succeed.
  std::vector<IPLookupFunc> lookups = {
      std::bind_front(&Fixed, ip("2001:db8::5"), calls, 1),
      std::bind_front(&Fixed, Result<pnet::IP>(Error("first failed")), calls, 2),
      std::bind_front(&Fixed, ip("192.0.2.5"), calls, 3),
  };
  auto both = co_await GetMyIPsFromFuncs(Background(), lookups);
  BRINMOR_CO_ASSERT_OK(both);
  BRINMOR_CO_ASSERT(both->size() == 2);
  EXPECT_EQ((*both)[0].String(), "2001:db8::5");
  EXPECT_EQ((*both)[1].String(), "192.0.2.5");
  EXPECT_EQ(*calls, (std::vector<int>{1, 2, 3}));

  std::vector<IPLookupFunc> failing = {
      std::bind_front(&Fixed, Result<pnet::IP>(Error("first failed")), calls, 4),
      std::bind_front(&Fixed, Result<pnet::IP>(Error("second failed")), calls, 5),
  };
  auto none = co_await GetMyIPsFromFuncs(Background(), failing);
  BRINMOR_CO_ASSERT(!none.has_value());
  EXPECT_EQ(none.error().Message(), "second failed");

  auto empty = co_await GetMyIPsFromFuncs(Background(), {});
  BRINMOR_CO_ASSERT(!empty.has_value());
  EXPECT_EQ(empty.error().Message(), "could not fetch IP address");
}

}  // namespace
}  // namespace brinmor::common::conn
