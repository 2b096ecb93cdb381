/*
 * Wraps each connection accepted from an inner listener in one that understands a PROXY header,
 * read either before the caller gets it or on its first read.
 */
#include "platform/proxyproto/listener.h"

#include "platform/base/check.h"

namespace brinmor::platform::proxyproto {

Listener::Listener(net::ListenerPtr inner, Options options, HeaderReading reading)
    : inner_(std::move(inner)), options_(options), reading_(reading) {
  // Tests inner_, because inner has already been moved from.
  BRINMOR_CHECK(inner_ != nullptr, "proxyproto::Listener needs a listener");
}

asio::awaitable<Result<net::ConnPtr>> Listener::Accept() {
  for (;;) {
    // An error of the inner listener returns from here; only a refused header goes round again.
    BRINMOR_CO_TRY_ASSIGN(net::ConnPtr accepted, co_await inner_->Accept());
    ConnPtr conn = NewConn(std::move(accepted), options_);
    if (reading_ == HeaderReading::kInAccept) {
      // A refused start has closed the connection already; go on with the next one.
      Status st = co_await conn->ReadHeader();
      if (!st) continue;
    }
    co_return net::ConnPtr(std::move(conn));
  }
}

void Listener::Close() { inner_->Close(); }

net::Addr Listener::Address() const { return inner_->Address(); }

net::ListenerPtr NewListener(net::ListenerPtr inner, Options options, HeaderReading reading) {
  return std::make_shared<Listener>(std::move(inner), options, reading);
}

}  // namespace brinmor::platform::proxyproto
