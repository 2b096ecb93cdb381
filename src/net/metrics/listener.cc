/*
 * Wraps a listener so that accepted connections are counted and handed out wrapped, with a logging
 * close hook when use_logger_ is set.
 */
#include "net/metrics/listener.h"

#include <utility>

#include "net/metrics/conn.h"

namespace brinmor::net::metrics {

Listener::Listener(pnet::ListenerPtr ln, platform::log::Logger logger, bool useLogger)
    : ln_(std::move(ln)), logger_(std::move(logger)), use_logger_(useLogger) {}

asio::awaitable<Result<pnet::ConnPtr>> Listener::Accept() {
  // A failed accept returns its error here, before the count goes up.
  BRINMOR_CO_TRY_ASSIGN(pnet::ConnPtr conn, co_await ln_->Accept());
  accepted_count_.fetch_add(1, std::memory_order_relaxed);
  if (use_logger_) co_return metrics::NewConnWithCloser(std::move(conn), internal::loggingCloseHook(logger_));
  co_return NewConn(std::move(conn));
}

ListenerPtr NewListenerWithLogger(pnet::ListenerPtr ln, platform::log::Logger logger) {
  return std::make_shared<Listener>(std::move(ln), std::move(logger), true);
}

}  // namespace brinmor::net::metrics
