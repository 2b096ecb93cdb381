/*
 * Wraps a listener so that each connection it accepts comes out as the server side of a TLS
 * connection. The wrapped listener does the accepting, closing and address reporting, and one
 * server context is shared by the accepted connections.
 */
#include "platform/tls/listener.h"

#include "platform/tls/conn.h"

namespace brinmor::platform::tls {

namespace {

class TlsListener final : public net::Listener {
 public:
  TlsListener(net::ListenerPtr inner, std::shared_ptr<const ServerContext> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto conn = co_await inner_->Accept();
    BRINMOR_CO_TRY(conn);
    // The accepted connection is moved into the TLS one, while config_ is passed without a move
    // because the next Accept needs it again.
    co_return net::ConnPtr(Conn::Server(std::move(*conn), config_));
  }
  void Close() override { inner_->Close(); }
  net::Addr Address() const override { return inner_->Address(); }

 private:
  net::ListenerPtr inner_;
  std::shared_ptr<const ServerContext> config_;
};

}  // namespace

net::ListenerPtr NewListener(net::ListenerPtr inner, std::shared_ptr<const ServerContext> config) {
  return std::make_shared<TlsListener>(std::move(inner), std::move(config));
}

}  // namespace brinmor::platform::tls
