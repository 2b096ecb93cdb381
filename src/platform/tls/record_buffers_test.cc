// OpenSSL's record buffers: kept across the records of one read or one batch of writes, given
// back when the connection waits. Counted through OpenSSL's allocator hooks, installed before
// OpenSSL allocates anything in this process.

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::tls {
namespace {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;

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
const bool hooks_installed = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

struct Contexts {
  std::shared_ptr<const ServerContext> server;
  std::shared_ptr<const ClientContext> client;
};

Contexts MakeContexts() {
  SelfSignedOptions o;
  o.subject.common_name = "localhost";
  o.dns_names = {"localhost"};
  o.validity = Hour;
  auto pair = CreateSelfSigned(o);
  EXPECT_TRUE(pair.has_value());
  auto cert = std::make_shared<const KeyPair>(std::move(*pair));
  ServerConfig sc;
  sc.certificates = {cert};
  ClientConfig cc;
  CertPool pool;
  pool.Add(cert->Leaf());
  cc.root_cas = pool;
  cc.server_name = "localhost";
  return {*ServerContext::New(sc), *ClientContext::New(cc)};
}

struct Counts {
  uint64_t allocations = 0;  // of record-sized blocks while the bytes went through
  int64_t live_waiting = -1;  // their bytes still held while both ends wait, over the start
  bool intact = false;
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
  auto client = Conn::Client(a, ctx.client);
  auto server = Conn::Server(b, ctx.server);
  auto [hc, hs] = co_await (client->Handshake(Background()) && server->Handshake(Background()));
  BRINMOR_CO_ASSERT_OK(hc);
  BRINMOR_CO_ASSERT_OK(hs);
  const uint64_t allocations_before = big_allocations.load();
  const int64_t live_before = big_live.load();
  auto [sent, received] = co_await (SendAll(client) && ReceiveAll(server));
  BRINMOR_CO_ASSERT_OK(sent);
  BRINMOR_CO_ASSERT_OK(received);
  out->allocations = big_allocations.load() - allocations_before;
  out->intact = *received;
  // The server waits in a read, the client has nothing to write.
  bool ended = false;
  asio::co_spawn(ex, ReadToTheEnd(server, &ended), asio::detached);
  for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
  out->live_waiting = big_live.load() - live_before;
  BRINMOR_CO_ASSERT_OK(co_await client->CloseWrite());
  for (int i = 0; i < 64 && !ended; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_TRUE(ended);
  client->Close();
  server->Close();
}

TEST(TlsRecordBuffersTest, KeptAcrossTheRecordsOfAReadOrABatchAndGivenBackToWait) {
  ASSERT_TRUE(hooks_installed) << "OpenSSL allocated before the counting hooks were installed";
  Counts out;
  RunCoroutine(Transfer(MakeContexts(), &out));
  EXPECT_TRUE(out.intact);
  // 256 records each way: one buffer each would be 512.
  const uint64_t records = kTotal / kBig;
  EXPECT_LT(out.allocations, records / 2) << "record buffers allocated per record";
  EXPECT_EQ(out.live_waiting, 0) << "record buffers held while both ends wait";
}

}  // namespace
}  // namespace brinmor::platform::tls
