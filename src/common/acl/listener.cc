#include "common/acl/listener.h"

#include <utility>

namespace brinmor::common::acl {

asio::awaitable<Result<platform::net::ConnPtr>> GatingListener::Accept() {
  for (;;) {
    BRINMOR_CO_TRY_ASSIGN(platform::net::ConnPtr conn, co_await inner_->Accept());
    if (co_await gate_(conn)) co_return conn;
    conn->Close();
  }
}

std::shared_ptr<GatingListener> NewGatingListener(platform::net::ListenerPtr inner, Gate gate) {
  return std::make_shared<GatingListener>(std::move(inner), std::move(gate));
}

Listener::Listener(platform::net::ListenerPtr inner, AuthoriserPtr authoriser, platform::log::Logger logger)
    : authoriser_(std::move(authoriser)), logger_(std::move(logger)) {
  // The gate only reads the authoriser and the logger, which live as long as this listener; the
  // inner listener is this listener's own member, so it never outlives them.
  inner_ = NewGatingListener(std::move(inner), [this](platform::net::ConnPtr conn) { return Gate(std::move(conn)); });
}

asio::awaitable<bool> Listener::Gate(platform::net::ConnPtr conn) const {
  Status st = co_await AuthoriseConnection(Background(), authoriser_, conn);
  if (st) co_return true;
  if (st.error().Is(ErrDenied))
    logger_.Warn().Err(st.error()).Str("remote_addr", conn->RemoteAddr().String()).Msg("network ACL denied connection");
  else
    logger_.Error().Err(st.error()).Str("remote_addr", conn->RemoteAddr().String()).Msg("network ACL check failed");
  co_return false;
}

std::shared_ptr<Listener> NewListener(platform::net::ListenerPtr inner, AuthoriserPtr authoriser, platform::log::Logger logger) {
  return std::make_shared<Listener>(std::move(inner), std::move(authoriser), std::move(logger));
}

}  // namespace brinmor::common::acl
