/*
 * Opens a transport connection and runs the client side of a TLS handshake over it, so the caller
 * gets either a connection whose handshake is done or an error.
 */
#include "platform/tls/dial.h"

#include "platform/net/dial.h"
#include "platform/net/hostport.h"

namespace brinmor::platform::tls {

asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string network, std::string address,
                                      std::shared_ptr<const ClientContext> config) {
  std::string name = config->Config().ServerName;
  if (name.empty() && network != "unix") {
    // Splitting comes before dialing, so a malformed address fails without opening a connection;
    // "example.com:443" yields "example.com".
    auto hp = net::SplitHostPort(address);
    if (!hp) co_return hp.error();
    name = hp->Host;
  }
  auto raw = co_await net::Dial(ctx, network, address);
  BRINMOR_CO_TRY(raw);
  ConnPtr conn = Conn::Client(std::move(*raw), std::move(config), name);
  Status st = co_await conn->Handshake(ctx);
  if (!st) {
    conn->Close();
    co_return st.error();
  }
  co_return conn;
}

}  // namespace brinmor::platform::tls
