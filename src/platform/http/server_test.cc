/*
 * Runs the HTTP/1.1 server against real TCP connections and checks what a client sees: framing,
 * keep-alive, timeouts, hijacking, shutdown and streaming. A test starts a server in a TaskGroup
 * on its own executor, then talks to it through Client or, where the exact bytes matter, through a
 * raw connection from DialAndSend. Handlers and helper tasks report back through shared objects:
 * they store a result first and notify a Signal after it, so a waiter finds the result in place.
 * Except where the loop is torn down on purpose, a test ends with Stop, or runs Shutdown itself
 * and then waits for the task group to empty.
 */
#include "platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <stdexcept>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/client.h"
#include "platform/http/testing/server.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::Signal;
using testing::WriteText;
using testing::DirectClient;
using testing::StartServer;
using testing::Stop;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which ignores using directives, so it has
// to sit in the namespace of ConnState itself. That is why the inner namespace is closed before it
// and opened again after it.
void PrintTo(ConnState s, std::ostream* os) { *os << ConnStateName(s); }

namespace BRINMOR_UNITY_ID {

// Answers with the method, path, host and body it got.
asio::awaitable<void> Echo(ResponseWriter& w, Request& r) {
  auto body = co_await r.ReadBody(1 << 20);
  w.Header().Set("Content-Type", "text/plain");
  // With an empty body the text ends in a space, as in "GET /a t ", and tests match that space. A
  // failed read is put into the text as "ERR " and its message, so the client sees the failure
  // under a 200 answer.
  std::string text = r.Method + " " + r.URL.Path + " " + r.Host + " " + (body ? *body : "ERR " + body.error().Message());
  (void)co_await w.WriteString(text);
}

// A connection to addr that has sent `request`.
asio::awaitable<Result<net::ConnPtr>> DialAndSend(std::string addr, std::string request) {
  // Both parameters are taken by value, so the coroutine's frame owns them while it is suspended.
  // The write side is left open on return, which lets callers send more on the same connection.
  BRINMOR_CO_TRY_ASSIGN(net::ConnPtr conn, co_await net::Dial(Background(), "tcp", addr));
  BRINMOR_CO_TRY(co_await WriteText(conn, request));
  co_return conn;
}

// Sends four requests in sequence through one Client and reads from the reported states that a
// single connection carried them; a second connection would put another kNew into the list.
BRINMOR_CO_TEST(ServerTest, KeepAliveRequestsShareOneConnection) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto states = std::make_shared<std::vector<ConnState>>();
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Echo);
  cfg.OnConnState = [states](const net::Conn&, ConnState s) { states->push_back(s); };
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  Client client(DirectClient());

  struct Case {
    const char* Method;
    const char* Path;
    std::optional<std::string> Body;
    std::string Want;
  };
  const Case cases[] = {
      {"GET", "/one", std::nullopt, "GET /one " + s->Addr + " "},
      {"POST", "/two", std::string("payload"), "POST /two " + s->Addr + " payload"},
      {"HEAD", "/three", std::nullopt, ""},
      {"GET", "/four", std::nullopt, "GET /four " + s->Addr + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto req = Request::New(Background(), c.Method, s->Url + c.Path, c.Body);
    BRINMOR_CO_ASSERT_OK(req);
    auto resp = co_await client.Do(Background(), std::move(*req));
    BRINMOR_CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->Status, "200 OK");
    // Reading the body to its end leaves the connection at the boundary between two messages,
    // which it must reach before the next request can use it.
    auto body = co_await resp->ReadBody(1 << 20);
    BRINMOR_CO_ASSERT_OK(body);
    EXPECT_EQ(*body, c.Want);
    // A short answer goes out with its length; HEAD announces the length GET would have.
    std::string get_body = std::string("HEAD /three ") + s->Addr + " ";
    EXPECT_EQ(resp->Header.Get("Content-Length"),
              std::to_string(std::string(c.Method) == "HEAD" ? get_body.size() : c.Want.size()));
    EXPECT_FALSE(resp->Header.Get("Date").empty());
  }
  co_await Stop(*s, &tasks);
  // One connection served all four requests; after the last it may or may not have gone idle
  // before the shutdown closed it.
  using S = ConnState;
  std::vector<ConnState> want = {S::kNew, S::kActive, S::kIdle, S::kActive, S::kIdle, S::kActive, S::kIdle, S::kActive};
  // Eight expected states and the closing one make at least nine, and an extra kIdle before the
  // close makes ten at most. This check has to come first, because the next line steps eight
  // places into the vector.
  BRINMOR_CO_ASSERT(states->size() >= want.size() + 1);
  EXPECT_EQ(std::vector<ConnState>(states->begin(), states->begin() + want.size()), want);
  EXPECT_EQ(states->back(), S::kClosed);
  EXPECT_LE(states->size(), want.size() + 2);
}

// Sends a first request on a fresh connection and then always a second one. Whether the second is
// answered shows if the server really kept the connection, beyond what its Connection header says.
BRINMOR_CO_TEST(ServerTest, KeepAliveFollowsTheVersionAndTheConnectionHeader) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&Echo));
  BRINMOR_CO_ASSERT_OK(s);
  struct Case {
    const char* Name;
    std::string Request;
    std::string StatusLine;
    std::string Connection;  // the answer's Connection header
    bool Kept;
  };
  const Case cases[] = {
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "close", false},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK\r\n",
       "keep-alive", true},
      {"HTTP/1.0 Keep-Alive in other case", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n", "keep-alive", true},
      {"HTTP/1.1", "GET /a HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", true},
      {"HTTP/1.1 close", "GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto conn = co_await DialAndSend(s->Addr, c.Request);
    BRINMOR_CO_ASSERT_OK(conn);
    // The marker is in the body, so everything up to it includes the complete head. It stops
    // before the host, which is empty in the HTTP/1.0 cases and "t" in the others.
    auto first = co_await ReadUntil(*conn, "GET /a ");
    BRINMOR_CO_ASSERT_OK(first);
    EXPECT_THAT(*first, StartsWith(c.StatusLine));
    auto end = first->find("\r\n\r\n");
    BRINMOR_CO_ASSERT(end != std::string::npos);
    // Two bytes past the position of the blank line keep the line end of the last header. Without
    // them a Connection header in last place would not match the pattern that ends in a line
    // break.
    std::string head = first->substr(0, end + 2);
    if (c.Connection.empty()) {
      EXPECT_THAT(head, ::testing::Not(HasSubstr("\r\nConnection:")));
    } else {
      EXPECT_THAT(head, HasSubstr("\r\nConnection: " + c.Connection + "\r\n"));
    }
    // The rest of the first answer, then a second one on a kept connection or the end.
    Status st = co_await WriteText(*conn, "GET /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // The second request asks for close, so this read comes to an end on a kept connection too,
    // instead of waiting on a server that waits for a third request.
    auto rest = co_await ReadToEnd(*conn);
    if (c.Kept) {
      BRINMOR_CO_ASSERT_OK(rest);
      EXPECT_THAT(*rest, HasSubstr("HTTP/1.1 200 OK\r\n"));
      EXPECT_THAT(*rest, ::testing::EndsWith("GET /b t "));
    } else if (rest) {
      // The second request may reach a socket the server has already closed, and the read can then
      // fail with a reset. An error is therefore accepted here, and what must not appear is a
      // second answer.
      EXPECT_THAT(*rest, ::testing::Not(HasSubstr("HTTP/1.1 200 OK")));
    }
  }
  co_await Stop(*s, &tasks);
}

// The shared pointer comes first because std::bind_front fills the leading parameters, which
// leaves the writer and the request for the server to pass.
asio::awaitable<void> Stream(std::shared_ptr<Signal> proceed, ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/event-stream");
  (void)co_await w.WriteString("data: one\n\n");
  (void)co_await w.Flush();
  // Holding the handler between the two events is what proves the flush: if it ran straight on,
  // both could arrive together when the answer ends.
  co_await proceed->Wait();
  (void)co_await w.WriteString("data: two\n\n");
}

BRINMOR_CO_TEST(ServerTest, FlushSendsChunksAsTheyAreWritten) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto proceed = std::make_shared<Signal>(ex);
  auto s = StartServer(tasks, MakeHandler(std::bind_front(&Stream, proceed)));
  BRINMOR_CO_ASSERT_OK(s);
  Client client(DirectClient());
  auto resp = co_await client.Get(Background(), s->Url + "/events");
  BRINMOR_CO_ASSERT_OK(resp);
  // The flush sends the head before the handler has finished, when the total length is not known
  // yet. The answer is therefore chunked, and the client reports its length as -1.
  EXPECT_EQ(resp->Header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->ContentLength, -1);
  // The first event arrives while the handler still waits: Flush sent it.
  std::string first;
  uint8_t buf[64];
  // One read may return only part of the event, so the loop goes on until its 11 bytes are there.
  // Bytes beyond them would be appended as well and fail the comparison after the loop.
  while (first.size() < std::string("data: one\n\n").size()) {
    auto n = co_await resp->Body->Read(buf);
    BRINMOR_CO_ASSERT_OK(n);
    first.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(first, "data: one\n\n");
  proceed->Notify();
  auto rest = co_await resp->ReadBody(1024);
  BRINMOR_CO_ASSERT_OK(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
  co_await Stop(*s, &tasks);
}

// After "Upgrade: upper", answers 101 and turns every byte it reads into upper case.
asio::awaitable<void> Upper(ResponseWriter& w, Request& r) {
  if (r.Header.Get("Upgrade") != "upper") {
    co_await WriteError(w, "upgrade required", 426);
    co_return;
  }
  w.Header().Set("Upgrade", "upper");
  w.Header().Set("Connection", "Upgrade");
  // The two headers are set before WriteHeader, and the status is chosen before the takeover: from
  // Hijack on, the handler writes raw bytes to the connection itself.
  w.WriteHeader(101);
  auto conn = co_await w.Hijack();
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    co_return;
  }
  // A second takeover is refused with ErrHijacked, and the connection from the first one stays
  // usable, as the loop below goes on to show.
  auto again = co_await w.Hijack();
  EXPECT_TRUE(again.error().Is(ErrHijacked));
  uint8_t buf[256];
  // The loop ends when a read fails, which includes the client closing its write side, or when a
  // write fails. The handler then closes the connection, which nobody else does for it once it is
  // hijacked.
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    // The elements are uint8_t, so the value given to toupper lies between 0 and 255, as that
    // function requires.
    for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(std::toupper(buf[i]));
    if (!co_await (*conn)->Write(net::Bytes(buf, *n))) break;
  }
  (*conn)->Close();
}

BRINMOR_CO_TEST(ServerTest, HijackAfterSwitchingProtocols) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto states = std::make_shared<std::vector<ConnState>>();
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Upper);
  cfg.OnConnState = [states](const net::Conn&, ConnState s) { states->push_back(s); };
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);

  // Raw: bytes sent right behind the request reach the hijacked connection.
  auto conn =
      co_await DialAndSend(s->Addr, "GET /up HTTP/1.1\r\nHost: t\r\nUpgrade: upper\r\nConnection: Upgrade\r\n\r\nping");
  BRINMOR_CO_ASSERT_OK(conn);
  auto head = co_await ReadUntil(*conn, "\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(head);
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(*head, HasSubstr("\r\nUpgrade: upper\r\n"));
  EXPECT_THAT(*head, ::testing::Not(HasSubstr("Content-Length")));
  // "ping" went out in the same write as the request, so the server may have read it together with
  // the head. The hijacked connection has to deliver such buffered bytes before new ones from the
  // socket.
  auto pong = co_await ReadUntil(*conn, "PING");
  BRINMOR_CO_ASSERT_OK(pong);
  EXPECT_EQ(*pong, "PING");
  Status st = co_await WriteText(*conn, "more");
  BRINMOR_CO_ASSERT_OK(st);
  auto more = co_await ReadUntil(*conn, "MORE");
  BRINMOR_CO_ASSERT_OK(more);
  // Half-closing ends the handler's read while the other direction stays open. The handler then
  // leaves its loop and closes, which lets the read below finish with nothing more received.
  st = co_await (*conn)->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
  auto end = co_await ReadToEnd(*conn);
  BRINMOR_CO_ASSERT_OK(end);
  EXPECT_EQ(*end, "");

  // Through the client: the 101 answer hands over the connection.
  Client client(DirectClient());
  auto req = Request::New(Background(), "GET", s->Url + "/up");
  BRINMOR_CO_ASSERT_OK(req);
  req->Header.Set("Upgrade", "upper");
  req->Header.Set("Connection", "Upgrade");
  auto resp = co_await client.Do(Background(), std::move(*req));
  BRINMOR_CO_ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 101);
  BRINMOR_CO_ASSERT(resp->Upgraded != nullptr);
  st = co_await WriteText(resp->Upgraded, "abc");
  BRINMOR_CO_ASSERT_OK(st);
  auto abc = co_await ReadUntil(resp->Upgraded, "ABC");
  BRINMOR_CO_ASSERT_OK(abc);
  // Upper is waiting in Read for more bytes at this point, and closing the client's end is what
  // lets it finish before the server is stopped.
  resp->Upgraded->Close();

  co_await Stop(*s, &tasks);
  // Hijacked connections are the handler's: the server never reports them closed.
  using S = ConnState;
  // The two connections were used one after the other, so their states do not interleave and the
  // whole list can be compared. Each stops at kHijacked, with no kIdle or kClosed behind it.
  EXPECT_EQ(*states, (std::vector<ConnState>{S::kNew, S::kActive, S::kHijacked, S::kNew, S::kActive, S::kHijacked}));
}

// Ties a handler to its test. The handler notifies Started once it runs. Release goes either way:
// the test notifies it to let Held answer, while HeldUntilCancelled notifies it itself after
// storing CtxError, so CtxError may be read only after waiting for Release.
struct Gate {
  explicit Gate(const asio::any_io_executor& ex) : Started(ex), Release(ex) {}
  Signal Started;
  Signal Release;
  std::string CtxError;
};

asio::awaitable<void> Held(std::shared_ptr<Gate> gate, ResponseWriter& w, Request&) {
  gate->Started.Notify();
  co_await gate->Release.Wait();
  (void)co_await w.WriteString("done");
}

// Runs as a spawned task, so its result goes through out, which is filled before done is notified.
// Success is stored as the Connection header, a bar and the body, for example "close|done"; a
// failed request or body read is stored as its error.
asio::awaitable<void> Fetch(Client client, std::string url, std::shared_ptr<Result<std::string>> out,
                            std::shared_ptr<Signal> done) {
  auto resp = co_await client.Get(Background(), url);
  if (!resp) {
    *out = resp.error();
  } else {
    auto body = co_await resp->ReadBody(1 << 20);
    *out = body ? Result<std::string>(resp->Header.Get("Connection") + "|" + *body) : body;
  }
  done->Notify();
}

// Taking the server as a shared pointer by value keeps it alive for as long as its Shutdown is
// suspended in this task.
asio::awaitable<void> ShutdownInto(std::shared_ptr<Server> server, Context ctx, std::shared_ptr<Status> out,
                                   std::shared_ptr<Signal> done) {
  *out = co_await server->Shutdown(ctx);
  done->Notify();
}

BRINMOR_CO_TEST(ServerTest, ShutdownWaitsForActiveRequests) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto gate = std::make_shared<Gate>(ex);
  auto s = StartServer(tasks, MakeHandler(std::bind_front(&Held, gate)));
  BRINMOR_CO_ASSERT_OK(s);
  auto on_shutdown = std::make_shared<Signal>(ex);
  s->Server->RegisterOnShutdown([on_shutdown] { on_shutdown->Notify(); });

  // The slot starts as an error, so a task that never stored a result could not pass for a
  // successful one.
  auto fetched = std::make_shared<Result<std::string>>(Error("not yet"));
  auto fetch_done = std::make_shared<Signal>(ex);
  tasks.Spawn(Fetch(Client(DirectClient()), s->Url + "/slow", fetched, fetch_done));
  // The shutdown must find a request in progress. Without this wait it could begin before the
  // fetch has even connected, and there would be nothing to wait for.
  co_await gate->Started.Wait();

  auto shut = std::make_shared<Status>(Error("not yet"));
  auto shut_done = std::make_shared<Signal>(ex);
  // Shutdown is spawned because it does not return before the request ends, and the request ends
  // only after this coroutine notifies Release. Awaiting it here would block both sides for good.
  tasks.Spawn(ShutdownInto(s->Server, Background(), shut, shut_done));
  // Serving ends at once and new connections are refused ...
  co_await s->Done->Wait();
  EXPECT_TRUE(s->Result->error().Is(ErrServerClosed)) << s->Result->error().Message();
  auto refused = co_await net::Dial(Background(), "tcp", s->Addr);
  EXPECT_FALSE(refused.has_value());
  co_await on_shutdown->Wait();
  // ... but the active request goes on, and Shutdown waits for it.
  EXPECT_FALSE(shut_done->IsSet());
  EXPECT_FALSE(fetch_done->IsSet());
  gate->Release.Notify();
  co_await fetch_done->Wait();
  BRINMOR_CO_ASSERT_OK(*fetched);
  // Held writes nothing before its release, so the head is still unsent when the shutdown begins
  // and can announce the close. The client did not ask for it.
  EXPECT_EQ(**fetched, "close|done");
  co_await shut_done->Wait();
  EXPECT_TRUE(shut->has_value()) << shut->error().Message();
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
}

BRINMOR_CO_TEST(ServerTest, ShutdownAnswersTheFirstRequestOfAFreshConnection) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&Echo));
  BRINMOR_CO_ASSERT_OK(s);
  auto conn = co_await net::Dial(Background(), "tcp", s->Addr);
  BRINMOR_CO_ASSERT_OK(conn);
  // The server has the connection before the shutdown begins.
  auto probe = co_await net::Dial(Background(), "tcp", s->Addr);
  // A completed dial shows only that the system has queued the connection. The queue is served in
  // order, so once the later probe has been answered, conn must have been accepted as well.
  BRINMOR_CO_ASSERT_OK(probe);
  (void)co_await WriteText(*probe, "GET /probe HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  (void)co_await ReadToEnd(*probe);
  auto shut = std::make_shared<Status>(Error("not yet"));
  auto shut_done = std::make_shared<Signal>(ex);
  tasks.Spawn(ShutdownInto(s->Server, Background(), shut, shut_done));
  co_await s->Done->Wait();
  // A connection just accepted may still send its first request: it is answered, and closed.
  EXPECT_FALSE(shut_done->IsSet());
  auto st = co_await WriteText(*conn, "GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(st);
  auto got = co_await ReadToEnd(*conn);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_THAT(*got, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The request did not ask for a close, so this header comes from the shutdown, and ReadToEnd
  // above returned because the server then closed the connection.
  EXPECT_THAT(*got, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(*got, ::testing::EndsWith("GET /late t "));
  co_await shut_done->Wait();
  EXPECT_TRUE(shut->has_value()) << shut->error().Message();
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
}

// Writes no answer and returns only after the request's context has ended. A test that waits for
// Release therefore hangs if the server fails to end that context.
asio::awaitable<void> HeldUntilCancelled(std::shared_ptr<Gate> gate, ResponseWriter&, Request& r) {
  gate->Started.Notify();
  Error e = co_await WaitDone(r.Context());
  gate->CtxError = e.Message();
  gate->Release.Notify();
}

BRINMOR_CO_TEST(ServerTest, ShutdownPastItsDeadlineClosesConnections) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto gate = std::make_shared<Gate>(ex);
  auto s = StartServer(tasks, MakeHandler(std::bind_front(&HeldUntilCancelled, gate)));
  BRINMOR_CO_ASSERT_OK(s);
  auto fetched = std::make_shared<Result<std::string>>(Error("not yet"));
  auto fetch_done = std::make_shared<Signal>(ex);
  tasks.Spawn(Fetch(Client(DirectClient()), s->Url + "/forever", fetched, fetch_done));
  co_await gate->Started.Wait();

  // The handler cannot finish by itself, so the 50 ms always run out and Shutdown has to take its
  // forced path.
  auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
  Status st = co_await s->Server->Shutdown(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // The request's context ends with the forced close, and its client sees the connection go.
  co_await gate->Release.Wait();
  // The two errors differ on purpose: Shutdown reports the deadline of its own context, while the
  // request's context is cancelled by the close and does not take over that deadline.
  EXPECT_EQ(gate->CtxError, "context canceled");
  co_await fetch_done->Wait();
  EXPECT_FALSE(fetched->has_value());
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
}

// Leaves a keep-alive connection idle, its task waiting for the next request, and ends: the loop
// is torn down under it. *held watches an object that the server's configuration holds.
asio::awaitable<void> LeaveIdleConnection(std::weak_ptr<int>* held) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // The callback in the configuration holds a reference to this object, so it lives for as long as
  // the configuration does. Once this coroutine's own reference is gone, its end shows that the
  // server's state was freed.
  auto token = std::make_shared<int>(0);
  auto idle = std::make_shared<Signal>(ex);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Echo);
  cfg.OnConnState = [token, idle](const net::Conn&, ConnState s) {
    if (s == ConnState::kIdle) idle->Notify();
  };
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  auto conn = co_await DialAndSend(s->Addr, "GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(conn);
  auto got = co_await ReadUntil(*conn, "GET /a t ");
  BRINMOR_CO_ASSERT_OK(got);
  // The client can have the whole answer before the server reports the connection idle, so the
  // text read above is not enough to know that its task has reached the wait for the next request.
  // Only after this is *held set, which leaves it empty if an earlier assertion ended the
  // coroutine.
  co_await idle->Wait();
  *held = token;
}

// A loop torn down while a connection waits between requests frees the connection and the
// server: nothing the connection's tasks wait on may keep them alive by itself.
TEST(ServerTest, LoopTornDownUnderAnIdleConnectionFreesIt) {
  std::weak_ptr<int> held;
  RunCoroutine(LeaveIdleConnection(&held));
  // An empty weak_ptr also counts as expired, so the check below would pass if *held had never
  // been set. owner_before compares what two pointers refer to: two empty ones are equivalent and
  // give false both ways, while one that was assigned still differs from an empty one after its
  // object is gone.
  ASSERT_TRUE(held.owner_before(std::weak_ptr<int>()) || std::weak_ptr<int>().owner_before(held))
      << "the connection never went idle";
  EXPECT_TRUE(held.expired());
}

BRINMOR_CO_TEST(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto gate = std::make_shared<Gate>(ex);
  auto s = StartServer(tasks, MakeHandler(std::bind_front(&HeldUntilCancelled, gate)));
  BRINMOR_CO_ASSERT_OK(s);
  auto conn = co_await DialAndSend(s->Addr, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(conn);
  co_await gate->Started.Wait();
  (*conn)->Close();
  // The request was complete and the handler touches neither the request body nor the writer, so
  // the server itself has to notice the closed connection while the handler runs.
  co_await gate->Release.Wait();
  EXPECT_EQ(gate->CtxError, "context canceled");
  co_await Stop(*s, &tasks);
}

BRINMOR_CO_TEST(ServerTest, HeaderTimeoutClosesSilentConnections) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Echo);
  cfg.ReadHeaderTimeout = 100 * Millisecond;
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  // The first client sends nothing at all, so the limit has to run without a first byte. The
  // second sends two complete lines but not the blank line that ends the header.
  for (std::string sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: t\r\n")}) {
    SCOPED_TRACE(sent);
    auto conn = co_await net::Dial(Background(), "tcp", s->Addr);
    BRINMOR_CO_ASSERT_OK(conn);
    if (!sent.empty()) {
      auto st = co_await WriteText(*conn, sent);
      BRINMOR_CO_ASSERT_OK(st);
    }
    // The server gives up on the header and closes without an answer.
    auto got = co_await ReadToEnd(*conn);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(*got, "");
  }
  co_await Stop(*s, &tasks);
}

BRINMOR_CO_TEST(ServerTest, AnswersMalformedRequestsAndCloses) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Echo);
  cfg.MaxHeaderBytes = 1024;
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  // A second request that a wrong framing would serve; it closes the connection after its answer.
  const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Request;
    std::string Answer;
  };
  // For a Transfer-Encoding sent without a length over HTTP/1.1, the answer tells two refusals
  // apart. When chunked is not the last coding, as in "chunked, identity", the end of the body
  // cannot be found and the answer is 400. When chunked is last but covers another coding, as in
  // "gzip, chunked", the end could be found but the content not decoded, and the answer is 501.
  const Case cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request: too many Host headers\r\n"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed\r\n"},
      {"HTTP/1.0 without Host is fine", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      // A body whose length cannot be known: what follows the head would be read as the next
      // request, so the server refuses and closes without answering that hidden request.
      {"coding that is not chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + kHidden,
       "HTTP/1.1 400 Bad Request: invalid Transfer-Encoding\r\n"},
      {"gzip alone", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + kHidden,
       "HTTP/1.1 400 Bad Request: invalid Transfer-Encoding\r\n"},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kHidden,
       "HTTP/1.1 400 Bad Request: invalid Transfer-Encoding\r\n"},
      {"chunked not last across lines",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: identity\r\n\r\n" + kHidden,
       "HTTP/1.1 400 Bad Request: invalid Transfer-Encoding\r\n"},
      {"empty coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n" + kHidden,
       "HTTP/1.1 400 Bad Request: invalid Transfer-Encoding\r\n"},
      {"coding beside a length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: " + std::to_string(kHidden.size()) +
           "\r\n\r\n" + kHidden,
       "HTTP/1.1 400 Bad Request: invalid Transfer-Encoding\r\n"},
      {"HTTP/1.0 with a coding",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden,
       "HTTP/1.1 400 Bad Request: invalid Transfer-Encoding\r\n"},
      // Chunked under another coding the server cannot undo: refused, never passed on as plain.
      {"coding under chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + kHidden,
       "HTTP/1.1 501 Not Implemented: unsupported Transfer-Encoding\r\n"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + kHidden,
       "HTTP/1.1 501 Not Implemented: unsupported Transfer-Encoding\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto conn = co_await DialAndSend(s->Addr, c.Request);
    BRINMOR_CO_ASSERT_OK(conn);
    // Returns only when the server closes, so this also checks that a refusal is not followed by
    // waiting for another request. The cases the server accepts or refuses without a hidden
    // request end the same way.
    auto got = co_await ReadToEnd(*conn);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_THAT(*got, StartsWith(c.Answer));
    // One answer, then the connection closes.
    EXPECT_EQ(got->find("HTTP/1.", 1), std::string::npos) << *got;
  }
  co_await Stop(*s, &tasks);
}

// Answers 413 without reading the body.
asio::awaitable<void> RefuseUnread(ResponseWriter& w, Request&) { co_await WriteError(w, "too large", 413); }

// The text is a parameter by value because AsBytes gives only a view of it: the bytes must stay in
// this frame until the write has finished. Running the write as a task of its own lets a test read
// the answer at the same time.
asio::awaitable<void> WriteInto(net::ConnPtr conn, std::string text, std::shared_ptr<Status> out,
                                std::shared_ptr<Signal> done) {
  *out = co_await conn->Write(net::AsBytes(text));
  done->Notify();
}

BRINMOR_CO_TEST(ServerTest, ErrorAnswersReachAClientStillSending) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&RefuseUnread);
  cfg.MaxHeaderBytes = 4096;
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  // At 2 MiB against a header limit of 4096 bytes, the server can decide on its answer long before
  // the client has finished sending.
  const std::string big(2 << 20, 'a');
  struct Case {
    const char* Name;
    std::string Request;
    std::string Answer;
    bool SaysClose;  // the answer can tell that the connection will close
  };
  const Case cases[] = {
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
      {"garbage after a bad request line", "NOT HTTP\r\n" + big, "HTTP/1.1 400 Bad Request\r\n", true},
      {"body the handler leaves unread",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "HTTP/1.1 413 Request Entity Too Large\r\n", true},
      {"trailer past the limit after the answer",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto conn = co_await net::Dial(Background(), "tcp", s->Addr);
    BRINMOR_CO_ASSERT_OK(conn);
    // The client sends its whole request before it looks at the answer, as most clients do: the
    // server must neither reset the connection under the rest of it nor lose its answer.
    auto sent = std::make_shared<Status>();
    auto sent_done = std::make_shared<Signal>(ex);
    tasks.Spawn(WriteInto(*conn, c.Request, sent, sent_done));
    // Closing a TCP socket that still has unread input makes the system send a reset, which can
    // destroy an answer the client has not read yet. Waiting for the whole send before the first
    // read is what would expose that.
    co_await sent_done->Wait();
    EXPECT_TRUE(sent->has_value()) << sent->error().Message();
    auto got = co_await ReadToEnd(*conn);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_THAT(*got, StartsWith(c.Answer));
    // In the trailer case the handler answers before the server has read the trailer. The excess
    // is discovered after the head has gone out, too late to announce the close in it.
    if (c.SaysClose) {
      EXPECT_THAT(*got, HasSubstr("\r\nConnection: close\r\n"));
    }
  }
  co_await Stop(*s, &tasks);
}

BRINMOR_CO_TEST(ServerTest, ShutdownDoesNotWaitForADrainingConnection) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&Echo));
  BRINMOR_CO_ASSERT_OK(s);
  // A client that got an error answer and keeps its side open: the server drains it for a while,
  // but a shutdown does not wait for that.
  auto conn = co_await DialAndSend(s->Addr, "NOT HTTP\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(conn);
  // The answer can be read to its end although this side stays open: the server has closed its
  // sending direction and goes on reading. As conn is kept until the end of the test, that reading
  // does not end through the client.
  auto answer = co_await ReadToEnd(*conn);
  BRINMOR_CO_ASSERT_OK(answer);
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // Well within the time the server would drain.
  auto [ctx, cancel] = WithTimeout(Background(), Second);
  Status st = co_await s->Server->Shutdown(ctx);
  cancel();
  // Success means that Shutdown finished before its one-second context did; had it waited out the
  // limit, it would have returned the context's error.
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
}

BRINMOR_CO_TEST(ServerTest, ChunkExtensionsAndTrailersCountAgainstTheHeaderLimit) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Echo);
  cfg.MaxHeaderBytes = 4096;
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  // Asking for a close lets ReadToEnd return in the accepted cases as well, where the server would
  // otherwise keep the connection.
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunks of one byte, each with an extension of `ext` bytes.
  auto with_extensions = [](int chunks, size_t ext) {
    std::string out;
    // Each chunk carries one byte of data and a size line of 106 bytes when ext is 100. Ten of
    // them come to about 1 KiB and stay below the limit of 4096, while a hundred come to about 10
    // KiB and exceed it, although no single line does.
    for (int i = 0; i < chunks; ++i) out += "1;e=" + std::string(ext, 'e') + "\r\nx\r\n";
    return out;
  };
  // This is Echo's own text for a failed body read. The head was within its limit, so the handler
  // runs and answers 200, and the excess reaches it as an error from ReadBody.
  const std::string refused = "POST / t ERR header too large";
  struct Case {
    const char* Name;
    std::string Body;
    std::string Answer;  // the end of what the handler answers
  };
  const Case cases[] = {
      {"small trailer", "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(1000, 't') + "\r\n\r\n", "POST / t abc"},
      {"trailer past the header limit", "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(8000, 't') + "\r\n\r\n",
       refused},
      {"huge trailer", "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(2 << 20, 't') + "\r\n\r\n",
       refused},
      {"small extensions", with_extensions(10, 100) + "0\r\n\r\n", "POST / t " + std::string(10, 'x')},
      {"one extension past the header limit", with_extensions(1, 8000) + "0\r\n\r\n", refused},
      {"extensions that add up past the header limit", with_extensions(100, 100) + "0\r\n\r\n",
       refused},
      {"extension of the last chunk", "3\r\nabc\r\n0;e=" + std::string(8000, 'e') + "\r\n\r\n", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto conn = co_await net::Dial(Background(), "tcp", s->Addr);
    BRINMOR_CO_ASSERT_OK(conn);
    // The answer is read while the body is still being sent. The outcome of the write is dropped,
    // because the server may close before it has taken all of a refused body.
    tasks.Spawn(WriteInto(*conn, head + c.Body, std::make_shared<Status>(), std::make_shared<Signal>(ex)));
    auto got = co_await ReadToEnd(*conn);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_THAT(*got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*got, ::testing::EndsWith("\r\n\r\n" + c.Answer));
  }
  co_await Stop(*s, &tasks);
}

// A chunked body of `size` bytes in chunks of at most 4000.
std::string Chunked(size_t size) {
  std::string out;
  for (size_t left = size; left > 0;) {
    // A size of 9000 gives chunks of 4000, 4000 and 1000 bytes, announced in hexadecimal as fa0,
    // fa0 and 3e8. A size of zero skips the loop and leaves just the closing chunk.
    size_t n = std::min<size_t>(left, 4000);
    out += Sprintf("%x\r\n", n) + std::string(n, 'b') + "\r\n";
    left -= n;
  }
  return out + "0\r\n\r\n";
}

BRINMOR_CO_TEST(ServerTest, UnreadBodiesAreDrainedWithinABound) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&RefuseUnread));
  BRINMOR_CO_ASSERT_OK(s);
  const std::string head = "POST /a HTTP/1.1\r\nHost: t\r\n";
  auto sized = [&](size_t n) { return head + Sprintf("Content-Length: %d\r\n\r\n", n) + std::string(n, 'b'); };
  auto chunked = [&](size_t n) { return head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(n); };
  // What the handler leaves unread the server reads and drops, up to a bound, to serve the next
  // request on the same connection; past the bound it closes.
  struct Case {
    const char* Name;
    std::string Request;
    bool Kept;
  };
  // The sizes lie well to either side of the bound, so these cases show that it is between 200 KiB
  // and 1 MiB without fixing its exact value.
  const Case cases[] = {
      {"small body", sized(1000), true},
      {"small chunked body", chunked(1000), true},
      {"body of 200 KiB", sized(200 << 10), true},
      {"chunked body of 200 KiB", chunked(200 << 10), true},
      {"body of 1 MiB", sized(1 << 20), false},
      {"chunked body of 1 MiB", chunked(1 << 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto conn = co_await net::Dial(Background(), "tcp", s->Addr);
    BRINMOR_CO_ASSERT_OK(conn);
    auto sent_done = std::make_shared<Signal>(ex);
    tasks.Spawn(WriteInto(*conn, c.Request, std::make_shared<Status>(), sent_done));
    auto first = co_await ReadUntil(*conn, "too large\n");
    BRINMOR_CO_ASSERT_OK(first);
    // The next request must not start before the last byte of this body, or the two writes could
    // mix on the connection. The status of the first write is not looked at, since the server may
    // close during a large body.
    co_await sent_done->Wait();
    auto st = co_await WriteText(*conn, "GET /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto rest = co_await ReadToEnd(*conn);
    if (c.Kept) {
      BRINMOR_CO_ASSERT_OK(st);
      BRINMOR_CO_ASSERT_OK(rest);
      // The second request meets the same handler, so a 413 is the proof that it was served.
      EXPECT_THAT(*rest, StartsWith("HTTP/1.1 413 "));
    } else {
      // A declared length tells at once that the connection will close.
      if (c.Request.find("Content-Length") != std::string::npos) {
        EXPECT_THAT(*first, HasSubstr("\r\nConnection: close\r\n"));
      }
      if (rest) {
        EXPECT_EQ(*rest, "");
      }
    }
  }
  co_await Stop(*s, &tasks);
}

// Reads the body, or writes 64 MiB when ?big is set; the first failure goes to `failure`.
asio::awaitable<void> ReadOrFlood(std::shared_ptr<std::string> failure, std::shared_ptr<Signal> failed,
                                  ResponseWriter& w, Request& r) {
  // A request without a body takes this path too: its read succeeds with nothing, failure stays
  // empty, and the server sends a 200 for a handler that wrote no answer.
  if (r.QueryValue("big").empty()) {
    auto body = co_await r.ReadBody(1 << 20);
    *failure = body ? "" : body.error().Message();
    failed->Notify();
    co_return;
  }
  std::string piece(1 << 16, 'x');
  // The total is far more than the socket buffers take, so with a client that does not read, a
  // write comes to a standstill and can meet its limit.
  for (int i = 0; i < 1024; ++i) {
    Status st = co_await w.WriteString(piece);
    if (!st) {
      *failure = st.error().Message();
      break;
    }
  }
  failed->Notify();
}

BRINMOR_CO_TEST(ServerTest, TimeoutsBoundEachPartOfAnExchange) {
  auto ex = co_await asio::this_coro::executor;
  struct Case {
    const char* Name;
    Duration read, header, write, idle;
    std::string Request;  // sent, then nothing more; the client reads nothing until the end
    std::string Failure;  // what the handler's read or write met; empty: the handler never ran
  };
  const Duration t = 100 * Millisecond;
  const std::string partial = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc";
  const std::string answered = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  // Each row sets one limit to 100 ms and keeps the others from interfering. A zero header or idle
  // limit falls back to ReadTimeout, so rows that must exclude such a limit set it to a negative
  // value. The fifth row relies on the fallback: with a zero idle limit, ReadTimeout ends the
  // waiting connection.
  const Case cases[] = {
      {"read timeout bounds the body", t, -Second, {}, {}, partial, "i/o timeout"},
      {"header timeout leaves the body alone", {}, t, {}, {}, partial, ""},
      {"write timeout bounds the answer", {}, {}, t, {}, "GET /?big=1 HTTP/1.1\r\nHost: t\r\n\r\n", "i/o timeout"},
      {"idle timeout ends a kept connection", {}, {}, {}, t, answered, ""},
      {"read timeout ends a kept connection without an idle timeout", t, {}, {}, {}, answered, ""},
      {"header timeout bounds the next request on a kept connection", {}, t, {}, -Second,
       answered + "GET / HTTP/1.1\r\nHost: t\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own task group and server, and both are finished before the next case
    // begins, so no timer or connection carries over.
    TaskGroup tasks(ex);
    auto failure = std::make_shared<std::string>();
    auto failed = std::make_shared<Signal>(ex);
    ServerConfig cfg;
    cfg.Handler = MakeHandler(std::bind_front(&ReadOrFlood, failure, failed));
    cfg.ReadTimeout = c.read;
    cfg.ReadHeaderTimeout = c.header;
    cfg.WriteTimeout = c.write;
    cfg.IdleTimeout = c.idle;
    auto s = StartServer(tasks, cfg);
    BRINMOR_CO_ASSERT_OK(s);
    auto conn = co_await DialAndSend(s->Addr, c.Request);
    BRINMOR_CO_ASSERT_OK(conn);
    if (!c.Failure.empty()) {
      // The test waits for the handler and does not read from the connection: reading would drain
      // the flood and keep the write limit from being reached.
      co_await failed->Wait();
      EXPECT_EQ(*failure, c.Failure);
      (*conn)->Close();
    } else if (c.Request == partial) {
      // The handler waits for the rest of the body, which comes late but is taken.
      (*conn)->SetReadDeadline(Clock::now() + (3 * t).Chrono());
      uint8_t buf[1];
      auto n = co_await (*conn)->Read(buf);
      // For 300 ms, three times the header limit, the server must neither answer nor close. The
      // read then fails on the client's own deadline, whereas a closed connection would give a
      // different error.
      EXPECT_TRUE(n.error().Is(net::ErrIOTimeout)) << n.error().Message();
      // These seven bytes complete the ten announced in the header, three of which were sent with
      // the request.
      Status rest = co_await WriteText(*conn, "defghij");
      BRINMOR_CO_ASSERT_OK(rest);
      co_await failed->Wait();
      EXPECT_EQ(*failure, "");
      (*conn)->Close();
    } else {
      // The connection ends after the answer without another request.
      auto got = co_await ReadToEnd(*conn);
      BRINMOR_CO_ASSERT_OK(got);
      EXPECT_THAT(*got, StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    co_await Stop(*s, &tasks);
  }
}

BRINMOR_CO_TEST(ServerTest, ExpectContinueAsksForTheBody) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&Echo));
  BRINMOR_CO_ASSERT_OK(s);
  auto conn =
      co_await DialAndSend(s->Addr, "PUT /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(conn);
  // The body is sent only once the server asks for it.
  auto cont = co_await ReadUntil(*conn, "\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(cont);
  // Echo answers after reading all five bytes, none of which has been sent, so these bytes can
  // only be the interim answer: a status line and a blank line, with no headers.
  EXPECT_EQ(*cont, "HTTP/1.1 100 Continue\r\n\r\n");
  Status st = co_await WriteText(*conn, "hello");
  BRINMOR_CO_ASSERT_OK(st);
  auto answer = co_await ReadUntil(*conn, "hello");
  BRINMOR_CO_ASSERT_OK(answer);
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*answer, HasSubstr("\r\n\r\nPUT /up t hello"));
  (*conn)->Close();
  co_await Stop(*s, &tasks);
}

// Answers a body of ?size bytes, declaring its length first when ?declare is set; a write past
// the declared length is refused.
asio::awaitable<void> Sized(ResponseWriter& w, Request& r) {
  // The upload is read to its end before the answer starts, so that its size, or the error that
  // cut it short, can still go into a header.
  auto upload = co_await r.ReadBody(1 << 22);
  size_t size = std::stoul(r.QueryValue("size"));
  bool declare = r.QueryValue("declare") == "1";
  if (declare) w.Header().Set("Content-Length", std::to_string(size));
  w.Header().Set("X-Upload", upload ? std::to_string(upload->size()) : upload.error().Message());
  std::string piece(1000, 'x');
  // The last piece is cut to what remains: a size of 4097 is written as four pieces of 1000 bytes
  // and one of 97. For a size of zero nothing is written, and the server frames the empty answer
  // by itself.
  for (size_t sent = 0; sent < size; sent += piece.size()) {
    Status st = co_await w.Write(net::AsBytes(std::string_view(piece).substr(0, std::min(piece.size(), size - sent))));
    EXPECT_TRUE(st.has_value());
  }
  if (declare) {
    // At this point exactly the declared length has been written, so a single byte more must be
    // refused. The client's check of the body size shows that the byte did not get through.
    Status over = co_await w.WriteString("!");
    EXPECT_TRUE(over.error().Is(ErrContentLength));
  }
}

// A request body of unknown length: the client sends it chunked.
class Generated final : public Body {
 public:
  explicit Generated(size_t size) : left_(size) {}
  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    if (left_ == 0) co_return Error(net::ErrEOF);
    // Hands out at most 3000 bytes per read, so a body arrives in many parts: 200000 bytes take 66
    // full reads and one of 2000, given a large enough buffer. The end is reported by a separate
    // read after the last byte.
    size_t n = std::min({buf.size(), left_, size_t{3000}});
    std::fill_n(buf.data(), n, uint8_t{'u'});
    left_ -= n;
    co_return n;
  }
  void Close() override {}

 private:
  size_t left_;
};

BRINMOR_CO_TEST(ServerTest, BodiesAreFramedByLengthOrChunks) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&Sized));
  BRINMOR_CO_ASSERT_OK(s);
  Client client(DirectClient());
  struct Case {
    size_t Size;
    bool Declare;
    const char* Length;    // Content-Length sent
    const char* Encoding;  // Transfer-Encoding sent
  };
  // An answer that is complete while it still fits the buffer gets a Content-Length. One byte
  // more, 4097, forces the head out before the size is known, so it goes out in chunks, unless the
  // handler has declared the length itself.
  const Case cases[] = {
      {0, false, "0", ""},
      {4096, false, "4096", ""},  // fits the buffer: sent with its length
      {4097, false, "", "chunked"},
      {200000, false, "", "chunked"},
      {200000, true, "200000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d %t", c.Size, c.Declare));
    auto req = Request::New(Background(), "PUT", Sprintf("%s/?size=%d&declare=%d", s->Url, c.Size, c.Declare ? 1 : 0));
    BRINMOR_CO_ASSERT_OK(req);
    req->Body = std::make_shared<Generated>(c.Size);
    // A length of -1 marks the body as of unknown size, which makes the client send it in chunks.
    // The case of size zero thus checks a chunked upload without any data.
    req->ContentLength = -1;
    auto resp = co_await client.Do(Background(), std::move(*req));
    BRINMOR_CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->Header.Get("Content-Length"), c.Length);
    EXPECT_EQ(resp->Header.Get("Transfer-Encoding"), c.Encoding);
    EXPECT_EQ(resp->Header.Get("X-Upload"), std::to_string(c.Size));
    auto body = co_await resp->ReadBody(1 << 22);
    BRINMOR_CO_ASSERT_OK(body);
    EXPECT_EQ(body->size(), c.Size);
    // Looks for a byte other than x, which would show chunk sizes or line ends leaking into the
    // decoded body.
    EXPECT_EQ(body->find_first_not_of('x'), std::string::npos);
  }

  // Two requests in one write are answered in order on the same connection.
  auto conn = co_await DialAndSend(s->Addr,
                                   "GET /?size=3 HTTP/1.1\r\nHost: t\r\n\r\n"
                                   "GET /?size=5 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(conn);
  auto both = co_await ReadToEnd(*conn);
  BRINMOR_CO_ASSERT_OK(both);
  // Searching from offset 1 skips the status line of the first answer, so the match is where the
  // second one begins. Cutting there lets each body be checked against its own request.
  auto second = both->find("HTTP/1.1 200 OK", 1);
  BRINMOR_CO_ASSERT(second != std::string::npos);
  EXPECT_THAT(both->substr(0, second), ::testing::EndsWith("\r\n\r\nxxx"));
  EXPECT_THAT(both->substr(second), ::testing::EndsWith("\r\n\r\nxxxxx"));
  EXPECT_THAT(both->substr(second), HasSubstr("\r\nConnection: close\r\n"));
  co_await Stop(*s, &tasks);
}

asio::awaitable<void> Throws(ResponseWriter&, Request&) {
  throw std::runtime_error("boom");
  // Never reached, but it makes this function a coroutine. Without it the exception would leave
  // the call itself and not the awaiting of its result.
  co_return;
}

BRINMOR_CO_TEST(ServerTest, HandlerThatThrowsClosesItsConnection) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto lines = std::make_shared<std::vector<std::string>>();
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Throws);
  cfg.ErrorLog = [lines](std::string_view line) { lines->emplace_back(line); };
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  Client client(DirectClient());
  auto resp = co_await client.Get(Background(), s->Url + "/");
  EXPECT_FALSE(resp.has_value());
  // Stopping first lets the connection's task finish, so its log line is in place before the list
  // is examined.
  co_await Stop(*s, &tasks);
  BRINMOR_CO_ASSERT(lines->size() == 1);
  // The client's port changes from run to run, so the comparison stops at the colon before it and
  // the exception's text is checked separately.
  EXPECT_THAT(lines->front(), StartsWith("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(lines->front(), HasSubstr(": boom"));
}

struct Streamer {
  explicit Streamer(const asio::any_io_executor& ex) : Done(ex) {}
  Signal Done;
  Error Failure;
  int64_t Written = 0;
};

// Streams without end, until a write fails.
asio::awaitable<void> StreamForever(std::shared_ptr<Streamer> st, ResponseWriter& w, Request& r) {
  // Marking comes before the first write, so that WriteTimeout limits each write by itself from
  // the start. The loop below ends only on a failed write, so a server that did not cut off a
  // stalled client would leave the test waiting.
  StreamResponse(r);
  std::string chunk(64 * 1024, 'x');
  for (;;) {
    Status wrote = co_await w.Write(net::AsBytes(chunk));
    if (!wrote) {
      st->Failure = wrote.error();
      break;
    }
    st->Written += static_cast<int64_t>(chunk.size());
  }
  st->Done.Notify();
}

BRINMOR_CO_TEST(ServerTest, AStreamedAnswerStillEndsWhenTheClientStopsReading) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto st = std::make_shared<Streamer>(ex);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(std::bind_front(&StreamForever, st));
  cfg.WriteTimeout = 200 * Millisecond;
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  auto conn = co_await DialAndSend(s->Addr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(conn);
  // Nothing is read: once the socket buffers are full, a write waits past its own limit.
  co_await st->Done.Wait();
  EXPECT_TRUE(st->Failure.Is(net::ErrIOTimeout)) << st->Failure.Message();
  // At least one piece of 64 KiB was written in full, so the timeout belongs to a later write that
  // stalled and not to an answer that failed from the start.
  EXPECT_GT(st->Written, 0);
  (*conn)->Close();
  co_await Stop(*s, &tasks);
}


// How a handler of the streaming table marks its exchange.
enum class StreamMode { kNo, kServerLimits, kIdle };

// Shared by the handler and the test. SentFirst and Go apply to a GET alone, while Done is
// notified on both paths, after Failure has been stored.
struct StreamOutcome {
  explicit StreamOutcome(const asio::any_io_executor& ex) : SentFirst(ex), Go(ex), Done(ex) {}
  Signal SentFirst;  // the first piece of the answer is out
  Signal Go;          // the client lets the handler write the rest
  Signal Done;
  std::string Failure;  // the handler's first failed read or write; empty: none failed
};

// A POST's body is read to its end; a GET is answered "first;", then, once let go, "second"
// (or, with ?forever, 64 KiB pieces until a write fails).
asio::awaitable<void> StreamOrNot(std::shared_ptr<StreamOutcome> out, StreamMode mode, Duration idle, ResponseWriter& w,
                                  Request& r) {
  if (mode == StreamMode::kIdle) StreamResponse(r, idle);
  if (mode == StreamMode::kServerLimits) StreamResponse(r);
  if (r.Method == "POST") {
    auto body = co_await r.ReadBody(1 << 20);
    out->Failure = body ? "" : body.error().Message();
    out->Done.Notify();
    co_return;
  }
  Status st = co_await w.WriteString("first;");
  if (st) st = co_await w.Flush();
  // Notified even if the write or the flush failed, since the test waits for it before anything
  // else. The failure stays in st, which makes the later writes be skipped and ends up in Failure.
  out->SentFirst.Notify();
  co_await out->Go.Wait();
  if (st && r.QueryValue("forever").empty()) st = co_await w.WriteString("second");
  std::string piece(1 << 16, 'x');
  while (st && !r.QueryValue("forever").empty()) st = co_await w.WriteString(piece);
  out->Failure = st ? "" : st.error().Message();
  out->Done.Notify();
}

// Waits on a timer of the current executor and does not block the thread, so the server's tasks on
// the same loop go on running meanwhile.
asio::awaitable<void> Pause(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d.Chrono());
  co_await timer.async_wait(asio::use_awaitable);
}

BRINMOR_CO_TEST(ServerTest, StreamedExchangesTradeTheWholeLimitsForIdleOnes) {
  auto ex = co_await asio::this_coro::executor;
  const Duration t = 100 * Millisecond;
  const std::string upload = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc";
  const std::string download = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string forever = "GET /?forever=1 HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* Name;
    Duration read, write;  // the server's whole-exchange limits
    StreamMode Mode;
    Duration Idle;
    std::string Request;
    bool Pause;  // the client waits 4t before the rest of the upload, or before letting the answer go on
    std::string Failure;  // what the handler met
  };
  // With t at 100 ms, a pause lasts 400 ms: longer than the whole-exchange limit and much shorter
  // than the idle limit of 2 seconds. The same pause therefore ends an unmarked exchange and
  // leaves a marked one alone. The rows without a pause use t as the idle limit and let the client
  // simply stop sending or reading.
  const Case cases[] = {
      {"without streaming the whole-body limit cuts a slow upload", t, {}, StreamMode::kNo, {}, upload, true,
       "i/o timeout"},
      {"a streamed slow upload outlives the whole-body limit", t, {}, StreamMode::kIdle, 20 * t, upload, true, ""},
      {"a streamed upload that stops is cut at the idle limit", {}, {}, StreamMode::kIdle, t, upload, false,
       "i/o timeout"},
      {"without streaming the whole-answer limit cuts a slow download", {}, t, StreamMode::kNo, {}, download, true,
       "i/o timeout"},
      {"a streamed slow download outlives the whole-answer limit", {}, t, StreamMode::kIdle, 20 * t, download, true, ""},
      {"with the server's limits a slow download outlives the whole-answer limit", {}, t, StreamMode::kServerLimits, {},
       download, true, ""},
      {"a streamed download to a client that stops reading is cut at the idle limit", {}, {}, StreamMode::kIdle, t,
       forever, false, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TaskGroup tasks(ex);
    auto out = std::make_shared<StreamOutcome>(ex);
    ServerConfig cfg;
    cfg.Handler = MakeHandler(std::bind_front(&StreamOrNot, out, c.Mode, c.Idle));
    cfg.ReadTimeout = c.read;
    cfg.WriteTimeout = c.write;
    auto s = StartServer(tasks, cfg);
    BRINMOR_CO_ASSERT_OK(s);
    auto conn = co_await DialAndSend(s->Addr, c.Request);
    BRINMOR_CO_ASSERT_OK(conn);
    const bool posted = c.Request == upload;
    if (!posted) {
      // The first piece has to be out before the pause starts, so that a failure comes from the
      // later write and not from a slow start.
      co_await out->SentFirst.Wait();
      auto first = co_await ReadUntil(*conn, "first;");
      BRINMOR_CO_ASSERT_OK(first);
    }
    if (c.Pause) {
      // Nothing moves for 4t: past the whole-exchange limit, within the idle limit.
      co_await Pause(4 * t);
      if (posted) (void)co_await WriteText(*conn, "def");  // fails where the server has given up
    }
    // Releases the handler of a GET, which writes the rest only now and so meets a limit that may
    // have run out during the pause. The handler of a POST does not wait for this signal.
    out->Go.Notify();
    co_await out->Done.Wait();
    EXPECT_EQ(out->Failure, c.Failure);
    if (c.Failure.empty() && !posted) {
      auto rest = co_await ReadUntil(*conn, "second");
      EXPECT_TRUE(rest.has_value());
    }
    (*conn)->Close();
    co_await Stop(*s, &tasks);
  }
}

}  // namespace
}  // namespace brinmor::platform::http
