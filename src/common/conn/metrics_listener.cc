/*
 * Puts a counting layer over another listener. Accept awaits the inner listener, counts the
 * success and wraps the connection, with a logging close hook if the flag given at construction is
 * set.
 */
#include "common/conn/metrics_listener.h"

#include <utility>

#include "common/conn/metrics_conn.h"

namespace brinmor::common::conn::metrics {

Listener::Listener(platform::net::ListenerPtr ln, platform::log::Logger logger, bool useLogger)
    : ln_(std::move(ln)), logger_(std::move(logger)), use_logger_(useLogger) {}

asio::awaitable<Result<platform::net::ConnPtr>> Listener::Accept() {
  BRINMOR_CO_TRY_ASSIGN(platform::net::ConnPtr conn, co_await ln_->Accept());
  // Reached only on success, since the macro above returns an accept error first.
  accepted_count_.fetch_add(1, std::memory_order_relaxed);
  if (use_logger_) co_return common::conn::metrics::NewConnWithCloser(std::move(conn), internal::LoggingCloseHook(logger_));
  co_return NewConn(std::move(conn));
}

ListenerPtr NewListenerWithLogger(platform::net::ListenerPtr ln, platform::log::Logger logger) {
  return std::make_shared<Listener>(std::move(ln), std::move(logger), true);
}

}  // namespace brinmor::common::conn::metrics
