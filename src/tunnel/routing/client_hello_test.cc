/*
 * Checks the ClientHello parser against hand-built records, altered or shortened copies of them,
 * and the first bytes a real TLS client sends. The built records give exact control over single
 * bytes and lengths, while the real client shows that the parser agrees with an actual handshake.
 * In that last test a client and a plain reader share an in-memory pipe: the client's handshake
 * runs as a separate coroutine while the reader collects one whole record and parses it.
 */
#include "tunnel/routing/client_hello.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"
#include "tunnel/routing/testing_internal.h"

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
using testing::ClientHelloRecord;
using testing::HelloOptions;

TEST(ClientHelloTest, ServerNames) {
  // Takes the record by value, so `plain` stays intact for the later cases. Offset 0 is the record
  // type, 3 the high byte of the record length, 5 the handshake type and 7 the middle byte of the
  // three-byte handshake length; 0xff there claims at least 65280 bytes.
  auto with_type = [](std::vector<uint8_t> r, size_t at, uint8_t v) {
    r[at] = v;
    return r;
  };
  auto plain = ClientHelloRecord({.ServerName = "app.example.test"});
  // An empty Want covers both a hello without a usable name and a rejected record, which the
  // parser does not tell apart.
  struct Case {
    const char* Name;
    std::vector<uint8_t> Record;
    std::string Want;
  } cases[] = {
      {"name", plain, "app.example.test"},
      {"case kept as sent", ClientHelloRecord({.ServerName = "App.Example.Test"}), "App.Example.Test"},
      {"name after another extension", ClientHelloRecord({.ServerName = "b.test", .NameAfterOtherExtension = true}),
       "b.test"},
      {"padded", ClientHelloRecord({.ServerName = "c.test", .TotalSize = 4096}), "c.test"},
      {"no name extension", ClientHelloRecord({}), ""},
      {"name of another type", ClientHelloRecord({.ServerName = "d.test", .NameType = 1}), ""},
      {"space in name", ClientHelloRecord({.ServerName = "a b.test"}), ""},
      {"empty name", ClientHelloRecord({.ServerName = ""}), ""},
      {"not a handshake record", with_type(plain, 0, 23), ""},
      {"a ServerHello", with_type(plain, 5, 2), ""},
      {"handshake longer than the record", with_type(plain, 7, 0xff), ""},
      {"record longer than the bytes", with_type(plain, 3, 0xff), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ClientHelloServerName(c.Record), c.Want);
  }
}

TEST(ClientHelloTest, EveryCutRecordGivesNoName) {
  auto record = ClientHelloRecord({.ServerName = "app.example.test", .NameAfterOtherExtension = true});
  // Stops one byte short of the full size, since the whole record does yield the name.
  for (size_t n = 0; n < record.size(); ++n) {
    auto cut = std::vector<uint8_t>(record.begin(), record.begin() + static_cast<long>(n));
    // The record header still claims the whole length: the bytes end early.
    EXPECT_EQ(ClientHelloServerName(cut), "") << n;
  }
}

TEST(ClientHelloTest, RecordSize) {
  auto record = ClientHelloRecord({.ServerName = "x.test", .TotalSize = 300});
  EXPECT_EQ(record.size(), 300u);
  // The length field holds 295, bytes 1 and 39, so the sum is 5 + 256 + 39 = 300.
  EXPECT_EQ(HandshakeRecordSize(record), 300u);
  EXPECT_EQ(HandshakeRecordSize(std::span(record).first(4)), 0u);
  record[0] = 'G';
  EXPECT_EQ(HandshakeRecordSize(record), 0u);
}

// Takes the connection by value so that the detached coroutine keeps its own reference. The other
// end never answers, so the handshake cannot succeed and its result is dropped.
asio::awaitable<void> StartHandshake(platform::tls::ConnPtr conn) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await conn->Handshake(ctx);
  cancel();
}

asio::awaitable<void> ReadRealHello(std::string server_name, std::string* got) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = platform::net::Pipe(ex);
  platform::tls::ClientConfig client_config;
  client_config.ServerName = server_name;
  client_config.InsecureSkipVerify = true;
  auto config = platform::tls::ClientContext::New(client_config);
  BRINMOR_CO_ASSERT_OK(config);
  auto tls = platform::tls::Conn::Client(client, *config, server_name);
  // Spawned rather than awaited: awaiting it here would hold up the read below.
  asio::co_spawn(ex, StartHandshake(tls), asio::detached);
  std::vector<uint8_t> buf(16384);
  size_t have = 0;
  // A size of 0 also means fewer than five bytes have arrived, so the first test keeps reading
  // until the header is there and the second until the whole record is.
  while (HandshakeRecordSize(std::span(buf).first(have)) == 0 ||
         have < HandshakeRecordSize(std::span(buf).first(have))) {
    auto n = co_await server->Read(platform::net::MutableBytes(buf.data() + have, buf.size() - have));
    BRINMOR_CO_ASSERT_OK(n);
    have += *n;
  }
  *got = ClientHelloServerName(std::span(buf).first(HandshakeRecordSize(std::span(buf).first(have))));
  server->Close();
  client->Close();
}

TEST(ClientHelloTest, NameFromARealClient) {
  std::string got;
  brinmor::testing::RunCoroutine(ReadRealHello("svc.example.test", &got));
  EXPECT_EQ(got, "svc.example.test");
}

}  // namespace
}  // namespace brinmor::tunnel::routing
