#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"

namespace brinmor::common::conn::metrics {

namespace asio = boost::asio;

// A listener whose accepted connections are counted and wrapped in metrics connections; with a
// logger, each logs its statistics when it is closed.
class Listener final : public platform::net::Listener {
 public:
  Listener(platform::net::ListenerPtr ln, platform::log::Logger logger, bool useLogger);

  // The next connection, wrapped; an accept error is returned as it came and is not counted.
  asio::awaitable<Result<platform::net::ConnPtr>> Accept() override;
  void Close() override { ln_->Close(); }
  platform::net::Addr Address() const override { return ln_->Address(); }

  int64_t AcceptedCount() const { return accepted_count_.load(std::memory_order_relaxed); }
  void ResetMetrics() { accepted_count_.store(0, std::memory_order_relaxed); }

 private:
  platform::net::ListenerPtr ln_;
  std::atomic<int64_t> accepted_count_{0};
  platform::log::Logger logger_;
  bool use_logger_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// A Listener whose connections log their statistics to a copy of logger when they are closed.
ListenerPtr NewListenerWithLogger(platform::net::ListenerPtr ln, platform::log::Logger logger);

}  // namespace brinmor::common::conn::metrics
