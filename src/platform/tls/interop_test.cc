// Our server against a TLS client that is not ours: the openssl command.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/testing_internal.h"
#include "platform/tls/conn.h"
#include "platform/tls/files.h"
#include "platform/tls/testing_internal.h"

namespace brinmor::platform::tls {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCommand;

// Serves a single connection: listen, start the client, accept, handshake, read its greeting,
// answer and close. Results go out through the pointers, which must outlive the coroutine;
// client_output is written by the client thread and may be read only after the join.
asio::awaitable<void> ServeOpenSSLClient(std::shared_ptr<const ServerContext> config, std::string ca_file,
                                         std::string* client_output, ConnectionState* state, std::string* got) {
  auto listener = net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  // Listening on port 0 lets the system choose a free port, so the client has to be told the real
  // one.
  std::string port = net::SplitHostPort((*listener)->Address().Address)->Port;
  // With -verify_return_error a failed certificate check ends the handshake instead of only being
  // printed. With -quiet the client stays connected after printf's input ends, so it can still
  // receive the answer.
  std::string command = Sprintf(
      "printf hello | timeout 10 openssl s_client -connect 127.0.0.1:%s -servername localhost -CAfile %s "
      "-verify_return_error -alpn x/2,x/1 -quiet 2>&1",
      port, ca_file);
  // The command runs on its own thread while this coroutine accepts. The listener already exists,
  // so the client cannot connect too early.
  std::thread client([command, client_output] { *client_output = RunCommand(command); });

  auto raw = co_await (*listener)->Accept();
  if (raw) {
    auto conn = Conn::Server(*raw, config);
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Status st = co_await conn->Handshake(ctx);
    cancel();
    EXPECT_TRUE(st.has_value()) << st.Err().Message();
    *state = conn->State();
    uint8_t buf[64];
    // One read may return only part of the greeting, such as "hel" and then "lo", so this gathers
    // until 5 bytes have arrived or a read fails.
    while (st && got->size() < 5) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        break;
      }
      got->append(net::AsText(net::Bytes(buf, *n)));
    }
    if (st) st = co_await conn->Write(net::AsBytes("answer\n"));
    if (st) st = co_await conn->CloseWrite();
    EXPECT_TRUE(st.has_value()) << st.Err().Message();
    conn->Close();
  } else {
    ADD_FAILURE() << raw.error().Message();
  }
  client.join();  // the client ends once the connection is closed
  (*listener)->Close();
}

TEST(TLSInteropTest, OpenSSLClientVerifiesAndTalksToOurServer) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no openssl command";
  auto pair = testing::LocalhostPair();
  ASSERT_TRUE(pair.has_value());
  brinmor::testing::TempDir dir("brinmor-interop");
  const std::filesystem::path ca_file = dir / "ca.pem";
  // The server's own chain becomes the client's CA file, which lets the client verify it without
  // relying on the system's trusted roots.
  ASSERT_TRUE(WriteCertificates(ca_file.string(), pair->Chain).has_value());

  ServerConfig sc;
  sc.Certificates = {std::make_shared<const KeyPair>(*pair)};
  // The client offers x/2 before x/1, so agreeing on x/1 shows that the server passes over a
  // protocol it does not have.
  sc.NextProtos = {"x/1"};
  auto config = ServerContext::New(sc);
  ASSERT_TRUE(config.has_value());
  std::string output, got;
  ConnectionState state;
  // Longer than the 10 second limits on the handshake and on the client command, so those run out
  // first.
  brinmor::testing::RunCoroutine(ServeOpenSSLClient(*config, ca_file.string(), &output, &state, &got), 30 * Second);
  EXPECT_EQ(got, "hello");
  EXPECT_NE(output.find("answer"), std::string::npos) << output;
  EXPECT_EQ(state.ServerName, "localhost");
  EXPECT_EQ(state.NegotiatedProtocol, "x/1");
  EXPECT_EQ(state.Version, "TLSv1.3");
}

}  // namespace
}  // namespace brinmor::platform::tls
