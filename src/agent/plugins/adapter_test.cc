/*
 * Drives the server built by CreateServer against an in-process fake plug-in. A connection pushed
 * into a QueueListener is accepted by Serve and carried over a stream that the rig's RPC hook
 * opens; TakeStream picks that stream up, so the test plays both the client and the plug-in. Serve
 * runs as a task of its own, and ServeInto stores its result before it sets the done event, so a
 * test waits for done before it reads the result.
 */
#include "agent/plugins/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/plugins/extension_proxy.h"
#include "agent/plugins/plugins_testing.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/net/wrapped_conn.h"
#include "plugin/protocol/conn.h"

namespace brinmor::agent::plugins {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
namespace protocol = plugin::protocol;
using ::testing::HasSubstr;

// A pipe end that reports the addresses of a tunnel connection.
class AddressedConn final : public pnet::WrappedConn {
 public:
  AddressedConn(pnet::ConnPtr inner, pnet::Addr local, pnet::Addr remote)
      : WrappedConn(std::move(inner)), local_(std::move(local)), remote_(std::move(remote)) {}
  pnet::Addr LocalAddr() const override { return local_; }
  pnet::Addr RemoteAddr() const override { return remote_; }

 private:
  pnet::Addr local_, remote_;
};

// Hands out the connections pushed into it; once closed, accepts fail with ErrClosed.
class QueueListener final : public pnet::Listener {
 public:
  // The event is swapped under the same lock as the queue change and set after it. An Accept that
  // found the queue empty holds the old event, so that is the one to set; the fresh one is for
  // later waiters, who would otherwise find an event already set and loop without waiting.
  void Push(pnet::ConnPtr conn) {
    std::shared_ptr<Event> wake;
    {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(conn));
      wake = std::exchange(wake_, std::make_shared<Event>());
    }
    wake->Set();
  }
  // Looks at the state again after each wake, because one event may wake several waiters while a
  // connection goes to only one of them. The lock is released before the wait, since a mutex held
  // across co_await would block Push and Close.
  asio::awaitable<Result<pnet::ConnPtr>> Accept() override {
    while (true) {
      std::shared_ptr<Event> wake;
      {
        std::lock_guard lock(mu_);
        // Tested before the queue, so connections still queued at Close are not handed out.
        if (closed_) co_return Error(pnet::ErrClosed);
        if (!conns_.empty()) {
          pnet::ConnPtr c = conns_.front();
          conns_.pop_front();
          co_return c;
        }
        // Taken under the lock that saw the empty queue: a Push between the unlock and the Wait
        // then sets this very event, and the wake is not lost.
        wake = wake_;
      }
      (void)co_await wake->Wait(Background());
    }
  }
  // Wakes an Accept that waits on an empty queue, which then loops and returns ErrClosed. Queued
  // connections stay in conns_ and are not closed here.
  void Close() override {
    std::shared_ptr<Event> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = std::exchange(wake_, std::make_shared<Event>());
    }
    wake->Set();
  }
  pnet::Addr Address() const override { return {"tcp", "127.0.0.1:1"}; }

 private:
  // Guards the three fields below. wake_ is replaced on each push and on close, and is never null.
  std::mutex mu_;
  std::deque<pnet::ConnPtr> conns_;
  bool closed_ = false;
  std::shared_ptr<Event> wake_ = std::make_shared<Event>();
};

// The reads of conn until its end, or the failure text.
asio::awaitable<std::string> ReadToEnd(pnet::ConnPtr conn) {
  std::string out;
  uint8_t buf[256];
  while (true) {
    Result<size_t> n = co_await conn->Read(buf);
    // A clean end returns the bytes alone, so a match with "world" also shows that no other error
    // came. Another failure is appended, as in "wor<reason>", and shows up in the failed
    // comparison.
    if (!n) co_return n.error().Is(pnet::ErrEOF) ? out : out + "<" + n.error().Message() + ">";
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Exactly n bytes of conn.
asio::awaitable<std::string> ReadN(pnet::ConnPtr conn, size_t n) {
  std::string out;
  uint8_t buf[256];
  while (out.size() < n) {
    // Asks for no more than is missing, so later bytes stay in conn for the next read: with n = 5
    // and 2 bytes read, the limit is min(256, 3) = 3.
    Result<size_t> got = co_await conn->Read(std::span(buf, std::min(sizeof(buf), n - out.size())));
    // Here an end of stream counts as a failure too, because fewer than n bytes have come.
    if (!got) co_return out + "<" + got.error().Message() + ">";
    out.append(reinterpret_cast<const char*>(buf), *got);
  }
  co_return out;
}

// The shared pointers are taken by value, so the coroutine's frame keeps server, listener and
// event alive while it is suspended. out is a plain pointer into the test, which has to outlive
// the task.
asio::awaitable<void> ServeInto(std::shared_ptr<types::Server> server, pnet::ListenerPtr listener, Status* out,
                                std::shared_ptr<Event> done) {
  *out = co_await server->Serve(Background(), listener);
  // Set last: whoever has waited for done finds *out written.
  done->Set();
}

types::ServerTypeSettings Greeting() { return {{"greeting", "hi"}}; }

// A running fake plug-in whose streams the test takes, and a tunnel's configuration.
struct AdapterRig {
  std::shared_ptr<testing::FakeRPC> RPC = std::make_shared<testing::FakeRPC>();
  std::shared_ptr<testing::StreamTaker> Streams = std::make_shared<testing::StreamTaker>();
  std::shared_ptr<Event> Exited = std::make_shared<Event>();
  std::shared_ptr<QueueListener> Listener = std::make_shared<QueueListener>();

  AdapterRig() {
    auto streams = Streams;
    RPC->Stream = [streams]() -> Result<std::shared_ptr<protocol::ClientFrameStream>> { return streams->Open(); };
  }
  // Copies share the same RPC and Exited event, so two servers made from one rig belong to one
  // process: a single Set on Exited reaches both.
  RunningPlugin Plugin() const { return {"echo-plugin", RPC, Exited}; }
  static types::ReverseConfig Tunnel() {
    types::ReverseConfig c;
    c.TunnelName = "web";
    c.TunnelType = "echo-a";
    // What the tunnel was granted before the plug-in is asked; an answer without metadata must
    // leave this base domain as it is.
    tunnel::model::TunnelMetadata granted;
    granted.ID = "t1";
    granted.BaseDomain = "tunnels.example";
    return types::NewReverseConfigWithMetadata(c, granted);
  }
};

// The plug-in's side of the next stream: its header, and a connection over it that ends the
// stream when it closes.
struct PluginSide {
  protocol::ConnOpen Open;
  protocol::ConnPtr Conn;
};

// Returns nothing when no stream is opened within the bounded wait, or when the first frame is
// missing or is not the open header. The header is received here and handed to New as a value, so
// the connection starts with the frames after it.
asio::awaitable<std::optional<PluginSide>> TakeStream(std::shared_ptr<testing::StreamTaker> streams) {
  std::shared_ptr<testing::FakeServerStream> end =
      co_await testing::StreamTaker::Next(streams, brinmor::testing::Bounded());
  if (!end) co_return std::nullopt;
  Result<protocol::ConnFrame> first = co_await end->Recv();
  if (!first || !first->has_open()) co_return std::nullopt;
  PluginSide side;
  side.Open = first->open();
  auto executor = co_await asio::this_coro::executor;
  protocol::Hooks hooks;
  hooks.CloseSend = [end] { end->Finish(); };
  side.Conn = protocol::New(executor, end, side.Open, std::move(hooks));
  co_return side;
}

BRINMOR_CO_TEST(AdapterTest, EachConnectionReachesThePluginWithItsHeaderAndHalfClosesBothWays) {
  auto ex = co_await asio::this_coro::executor;
  AdapterRig rig;
  Result<types::ServerPtr> server = co_await CreateServer(Background(), rig.Plugin(), AdapterRig::Tunnel());
  BRINMOR_CO_ASSERT_OK(server);
  BRINMOR_CO_ASSERT(std::dynamic_pointer_cast<Adapter>(*server) != nullptr);
  TaskGroup tasks(ex);
  // Starts as an error that is not ErrClosed, so the later check passes only on what Serve
  // returned.
  Status served = Error("serving");
  auto done = std::make_shared<Event>();
  tasks.Spawn(ServeInto(*server, rig.Listener, &served, done));

  auto [client, tunnel_end] = pnet::Pipe(ex);
  // The two addresses differ, so a header with local and remote swapped would fail below.
  rig.Listener->Push(std::make_shared<AddressedConn>(tunnel_end, pnet::Addr{"tcp", "10.0.0.1:443"},
                                                     pnet::Addr{"tcp", "203.0.113.9:5555"}));
  std::optional<PluginSide> plugin = co_await TakeStream(rig.Streams);
  BRINMOR_CO_ASSERT(plugin.has_value());
  EXPECT_EQ(plugin->Open.instance_id(), "instance-of-t1");
  EXPECT_EQ(plugin->Open.target(), quarn::brinmor::plugin::v1::CONN_TARGET_TRAFFIC);
  EXPECT_EQ(plugin->Open.local_network(), "tcp");
  EXPECT_EQ(plugin->Open.local_addr(), "10.0.0.1:443");
  EXPECT_EQ(plugin->Open.remote_network(), "tcp");
  EXPECT_EQ(plugin->Open.remote_addr(), "203.0.113.9:5555");
  EXPECT_FALSE(plugin->Open.has_tls());
  EXPECT_TRUE(plugin->Open.attributes().empty());

  // The plug-in half-closes first: the client reads the end and can still send.
  BRINMOR_CO_ASSERT((co_await client->Write(pnet::AsBytes("hello"))).has_value());
  EXPECT_EQ(co_await ReadN(plugin->Conn, 5), "hello");
  BRINMOR_CO_ASSERT((co_await plugin->Conn->Write(pnet::AsBytes("world"))).has_value());
  BRINMOR_CO_ASSERT((co_await plugin->Conn->CloseWrite()).has_value());
  EXPECT_EQ(co_await ReadToEnd(client), "world");
  BRINMOR_CO_ASSERT((co_await client->Write(pnet::AsBytes("late"))).has_value());
  EXPECT_EQ(co_await ReadN(plugin->Conn, 4), "late");
  // Then the client: the plug-in reads a close-write, and both are closed once both are done.
  BRINMOR_CO_ASSERT((co_await client->CloseWrite()).has_value());
  EXPECT_EQ(co_await ReadToEnd(plugin->Conn), "");
  // Awaited before the test closes its own ends, so it is the adapter that ends the stream once
  // both directions are done, not the Close calls below.
  BRINMOR_CO_ASSERT((co_await plugin->Conn->PeerClosed().Wait(brinmor::testing::Bounded())).has_value());
  plugin->Conn->Close();
  client->Close();

  rig.Listener->Close();
  BRINMOR_CO_ASSERT((co_await done->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT(!served.has_value());
  EXPECT_TRUE(served.error().Is(pnet::ErrClosed));
  // Equal text shows that the listener's error comes back without a prefix.
  EXPECT_EQ(served.error().Message(), Error(pnet::ErrClosed).Message());
  // A Serve ended by its listener closes the instance.
  EXPECT_EQ(rig.RPC->Closed.load(), 1);
  (void)co_await tasks.Stop(Second);
}

// A plug-in that closes its stream entirely closes the tunnel connection: the client reads the
// end and cannot send any more.
BRINMOR_CO_TEST(AdapterTest, APluginThatClosesClosesTheTunnelConnection) {
  auto ex = co_await asio::this_coro::executor;
  AdapterRig rig;
  Result<types::ServerPtr> server = co_await CreateServer(Background(), rig.Plugin(), AdapterRig::Tunnel());
  BRINMOR_CO_ASSERT_OK(server);
  TaskGroup tasks(ex);
  Status served = Error("serving");
  auto done = std::make_shared<Event>();
  tasks.Spawn(ServeInto(*server, rig.Listener, &served, done));
  auto [client, tunnel_end] = pnet::Pipe(ex);
  rig.Listener->Push(tunnel_end);
  std::optional<PluginSide> plugin = co_await TakeStream(rig.Streams);
  BRINMOR_CO_ASSERT(plugin.has_value());
  BRINMOR_CO_ASSERT((co_await plugin->Conn->Write(pnet::AsBytes("bye"))).has_value());
  plugin->Conn->Close();
  EXPECT_EQ(co_await ReadToEnd(client), "bye");
  // After a half-close this write would succeed, as "late" does in the first test; here the tunnel
  // end is closed as a whole.
  Status late = co_await client->Write(pnet::AsBytes("anyone?"));
  EXPECT_FALSE(late.has_value());
  client->Close();
  rig.Listener->Close();
  BRINMOR_CO_ASSERT((co_await done->Wait(brinmor::testing::Bounded())).has_value());
  (void)co_await tasks.Stop(Second);
}

// When the process exits, Serve ends with the plug-in's name, and no instance is closed in a
// process that is gone.
BRINMOR_CO_TEST(AdapterTest, TheProcessExitEndsServing) {
  auto ex = co_await asio::this_coro::executor;
  AdapterRig rig;
  Result<types::ServerPtr> first = co_await CreateServer(Background(), rig.Plugin(), AdapterRig::Tunnel());
  Result<types::ServerPtr> second = co_await CreateServer(Background(), rig.Plugin(), AdapterRig::Tunnel());
  BRINMOR_CO_ASSERT_OK(first);
  BRINMOR_CO_ASSERT_OK(second);
  auto other_listener = std::make_shared<QueueListener>();
  TaskGroup tasks(ex);
  // Both start as Ok, so a failure can only have come from Serve.
  Status served_first = Ok(), served_second = Ok();
  auto first_done = std::make_shared<Event>(), second_done = std::make_shared<Event>();
  tasks.Spawn(ServeInto(*first, rig.Listener, &served_first, first_done));
  tasks.Spawn(ServeInto(*second, other_listener, &served_second, second_done));
  rig.Exited->Set();
  BRINMOR_CO_ASSERT((co_await first_done->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT((co_await second_done->Wait(brinmor::testing::Bounded())).has_value());
  const Status* both[] = {&served_first, &served_second};
  for (const Status* s : both) {
    BRINMOR_CO_ASSERT(!s->has_value());
    EXPECT_EQ(s->error().Message(), "plugin process exited: echo-plugin");
    EXPECT_TRUE(s->error().Is(ErrPluginProcessExited));
  }
  EXPECT_EQ(rig.RPC->Closed.load(), 0);
  // A connection accepted after the end is closed, not passed on.
  auto [client, tunnel_end] = pnet::Pipe(ex);
  rig.Listener->Push(tunnel_end);
  // The listener is still open, so an accept can go on after Serve has returned. The client must
  // see an end; if the connection were left in the queue, this read would keep waiting.
  EXPECT_EQ(co_await ReadToEnd(client), "");
  rig.Listener->Close();
  other_listener->Close();
  (void)co_await tasks.Stop(Second);
}

// What the plug-in answers to CreateInstance decides the tunnel's server and metadata.
BRINMOR_CO_TEST(AdapterTest, TheInstanceAnswer) {
  struct Case {
    const char* Name;
    Result<protocol::CreateInstanceResponse> Answer;
    std::string Error;       // empty: built
    std::string BaseDomain;  // the tunnel's afterwards
    bool Extension = false;
  };
  auto answer = [](std::string metadata, bool extension) {
    protocol::CreateInstanceResponse r;
    r.set_instance_id("i-1");
    r.set_metadata_json(std::move(metadata));
    r.set_has_extension(extension);
    return Result<protocol::CreateInstanceResponse>(r);
  };
  std::vector<Case> cases;
  // Empty text means nothing to merge and is not an error, unlike the text two cases down that is
  // not JSON.
  cases.push_back({"no metadata", answer("", false), "", "tunnels.example"});
  cases.push_back({"metadata merged, unknown keys ignored",
                   answer(R"({"base_domain":"plugin.example","not_a_field":1})", false), "", "plugin.example"});
  cases.push_back({"metadata that is not JSON", answer("{not json", false),
                   "plugin echo-plugin: decode instance metadata: ", "tunnels.example"});
  cases.push_back({"a failed call", Result<protocol::CreateInstanceResponse>(Error("no room")),
                   "plugin echo-plugin: create echo-a instance: no room", "tunnels.example"});
  cases.push_back({"with an extension", answer("", true), "", "tunnels.example", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AdapterRig rig;
    Result<protocol::CreateInstanceResponse> canned = c.Answer;
    rig.RPC->Create = [canned](const protocol::CreateInstanceRequest&) { return canned; };
    types::ReverseConfig tunnel = AdapterRig::Tunnel();
    tunnel.TunnelConfig = Greeting();
    Result<types::ServerPtr> server = co_await CreateServer(Background(), rig.Plugin(), tunnel);
    // Read from the same object that was passed in, and checked for failed calls too: an answer
    // that cannot be used must leave the base domain alone.
    EXPECT_EQ(tunnel.BaseDomain(), c.BaseDomain);
    if (!c.Error.empty()) {
      BRINMOR_CO_ASSERT(!server.has_value());
      // A prefix, because the JSON parser's own text follows in the decode case.
      EXPECT_THAT(server.error().Message(), ::testing::StartsWith(c.Error));
      continue;
    }
    BRINMOR_CO_ASSERT_OK(server);
    auto requests = rig.RPC->CreateRequests();
    BRINMOR_CO_ASSERT(requests.size() == 1u);
    EXPECT_EQ(requests[0].tunnel_type(), "echo-a");
    EXPECT_EQ(requests[0].tunnel_id(), "t1");
    auto config = nlohmann::ordered_json::parse(requests[0].reverse_config_json());
    EXPECT_EQ(config.value("name", ""), "web");
    EXPECT_EQ(config["config"].value("greeting", ""), "hi");
    // The request carries the metadata as granted, before any merge: in the second case it still
    // says tunnels.example, while the tunnel ends with plugin.example.
    EXPECT_EQ(nlohmann::ordered_json::parse(requests[0].metadata_json()).value("base_domain", ""),
              "tunnels.example");
    auto with = std::dynamic_pointer_cast<types::ExtensionServer>(*server);
    EXPECT_EQ(with != nullptr, c.Extension);
    if (with) {
      auto adapter = std::dynamic_pointer_cast<Adapter>(with->Inner());
      auto proxy = std::dynamic_pointer_cast<ExtensionProxy>(with->Extension());
      BRINMOR_CO_ASSERT(adapter != nullptr && proxy != nullptr);
      // Compares pointers: the adapter has to know the very proxy that the server publishes, not
      // an equal one.
      EXPECT_EQ(adapter->Extension(), proxy);
      EXPECT_EQ(proxy->InstanceID(), "i-1");
    }
  }
}

}  // namespace
}  // namespace brinmor::agent::plugins
