// How tls::Conn batches: records filled up to 16 KiB, one write per batch, several records
// decrypted per read, gathered writes in order, a move to another loop, and OpenSSL's record
// buffers allocated per read or batch rather than per record.

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"
#include "platform/tls/conn.h"
#include "platform/tls/testing_internal.h"

namespace brinmor::platform::tls {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;
using net::testing::ReadAll;
using testing::Contexts;
using testing::HandshakeBoth;
using testing::MakeContexts;

// Keeps what was written through it once recording starts: the number of writes and their
// bytes.
class Recording final : public testing::Forwarding {
 public:
  using Forwarding::Forwarding;
  asio::awaitable<Status> Write(net::Bytes data) override {
    if (recording) {
      ++writes;
      bytes.insert(bytes.end(), data.begin(), data.end());
    }
    co_return co_await Wrapped()->Write(data);
  }

  // The TLS records in what was recorded.
  size_t Records() const {
    size_t n = 0;
    for (size_t off = 0; off + 5 <= bytes.size(); ++n) off += 5 + (size_t{bytes[off + 3]} << 8 | bytes[off + 4]);
    return n;
  }

  bool recording = false;
  int writes = 0;
  std::vector<uint8_t> bytes;
};

std::string Pattern(size_t index, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (index * 5 + i / 1013) % 26);
  return s;
}

struct Batch {
  int Writes = 0;
  size_t Records = 0;
  std::string Received;
};

asio::awaitable<void> WriteAndClose(ConnPtr conn, std::vector<std::string> pieces) {
  std::vector<net::Bytes> buffers;
  for (const auto& p : pieces) buffers.push_back(net::AsBytes(p));
  Status st = co_await conn->WriteBuffers(buffers);
  BRINMOR_CO_ASSERT_OK(st);
}

asio::awaitable<void> ReadAllInto(ConnPtr conn, std::string* out) {
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  *out = *got;
}

asio::awaitable<void> SendBatch(Contexts ctx, std::vector<std::string> pieces, Batch* out) {
  auto [a, b] = net::Pipe(co_await asio::this_coro::executor, 4 << 20);
  auto recording = std::make_shared<Recording>(a);
  auto client = Conn::Client(recording, ctx.Client);
  auto server = Conn::Server(b, ctx.Server);
  co_await HandshakeBoth(client, server);
  recording->recording = true;
  co_await WriteAndClose(client, pieces);
  recording->recording = false;
  out->Writes = recording->writes;
  out->Records = recording->Records();
  Status st = co_await client->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
  co_await ReadAllInto(server, &out->Received);
  client->Close();
  server->Close();
}

TEST(TlsBatchTest, RecordsAreFilledAndEachBatchIsOneWrite) {
  struct Case {
    std::string Name;
    std::vector<size_t> Sizes;
    int Writes;
    size_t Records;
  };
  const std::vector<Case> cases = {
      {"small buffers join one record", {100, 200, 0, 300}, 1, 1},
      {"a large buffer fills records", {40 * 1024}, 1, 3},
      {"the rest of a large buffer joins the next", {20000, 100}, 1, 2},
      {"a record's worth of pieces", std::vector<size_t>(64, 256), 1, 1},
      {"beyond one batch", {600 * 1024}, 3, 38},
  };
  for (Version v : {Version::kTLS12, Version::kTLS13}) {
    Contexts ctx = MakeContexts(v);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name + " " + VersionName(v));
      std::vector<std::string> pieces;
      std::string want;
      for (size_t i = 0; i < c.Sizes.size(); ++i) {
        pieces.push_back(Pattern(i, c.Sizes[i]));
        want += pieces.back();
      }
      Batch out;
      RunCoroutine(SendBatch(ctx, pieces, &out));
      EXPECT_EQ(out.Writes, c.Writes);
      EXPECT_EQ(out.Records, c.Records);
      ASSERT_EQ(out.Received.size(), want.size());
      EXPECT_TRUE(out.Received == want) << "the bytes arrived out of order";
    }
  }
}

asio::awaitable<void> ReadBig(Contexts ctx, size_t* first_read) {
  auto [a, b] = net::Pipe(co_await asio::this_coro::executor, 1 << 20);
  auto client = Conn::Client(a, ctx.Client);
  auto server = Conn::Server(b, ctx.Server);
  co_await HandshakeBoth(client, server);
  std::string data = Pattern(0, 64 * 1024);
  Status st = co_await client->Write(net::AsBytes(data));  // all of it waits in the pipe
  BRINMOR_CO_ASSERT_OK(st);
  std::vector<uint8_t> buf(64 * 1024);
  auto n = co_await server->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  *first_read = *n;
  client->Close();
  server->Close();
}

TEST(TlsBatchTest, OneReadDecryptsSeveralRecords) {
  size_t first = 0;
  RunCoroutine(ReadBig(MakeContexts(Version::kTLS13), &first));
  EXPECT_GT(first, 2 * 16384u) << "a read returned no more than two records";
}

asio::awaitable<Result<std::string>> ReadOn(ConnPtr conn, net::Loops* loops, int* loop) {
  for (size_t i = 0; i < loops->Size(); ++i)
    if (loops->Get(i).running_in_this_thread()) *loop = static_cast<int>(i);
  uint8_t buf[64];
  BRINMOR_CO_TRY_ASSIGN(size_t n, co_await conn->Read(buf));
  co_return std::string(net::AsText(net::Bytes(buf, n)));
}

asio::awaitable<Status> WriteOn(ConnPtr conn, std::string text) { co_return co_await conn->Write(net::AsBytes(text)); }

asio::awaitable<void> MoveTls(Contexts ctx, net::Loops* loops) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  auto raw_client = co_await net::Dial(Background(), "tcp", (*listener)->Address().Address);
  BRINMOR_CO_ASSERT_OK(raw_client);
  auto raw_server = co_await (*listener)->Accept();
  BRINMOR_CO_ASSERT_OK(raw_server);
  auto client = Conn::Client(*raw_client, ctx.Client);
  auto server = Conn::Server(*raw_server, ctx.Server);
  co_await HandshakeBoth(client, server);
  Status st = co_await client->Write(net::AsBytes("sent before the move"));
  BRINMOR_CO_ASSERT_OK(st);

  auto moved = server->MoveTo(loops->Get(1));
  BRINMOR_CO_ASSERT_OK(moved);
  auto tls_moved = std::dynamic_pointer_cast<Conn>(*moved);
  BRINMOR_CO_ASSERT(tls_moved != nullptr);
  EXPECT_TRUE(tls_moved->State().HandshakeComplete);
  int loop = -1;
  auto got = co_await asio::co_spawn(tls_moved->Executor(), ReadOn(tls_moved, loops, &loop), asio::use_awaitable);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "sent before the move");
  EXPECT_EQ(loop, 1);
  st = co_await asio::co_spawn(tls_moved->Executor(), WriteOn(tls_moved, "answered after it"), asio::use_awaitable);
  BRINMOR_CO_ASSERT_OK(st);
  uint8_t buf[64];
  auto n = co_await client->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(net::AsText(net::Bytes(buf, *n)), "answered after it");
  // The old handle is spent.
  auto old = co_await server->Read(buf);
  EXPECT_TRUE(!old && old.error().Is(net::ErrClosed));
  tls_moved->Close();
  client->Close();
  (*listener)->Close();
}

TEST(TlsBatchTest, ConnectionMovesToAnotherLoopWithItsSession) {
  // On loop 0 of the set, not a test context, which could go while loop 1 still holds its
  // executor.
  net::Loops loops(2);
  loops.Start();
  auto done = asio::co_spawn(loops.Get(0), MoveTls(MakeContexts(Version::kTLS13), &loops), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  done.get();
}

// ---- Transfers of every size, checked byte by byte, over a socket and over a pipe, while a
// second connection on the same loop uses the thread's buffers between this one's reads and
// writes (received input kept across a suspension, staged plaintext encrypted before one) ----

uint8_t StreamByte(int stream, size_t i) { return static_cast<uint8_t>(i * 131 + stream * 7 + i / 65521); }

struct Flow {
  size_t Received = 0;
  size_t FirstWrong = SIZE_MAX;  // the offset of the first byte that differs
  Error ReadErr;
  Error WriteErr;
  std::string Answer;
};

// Sends `size` bytes in gathered writes of pieces of assorted sizes, half-closes, then reads the
// receiver's answer to the end.
asio::awaitable<void> SendFlow(ConnPtr conn, int stream, size_t size, Flow* out) {
  static constexpr size_t kPieces[] = {1, 700, 16383, 16385, 70000, 5, 300000};
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = StreamByte(stream, i);
  size_t at = 0;
  for (size_t k = 0; at < size; ++k) {
    std::vector<net::Bytes> gather;
    for (int j = 0; j < 3 && at < size; ++j) {
      size_t n = std::min(kPieces[(k * 3 + j) % std::size(kPieces)], size - at);
      gather.emplace_back(data.data() + at, n);
      at += n;
    }
    Status st = co_await conn->WriteBuffers(gather);
    if (!st) {
      out->WriteErr = st.error();
      conn->Close();
      co_return;
    }
  }
  Status st = co_await conn->CloseWrite();
  if (!st) {
    out->WriteErr = st.error();
    co_return;
  }
  auto answer = co_await ReadAll(conn);
  if (answer) out->Answer = *answer;
  if (!answer) out->ReadErr = answer.error();
}

// Reads to the end in reads of `read_size`, letting the loop run the other connection after
// each, then answers with the count and half-closes.
asio::awaitable<void> ReceiveFlow(ConnPtr conn, int stream, size_t read_size, Flow* out) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> buf(read_size);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      if (n.error().Is(net::ErrEOF)) break;
      // The sender, stuck in a write, ends too.
      out->ReadErr = n.error();
      conn->Close();
      co_return;
    }
    for (size_t i = 0; i < *n && out->FirstWrong == SIZE_MAX; ++i)
      if (buf[i] != StreamByte(stream, out->Received + i)) out->FirstWrong = out->Received + i;
    out->Received += *n;
    co_await asio::post(ex, asio::use_awaitable);
  }
  Status st = co_await conn->Write(net::AsBytes(Sprintf("got %d", out->Received)));
  if (st) st = co_await conn->CloseWrite();
  if (!st) out->WriteErr = st.error();
}

asio::awaitable<Result<std::pair<net::ConnPtr, net::ConnPtr>>> RawPair(bool tcp) {
  if (tcp) co_return co_await net::testing::TcpPair();
  co_return net::Pipe(co_await asio::this_coro::executor, 32 * 1024);
}

asio::awaitable<void> TwoFlows(Contexts ctx, bool tcp, size_t size, Flow* a, Flow* b) {
  auto first = co_await RawPair(tcp);
  BRINMOR_CO_ASSERT_OK(first);
  auto second = co_await RawPair(tcp);
  BRINMOR_CO_ASSERT_OK(second);
  auto c1 = Conn::Client(first->first, ctx.Client);
  auto s1 = Conn::Server(first->second, ctx.Server);
  auto c2 = Conn::Client(second->first, ctx.Client);
  auto s2 = Conn::Server(second->second, ctx.Server);
  // A small read leaves most of what was received for the next; a large one takes all.
  co_await (SendFlow(c1, 1, size, a) && ReceiveFlow(s1, 1, 1000, a) && SendFlow(c2, 2, size + 17, b) &&
            ReceiveFlow(s2, 2, 64 * 1024, b));
  for (const auto& c : {c1, s1, c2, s2}) c->Close();
}

TEST(TlsBatchTest, TransfersOfEverySizeArriveWholeBesideAnotherConnection) {
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 256 * 1024 + 1, (3 << 20) + 5};
  for (Version v : {Version::kTLS12, Version::kTLS13}) {
    Contexts ctx = MakeContexts(v);
    for (bool tcp : {true, false}) {
      for (size_t size : sizes) {
        SCOPED_TRACE(Sprintf("%s over %s, %d bytes", VersionName(v), tcp ? "tcp" : "a pipe", size));
        Flow a, b;
        RunCoroutine(TwoFlows(ctx, tcp, size, &a, &b));
        for (const auto& [flow, want] : {std::pair<Flow*, size_t>{&a, size}, {&b, size + 17}}) {
          EXPECT_FALSE(flow->ReadErr) << flow->ReadErr.Message();
          EXPECT_FALSE(flow->WriteErr) << flow->WriteErr.Message();
          EXPECT_EQ(flow->Received, want);
          EXPECT_EQ(flow->FirstWrong, SIZE_MAX) << "a byte differs";
          EXPECT_EQ(flow->Answer, Sprintf("got %d", want));
        }
      }
    }
  }
}

// ---- OpenSSL's record buffers: kept across the records of one read or one batch of writes,
// given back when the connection waits. Counted through OpenSSL's allocator hooks, installed
// before OpenSSL allocates anything in this process. ----

// Allocations of at least a record's size: the record buffers (and little else).
constexpr size_t kBig = 16 * 1024;
std::atomic<uint64_t> big_allocations{0};
std::atomic<int64_t> big_live{0};

// Each block starts with its size.
constexpr size_t kHead = alignof(std::max_align_t);

void Note(size_t n, int sign) {
  if (n < kBig) return;
  if (sign > 0) ++big_allocations;
  big_live += sign * static_cast<int64_t>(n);
}

void* CountedMalloc(size_t n, const char*, int) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHead));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  Note(n, 1);
  return p + kHead;
}

void CountedFree(void* q, const char*, int) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHead;
  size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  Note(n, -1);
  std::free(p);
}

void* CountedRealloc(void* q, size_t n, const char* file, int line) {
  if (q == nullptr) return CountedMalloc(n, file, line);
  void* fresh = CountedMalloc(n, file, line);
  if (fresh == nullptr) return nullptr;
  size_t old = 0;
  std::memcpy(&old, static_cast<unsigned char*>(q) - kHead, sizeof old);
  std::memcpy(fresh, q, std::min(old, n));
  CountedFree(q, file, line);
  return fresh;
}

// Before main: OpenSSL refuses new hooks once it has allocated.
const bool kHooksInstalled = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

struct Counts {
  uint64_t Allocations = 0;  // of record-sized blocks while the bytes went through
  int64_t LiveWaiting = -1;  // their bytes still held while both ends wait, over the start
  bool Intact = false;
};

constexpr size_t kTotal = 4 << 20;
constexpr size_t kPiece = 128 * 1024;

asio::awaitable<Status> SendAll(ConnPtr c) {
  std::vector<uint8_t> piece(kPiece);
  for (size_t at = 0; at < kTotal; at += kPiece) {
    for (size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<uint8_t>((at + i) * 7 / 5);
    BRINMOR_CO_TRY(co_await c->Write(piece));
  }
  co_return Ok();
}

asio::awaitable<Result<bool>> ReceiveAll(ConnPtr c) {
  std::vector<uint8_t> buf(kPiece);
  size_t got = 0;
  bool intact = true;
  while (got < kTotal) {
    auto n = co_await c->Read(net::MutableBytes(buf).first(std::min(kPiece, kTotal - got)));
    if (!n) co_return n.error();
    for (size_t i = 0; i < *n; ++i) intact = intact && buf[i] == static_cast<uint8_t>((got + i) * 7 / 5);
    got += *n;
  }
  co_return intact;
}

asio::awaitable<void> ReadToTheEnd(ConnPtr c, bool* ended) {
  uint8_t one[1];
  auto n = co_await c->Read(one);
  *ended = !n.has_value();
}

asio::awaitable<void> Transfer(Contexts ctx, Counts* out) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = net::Pipe(ex, 256 * 1024);
  auto client = Conn::Client(a, ctx.Client);
  auto server = Conn::Server(b, ctx.Server);
  auto [hc, hs] = co_await (client->Handshake(Background()) && server->Handshake(Background()));
  BRINMOR_CO_ASSERT_OK(hc);
  BRINMOR_CO_ASSERT_OK(hs);
  const uint64_t allocations_before = big_allocations.load();
  const int64_t live_before = big_live.load();
  auto [sent, received] = co_await (SendAll(client) && ReceiveAll(server));
  BRINMOR_CO_ASSERT_OK(sent);
  BRINMOR_CO_ASSERT_OK(received);
  out->Allocations = big_allocations.load() - allocations_before;
  out->Intact = *received;
  // The server waits in a read, the client has nothing to write.
  bool ended = false;
  asio::co_spawn(ex, ReadToTheEnd(server, &ended), asio::detached);
  for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
  out->LiveWaiting = big_live.load() - live_before;
  BRINMOR_CO_ASSERT_OK(co_await client->CloseWrite());
  for (int i = 0; i < 64 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_TRUE(ended);
  client->Close();
  server->Close();
}

TEST(TlsRecordBuffersTest, KeptAcrossTheRecordsOfAReadOrABatchAndGivenBackToWait) {
  ASSERT_TRUE(kHooksInstalled) << "OpenSSL allocated before the counting hooks were installed";
  Counts out;
  RunCoroutine(Transfer(MakeContexts(Version::kTLS13), &out));
  EXPECT_TRUE(out.Intact);
  // 256 records each way: one buffer each would be 512.
  const uint64_t records = kTotal / kBig;
  EXPECT_LT(out.Allocations, records / 2) << "record buffers allocated per record";
  EXPECT_EQ(out.LiveWaiting, 0) << "record buffers held while both ends wait";
}

}  // namespace
}  // namespace brinmor::platform::tls
