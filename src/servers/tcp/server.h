#pragma once

// The server type "tcp": every connection that arrives on a tunnel's listener is passed through
// to one fixed local TCP address, byte for byte and half-closed per direction, optionally after
// a PROXY header (version 1 or 2) that announces the public client's address to the target.
// TLS is not touched.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "common/config/collector.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/record/record.h"

namespace brinmor::servers::tcp {

namespace asio = boost::asio;

// The `config` block of a tunnel whose type is "tcp".
struct Config {
  std::string TargetAddress;     // host:port of the local target
  int ProxyProtocolVersion = 0;  // 0: no PROXY header; 1 or 2: that version first

  // Without a target every connection would fail: the entry is refused at start instead.
  void Validate(const common::config::Collector& c) const;

  static const platform::record::Record<Config>& Fields();
};

class Server final : public agent::types::Server {
 public:
  Server(std::string target_address, int proxy_protocol_version, platform::log::Logger logger);
  ~Server() override;

  // Accepts until the listener fails for good (it is closed, or the context ends, which closes
  // it), and returns that error; an accept time-out is retried after 5 ms, doubling up to 1 s.
  // Each connection is served in a task of its own on the connection's loop, which also reads
  // its PROXY header: a slow client holds up no other. Connections being copied when Serve
  // returns go on until they end, or until the server is destroyed.
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

  const std::string& TargetAddress() const { return target_address_; }
  int ProxyProtocolVersion() const { return proxy_protocol_version_; }

 private:
  std::string target_address_;
  int proxy_protocol_version_;
  platform::log::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<TaskGroup> connections_;  // made by the first Serve, on its executor
};

// A server without the checks and side effects of the tunnel constructor.
std::shared_ptr<Server> NewServer(std::string target_address, int proxy_protocol_version,
                                  platform::log::Logger logger);

// The typed server type for Config under `name`.
agent::types::ServerTypePtr NewServerType(std::string name);

namespace internal {
// Only an accept time-out is retried; `delay` becomes the wait before the next accept.
bool ShouldRetryAccept(const Error& err, Duration& delay);
}  // namespace internal

}  // namespace brinmor::servers::tcp
