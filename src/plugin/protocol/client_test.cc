// The agent's client and the plug-in's service bridge against each other over a real Unix socket,
// with the plug-in side on an event loop of its own as in a plug-in process.

#include "plugin/protocol/client.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "plugin/protocol/conn.h"
#include "plugin/protocol/server.h"

namespace brinmor::plugin::protocol {
namespace BRINMOR_UNITY_ID {

namespace net = platform::net;
using brinmor::testing::Bounded;

// What the plug-in side saw, shared with the test's thread.
struct PgSeen {
  // Guards kinds and header, which the plug-in's loop thread writes and the test reads; the events
  // are set and awaited without it.
  std::mutex mu;
  // The last entry tells how the stream ended: "EOF" after the agent's half-close of the call,
  // otherwise the error's text.
  std::vector<std::string> kinds;  // frames after the header, in the "observe" mode
  ConnOpen header;                 // the last header of a served stream
  Event observed_one;              // the "observe" stream had its first frame after the header
  Event observed;                  // the "observe" stream has ended
  Event hang_entered;              // the "hang" call is running
  Event hang_cancelled;            // ... and its context ended
};

// Goes by which oneof member is set, not by its value, so set_close("") gives "close:" while a
// frame with no member set gives "none".
std::string PgKind(const ConnFrame& f) {
  switch (f.kind_case()) {
    case ConnFrame::kOpen: return "open";
    case ConnFrame::kData: return "data:" + f.data();
    case ConnFrame::kCloseWrite: return f.close_write() ? "close-write" : "close-write(false)";
    case ConnFrame::kClose: return "close:" + f.close();
    default: return "none";
  }
}

// Makes a single read of at most max bytes and cuts the string to what came, so a caller that
// wants more has to loop. The buffer lives in the coroutine's frame and so stays valid while the
// read is suspended.
asio::awaitable<Result<std::string>> PgRead(std::shared_ptr<Conn> conn, size_t max) {
  std::string buf(max, '\0');
  Result<size_t> n = co_await conn->Read(net::MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  if (!n) co_return n.error();
  buf.resize(*n);
  co_return buf;
}

// A plug-in serving one tunnel type; the instance of a stream's header picks how it serves it.
class PgPlugin final : public TunnelPluginServer {
 public:
  explicit PgPlugin(std::shared_ptr<PgSeen> seen) : seen_(std::move(seen)) {}

  asio::awaitable<Result<DescribeResponse>> Describe(Context, DescribeRequest) override {
    DescribeResponse r;
    r.set_name("echo-plugin");
    r.set_version("1.2.3");
    r.add_tunnel_types("echo");
    r.add_tunnel_types("upper");
    co_return r;
  }
  asio::awaitable<Result<CreateInstanceResponse>> CreateInstance(Context, CreateInstanceRequest req) override {
    // A plain error without a gRPC code; the agent is expected to see it as code 2, Unknown, with
    // this text as the description.
    if (req.tunnel_type() == "broken") co_return Error("no such tunnel type: broken");
    CreateInstanceResponse r;
    // The answer is put together from the request's fields, so the test can tell that they
    // arrived: "echo" and "t-7" give "echo/t-7".
    r.set_instance_id(req.tunnel_type() + "/" + req.tunnel_id());
    // The two texts are simply joined, metadata first. The result is compared as text and is not
    // meant to parse as one JSON document.
    r.set_metadata_json(req.metadata_json() + req.reverse_config_json());
    r.set_has_extension(true);
    co_return r;
  }
  asio::awaitable<Result<CloseInstanceResponse>> CloseInstance(Context ctx, CloseInstanceRequest req) override {
    if (req.instance_id() == "hang") {
      // Set before the wait, so that a test which has seen it knows it is ending a call that is
      // running.
      seen_->hang_entered.Set();
      (void)co_await WaitDone(ctx);
      seen_->hang_cancelled.Set();
      // This text does not reach the caller: once its context has ended, the agent's client
      // returns the context's error instead.
      co_return Error("given up");
    }
    co_return CloseInstanceResponse();
  }
  asio::awaitable<Result<ExtensionStatusResponse>> ExtensionStatus(Context, ExtensionStatusRequest req) override {
    ExtensionStatusResponse r;
    r.set_status_json(R"({"instance":")" + req.instance_id() + R"("})");
    co_return r;
  }

  // The header is taken off the stream here, before any mode runs, so the modes see only what
  // follows it. A stream that ends before its first frame fails the same way as one that starts
  // with another kind.
  asio::awaitable<Status> ServeConn(Context, std::shared_ptr<FrameStream> stream) override {
    Result<ConnFrame> first = co_await stream->Recv();
    if (!first || !first->has_open()) co_return Error("the first frame is not a header");
    {
      // The lock's scope ends before the next co_await; held across a suspension it could block
      // the test's thread or be released on the wrong one.
      std::lock_guard lock(seen_->mu);
      seen_->header = first->open();
    }
    const std::string mode = first->open().instance_id();
    if (mode == "fail") co_return Error("plug-in gave up");
    if (mode == "observe") co_return co_await Observe(seen_, stream);
    if (mode == "raw") co_return co_await SendRaw(stream);
    // Any instance id not matched above is echoed. The header is handed over because it has
    // already been read from the stream.
    co_return co_await Echo(New(co_await asio::this_coro::executor, stream, first->open()));
  }

 private:
  // Echoes until the agent half-closes, half-closes back, and ends once the agent's close and its
  // half-close of the call have arrived.
  static asio::awaitable<Status> Echo(std::shared_ptr<Conn> conn) {
    for (;;) {
      Result<std::string> got = co_await PgRead(conn, 10000);
      if (!got) {
        // EOF is the agent's half-close and leads on to the half-close back; any other error ends
        // the call with that error.
        if (!got.error().Is(net::ErrEOF)) co_return got.error();
        break;
      }
      BRINMOR_CO_TRY(co_await conn->Write(net::AsBytes(*got)));
    }
    BRINMOR_CO_TRY(co_await conn->CloseWrite());
    // Returning from here finishes the call, so the task stays until the connection has ended.
    // Returning right after the half-close would end the call while the agent may still write.
    BRINMOR_CO_TRY(co_await conn->Ended().Wait(Bounded()));
    co_return Ok();
  }

  // Static, with shared pointers taken by value, so the coroutine's frame keeps the record and the
  // stream alive by itself.
  static asio::awaitable<Status> Observe(std::shared_ptr<PgSeen> seen, std::shared_ptr<FrameStream> stream) {
    for (;;) {
      Result<ConnFrame> f = co_await stream->Recv();
      if (!f) {
        std::lock_guard lock(seen->mu);
        seen->kinds.push_back(f.error().Is(net::ErrEOF) ? "EOF" : f.error().Message());
        break;
      }
      {
        std::lock_guard lock(seen->mu);
        seen->kinds.push_back(PgKind(*f));
      }
      // Set after the frame is recorded, so a test woken by it finds the frame in kinds. Later
      // frames set it again, which matters to no one: the test waits for the first.
      seen->observed_one.Set();
    }
    // Comes after the final entry, so whoever waits for it reads the complete list.
    seen->observed.Set();
    co_return Ok();
  }

  // Frames as a peer of another make might send them: the defaults of the oneof members.
  static asio::awaitable<Status> SendRaw(std::shared_ptr<FrameStream> stream) {
    ConnFrame data;
    data.set_data("x");
    BRINMOR_CO_TRY(co_await stream->Send(data));
    ConnFrame half;
    // Setting a oneof member marks it present even when the value is the type's default, so this
    // frame is sent as a close-write and not as an empty frame.
    half.set_close_write(false);
    BRINMOR_CO_TRY(co_await stream->Send(half));
    ConnFrame close;
    close.set_close("");
    BRINMOR_CO_TRY(co_await stream->Send(close));
    // Reads and drops frames until the agent's side is over. Returning at once would finish the
    // call by itself, and the agent could no longer tell the effect of the close frame from that
    // of the call's end.
    for (;;) {
      Result<ConnFrame> f = co_await stream->Recv();
      if (!f) break;
    }
    co_return Ok();
  }

  std::shared_ptr<PgSeen> seen_;
};

// The plug-in process in miniature: the service on a loop thread of its own, listening on a Unix
// socket in a temporary folder; and the agent's client of it.
class PgHarness {
 public:
  // The work guard is made before the thread starts: without it run() would find nothing to do and
  // return, and no handler would ever run. The thread starts in the body, when the members it uses
  // exist.
  PgHarness() : seen(std::make_shared<PgSeen>()), work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    const std::string address = "unix:" + dir_.File("plugin.sock");
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    service_ = RegisterTunnelPluginServer(builder, std::make_shared<PgPlugin>(seen), io_.get_executor());
    server_ = builder.BuildAndStart();
    // The client stays null when the server could not start, which is why the tests check it
    // before the first call.
    if (server_) client = NewGRPCClient(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }
  // The order matters. The loop must still run during Shutdown, since handlers finish on it; calls
  // still open after two seconds are cancelled by gRPC. Only then is the loop stopped, and the
  // thread is joined because destroying a joinable std::thread ends the program.
  ~PgHarness() {
    client.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<PgSeen> seen;
  TunnelPluginClientPtr client;

 private:
  brinmor::testing::TempDir dir_{"plugin-rpc"};
  // The hint of 1 says that one thread runs the loop; other threads, such as gRPC's, may still
  // post to it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // Declared before server_ and so destroyed after it: gRPC does not own a registered service,
  // which has to outlive the server.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

ConnOpen PgHeader(std::string instance) {
  ConnOpen open;
  open.set_instance_id(std::move(instance));
  open.set_target(quarn::brinmor::plugin::v1::CONN_TARGET_TRAFFIC);
  open.set_local_network("tcp");
  open.set_local_addr("127.0.0.1:8443");
  open.set_remote_network("tcp");
  open.set_remote_addr("127.0.0.1:50123");
  return open;
}

BRINMOR_CO_TEST(PluginRPCTest, UnaryCallsReachThePluginAndBack) {
  PgHarness h;
  BRINMOR_CO_ASSERT(h.client != nullptr);
  auto described = co_await h.client->Describe(Bounded(), DescribeRequest());
  BRINMOR_CO_ASSERT_OK(described);
  EXPECT_EQ(described->name(), "echo-plugin");
  EXPECT_EQ(described->version(), "1.2.3");
  EXPECT_EQ(std::vector<std::string>(described->tunnel_types().begin(), described->tunnel_types().end()),
            (std::vector<std::string>{"echo", "upper"}));

  CreateInstanceRequest create;
  create.set_tunnel_type("echo");
  create.set_tunnel_id("t-7");
  create.set_reverse_config_json(R"({"name":"web","type":"echo"})");
  create.set_metadata_json(R"({"id":"t-7"})");
  auto created = co_await h.client->CreateInstance(Bounded(), create);
  BRINMOR_CO_ASSERT_OK(created);
  EXPECT_EQ(created->instance_id(), "echo/t-7");
  // Metadata comes first and the reverse config second, as the plug-in joins them, so swapped
  // fields would show.
  EXPECT_EQ(created->metadata_json(), R"({"id":"t-7"}{"name":"web","type":"echo"})");
  EXPECT_TRUE(created->has_extension());

  ExtensionStatusRequest status;
  status.set_instance_id("echo/t-7");
  auto answered = co_await h.client->ExtensionStatus(Bounded(), status);
  BRINMOR_CO_ASSERT_OK(answered);
  EXPECT_EQ(answered->status_json(), R"({"instance":"echo/t-7"})");
  EXPECT_EQ(answered->error(), "");

  CloseInstanceRequest close;
  close.set_instance_id("echo/t-7");
  BRINMOR_CO_ASSERT_OK(co_await h.client->CloseInstance(Bounded(), close));
}

BRINMOR_CO_TEST(PluginRPCTest, AFailedCallCarriesItsCodeAndText) {
  PgHarness h;
  BRINMOR_CO_ASSERT(h.client != nullptr);
  CreateInstanceRequest create;
  create.set_tunnel_type("broken");
  auto created = co_await h.client->CreateInstance(Bounded(), create);
  BRINMOR_CO_ASSERT(!created.has_value());
  // Code 2 picks "Unknown" from the client's table of names; the description follows unchanged.
  EXPECT_EQ(created.error().Message(), "rpc error: code = Unknown desc = no such tunnel type: broken");
  EXPECT_EQ(RPCCode(created.error()), 2);
  const RPCError* detail = created.error().As<RPCError>();
  BRINMOR_CO_ASSERT(detail != nullptr);
  EXPECT_EQ(detail->Description(), "no such tunnel type: broken");
}

// Run as a task of its own so that the test can act while the call is pending. The result goes
// through pointers to the test's locals, which must live until done is set; the error is stored
// before that.
asio::awaitable<void> PgCallHang(TunnelPluginClientPtr client, Context ctx, Error* out, Event* done) {
  CloseInstanceRequest req;
  req.set_instance_id("hang");
  *out = (co_await client->CloseInstance(ctx, req)).Err();
  done->Set();
}

BRINMOR_CO_TEST(PluginRPCTest, AnEndedContextCancelsTheCallAndIsItsError) {
  struct Case {
    const char* name;
    bool by_deadline;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled", false, "context canceled"},
      {"deadline", true, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, because the hang events of the previous one are already set.
    PgHarness h;
    BRINMOR_CO_ASSERT(h.client != nullptr);
    // The 50 ms start here, so they also cover connecting and reaching the plug-in; the call has
    // to arrive within them for hang_entered to be set.
    auto [ctx, cancel] = c.by_deadline ? WithTimeout(Background(), 50 * Millisecond) : WithCancel(Background());
    TaskGroup tasks(co_await asio::this_coro::executor);
    Error err;
    Event done;
    tasks.Spawn(PgCallHang(h.client, ctx, &err, &done));
    // Without this wait the cancellation could come before the call starts, and the client's early
    // check of the context would answer without testing a running call.
    BRINMOR_CO_ASSERT_OK(co_await h.seen->hang_entered.Wait(Bounded()));
    if (!c.by_deadline) cancel();
    BRINMOR_CO_ASSERT_OK(co_await done.Wait(Bounded()));
    EXPECT_EQ(err.Message(), c.text);
    // The plug-in's side of the call ended too.
    BRINMOR_CO_ASSERT_OK(co_await h.seen->hang_cancelled.Wait(Bounded()));
    cancel();
  }
}

BRINMOR_CO_TEST(PluginRPCTest, ConnEchoesWithHalfCloseBothWays) {
  PgHarness h;
  BRINMOR_CO_ASSERT(h.client != nullptr);
  auto dialled = co_await Dial(Bounded(), *h.client, PgHeader("echo"));
  BRINMOR_CO_ASSERT_OK(dialled);
  std::shared_ptr<Conn> conn = *dialled;
  std::string sent(70000, '\0');
  // The pattern repeats every 253 bytes, which does not divide the usual chunk sizes: byte 8192
  // holds 96, not 0. A lost, repeated or swapped chunk therefore shows, where a period of 256
  // would hide a slip of 8192.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 253);
  // The echo answers while we write; what it sends back waits in the receive loop, one chunk.
  BRINMOR_CO_ASSERT_OK(co_await conn->Write(net::AsBytes(sent.substr(0, 1000))));
  auto first = co_await PgRead(conn, 1000);
  BRINMOR_CO_ASSERT_OK(first);
  BRINMOR_CO_ASSERT_OK(co_await conn->Write(net::AsBytes(sent.substr(1000))));
  // Ends the plug-in's echo loop with EOF; its half-close in return is the EOF that the loop below
  // waits for.
  BRINMOR_CO_ASSERT_OK(co_await conn->CloseWrite());
  std::string echoed = *first;
  for (;;) {
    auto got = co_await PgRead(conn, 8192);
    if (!got) {
      EXPECT_TRUE(got.error().Is(net::ErrEOF)) << got.error().Message();
      break;
    }
    echoed += *got;
  }
  // Compared as a bool so that a failure prints the two sizes and not 70000 bytes.
  EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " of " << sent.size() << " bytes";
  {
    std::lock_guard lock(h.seen->mu);
    EXPECT_EQ(h.seen->header.remote_addr(), "127.0.0.1:50123");
    EXPECT_EQ(h.seen->header.target(), quarn::brinmor::plugin::v1::CONN_TARGET_TRAFFIC);
    EXPECT_FALSE(h.seen->header.has_tls());
  }
  // The plug-in half-closed only: writing is still possible until the close.
  EXPECT_FALSE(conn->PeerClosed().IsSet());
  conn->Close();
  BRINMOR_CO_ASSERT_OK(co_await conn->Done().Wait(Bounded()));
  // The plug-in ends its call at our close; the receive loop sees the end.
  BRINMOR_CO_ASSERT_OK(co_await conn->Ended().Wait(Bounded()));
}

BRINMOR_CO_TEST(PluginRPCTest, FramesAreActedOnByPresenceNotValue) {
  PgHarness h;
  BRINMOR_CO_ASSERT(h.client != nullptr);
  // From the plug-in: data, a close-write of value false, a close of empty text.
  auto dialled = co_await Dial(Bounded(), *h.client, PgHeader("raw"));
  BRINMOR_CO_ASSERT_OK(dialled);
  std::shared_ptr<Conn> conn = *dialled;
  auto got = co_await PgRead(conn, 16);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "x");
  // The close-write counts although its value is false, so this read meets the end of the data.
  got = co_await PgRead(conn, 16);
  EXPECT_TRUE(got.Err().Is(net::ErrEOF)) << got.Err().Message();
  // Waits until the close frame has been acted on; only then is the failure of the write below
  // certain.
  BRINMOR_CO_ASSERT_OK(co_await conn->PeerClosed().Wait(Bounded()));
  Status wrote = co_await conn->Write(net::AsBytes("y"));
  EXPECT_EQ(wrote.Err().Message(), "write tcp 127.0.0.1:50123: io: read/write on closed pipe");
  conn->Close();
  BRINMOR_CO_ASSERT_OK(co_await conn->Ended().Wait(Bounded()));

  // To the plug-in, straight on the stream: the same two frames arrive as sent.
  auto opened = co_await h.client->ServeConn(Bounded());
  BRINMOR_CO_ASSERT_OK(opened);
  std::shared_ptr<ClientFrameStream> stream = *opened;
  ConnFrame header;
  *header.mutable_open() = PgHeader("observe");
  ConnFrame half;
  half.set_close_write(false);
  ConnFrame close;
  close.set_close("");
  ConnFrame none;
  // The plug-in consumes the header itself, so the list below starts with the half frame. The
  // frame with no member set must arrive too, without ending the stream.
  for (const ConnFrame& f : {header, half, none, close}) BRINMOR_CO_ASSERT_OK(co_await stream->Send(f));
  // Gives the plug-in its "EOF"; without it the observing loop would go on reading and observed
  // would not be set.
  stream->CloseSend();
  BRINMOR_CO_ASSERT_OK(co_await h.seen->observed.Wait(Bounded()));
  {
    std::lock_guard lock(h.seen->mu);
    EXPECT_EQ(h.seen->kinds, (std::vector<std::string>{"close-write(false)", "none", "close:", "EOF"}));
  }
  // The plug-in finished with OK: the stream ends cleanly.
  auto end = co_await stream->Recv();
  // An OK status is turned into ErrEOF by the client; any other status would come out as an
  // RPCError.
  EXPECT_TRUE(end.Err().Is(net::ErrEOF)) << end.Err().Message();
  Status late = co_await stream->Send(half);
  EXPECT_FALSE(late.has_value()) << "a send after the half-close fails";
}

BRINMOR_CO_TEST(PluginRPCTest, APluginThatFailsTheStreamEndsReadsWithTheStatus) {
  PgHarness h;
  BRINMOR_CO_ASSERT(h.client != nullptr);
  auto dialled = co_await Dial(Bounded(), *h.client, PgHeader("fail"));
  BRINMOR_CO_ASSERT_OK(dialled);
  std::shared_ptr<Conn> conn = *dialled;
  auto got = co_await PgRead(conn, 16);
  // Two layers make up the text: the connection's "read tcp" and address, then the call's status.
  // RPCCode still finds the code beneath the first.
  EXPECT_EQ(got.Err().Message(), "read tcp 127.0.0.1:50123: rpc error: code = Unknown desc = plug-in gave up");
  EXPECT_EQ(RPCCode(got.Err()), 2);
  BRINMOR_CO_ASSERT_OK(co_await conn->Ended().Wait(Bounded()));
  conn->Close();
  BRINMOR_CO_ASSERT_OK(co_await conn->Done().Wait(Bounded()));
}

BRINMOR_CO_TEST(PluginRPCTest, DialFailsWithTheContextsError) {
  PgHarness h;
  BRINMOR_CO_ASSERT(h.client != nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context has ended before the dial, so the client returns its error without starting a
  // call. The prefix added on the way must leave the cause recognisable to Is.
  auto dialled = co_await Dial(ctx, *h.client, PgHeader("echo"));
  EXPECT_EQ(dialled.Err().Message(), "open plugin conn stream: context canceled");
  EXPECT_TRUE(dialled.Err().Is(ErrCanceled));
}

BRINMOR_CO_TEST(PluginRPCTest, ACancelledStreamFailsThePluginsReads) {
  PgHarness h;
  BRINMOR_CO_ASSERT(h.client != nullptr);
  auto opened = co_await h.client->ServeConn(Bounded());
  BRINMOR_CO_ASSERT_OK(opened);
  std::shared_ptr<ClientFrameStream> stream = *opened;
  ConnFrame header;
  *header.mutable_open() = PgHeader("observe");
  BRINMOR_CO_ASSERT_OK(co_await stream->Send(header));
  ConnFrame data;
  data.set_data("d");
  BRINMOR_CO_ASSERT_OK(co_await stream->Send(data));
  // Once the plug-in has the data frame, the agent aborts the call.
  BRINMOR_CO_ASSERT_OK(co_await h.seen->observed_one.Wait(Bounded()));
  // Cancelled only after the data frame was recorded, since a cancellation may overtake frames
  // still under way and leave the list without it.
  stream->Cancel();
  BRINMOR_CO_ASSERT_OK(co_await h.seen->observed.Wait(Bounded()));
  {
    std::lock_guard lock(h.seen->mu);
    EXPECT_EQ(h.seen->kinds, (std::vector<std::string>{"data:d", "rpc error: code = Canceled desc = context canceled"}));
  }
  auto end = co_await stream->Recv();
  // The agent's own read reports the cancellation as code 1, not as a clean end: ErrEOF carries no
  // gRPC status and would give 0.
  EXPECT_EQ(RPCCode(end.Err()), 1) << end.Err().Message();
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::protocol
