/*
 * Builds each pair by listening, dialling and accepting in turn within one coroutine. That order
 * works without a second coroutine because the kernel completes a connect from the listen backlog,
 * before anyone accepts. The listener serves one connection and is closed, while the pair lives
 * on.
 */
#include "platform/net/testing/socket_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "platform/base/format.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/socket_internal.h"

namespace brinmor::platform::net::testing {

asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel choose a free port, so the dial must ask the listener for its actual
  // address.
  BRINMOR_CO_TRY_ASSIGN(ListenerPtr listener, Listen(ex, "tcp", "127.0.0.1:0"));
  auto client = co_await Dial(Background(), "tcp", listener->Address().Address);
  BRINMOR_CO_TRY(client);
  auto server = co_await listener->Accept();
  BRINMOR_CO_TRY(server);
  listener->Close();
  co_return std::make_pair(*client, *server);
}

asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> UnixPair(int send_buffer) {
  auto ex = co_await asio::this_coro::executor;
  // The socket's name is needed only until the client has connected.
  const brinmor::testing::TempDir dir("brinmor-pair");
  const std::string path = dir.File("pair.sock");
  BRINMOR_CO_TRY_ASSIGN(ListenerPtr listener, Listen(ex, "unix", path));
  auto client = co_await Dial(Background(), "unix", path);
  if (!client) {
    listener->Close();
    co_return client.error();
  }
  auto server = co_await listener->Accept();
  // Closed before the result is checked, so a failed accept also leaves no listener open.
  listener->Close();
  BRINMOR_CO_TRY(server);
  if (send_buffer > 0) {
    // The option needs the raw descriptor, which ConnPtr does not offer; a connection without one
    // gives an error.
    auto* socket = dynamic_cast<internal::SocketHandle*>(client->get());
    if (socket == nullptr) co_return Errorf("not a socket connection");
    if (::setsockopt(socket->Descriptor(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
      co_return Errorf("setsockopt: %d", errno);
  }
  co_return std::make_pair(*client, *server);
}

}  // namespace brinmor::platform::net::testing
