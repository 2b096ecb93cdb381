#pragma once

// The server type "socks5": turns an agent into an exit. Every stream on the tunnel's listener
// is one SOCKS5 session in which the client may only CONNECT to destinations the settings allow.
// Streams begin with a PROXY header whose `principal` field names the tenant they come from;
// it is logged on every line of the stream and counted against the optional daily quota.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "common/conn/metrics_conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/net/wrapped_conn.h"
#include "platform/socks5/server.h"
#include "servers/socks5/config.h"
#include "servers/socks5/policy.h"
#include "servers/socks5/quota.h"

namespace brinmor::servers::socks5 {

namespace asio = boost::asio;

// What a test replaces: the quota's clock and the destination name resolver.
struct Options {
  internal::WallClock Now;  // unset: the wall clock
  std::function<asio::awaitable<Result<platform::net::IP>>(Context ctx, std::string name)> Resolve;  // unset: system
};

class Server final : public agent::types::Server {
 public:
  Server(std::shared_ptr<const Config> config, platform::log::Logger logger, Options options);
  ~Server() override;

  // Serves the listener until accepting fails (or the context ends, which closes it); closes
  // the listener and returns that error. Each Serve has its own quota records. Sessions still
  // running when Serve returns go on until they end or the server is destroyed.
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

  const Config& Settings() const { return *config_; }

 private:
  std::shared_ptr<const Config> config_;
  platform::log::Logger logger_;
  Options options_;
  std::mutex mu_;
  std::unique_ptr<TaskGroup> sessions_;  // made by the first Serve, on its executor
};

// A server for the decoded settings, logging with component=socks5; never fails.
std::shared_ptr<Server> NewServer(std::shared_ptr<const Config> config, platform::log::Logger logger);
std::shared_ptr<Server> NewServer(std::shared_ptr<const Config> config, platform::log::Logger logger,
                                  Options options);

// The typed server type for Config under `name`.
agent::types::ServerTypePtr NewServerType(std::string name);

namespace internal {

// The rule set of one stream: CONNECT only, the destination policy, then the quota; each
// refusal is logged at warn level ("socks request refused").
struct Rules {
  DestinationPolicy Policy;                // the tunnel's allowed ports and private-address rule
  std::shared_ptr<internal::Quota> Quota;  // the tunnel's, shared by all its streams; never null
  std::string Principal;         // from the stream's PROXY header; empty: unknown, refused by a quota
  platform::log::Logger Logger;  // with the principal's field when it is known

  Status Decide(const platform::socks5::Request& request) const;
  Status Allow(const platform::socks5::Request& request) const;
};

// The connection to a destination: counted, and logged once ("accessLog") when first closed.
class AccessLogConn final : public platform::net::WrappedConn {
 public:
  AccessLogConn(common::conn::metrics::ConnPtr conn, platform::log::Logger logger, uint8_t command, std::string src_addr,
                std::string dst_addr);

  void Close() override;

 private:
  common::conn::metrics::Conn* conn_;  // Wrapped(), as the counting connection it is
  platform::log::Logger logger_;
  uint8_t command_;
  std::string src_addr_;
  std::string dst_addr_;
  std::once_flag logged_;
};

// The engine's dial function: the literal address the engine resolved passes the policy once
// more before it is dialled, and the connection is wrapped by NewAccessLogConn.
asio::awaitable<Result<platform::net::ConnPtr>> DialDestination(Context ctx, DestinationPolicy policy,
                                                                platform::log::Logger logger, std::string network,
                                                                std::string address,
                                                                platform::socks5::Request request);

std::shared_ptr<AccessLogConn> NewAccessLogConn(platform::net::ConnPtr conn, platform::log::Logger logger,
                                                const platform::socks5::Request& request);

}  // namespace internal

}  // namespace brinmor::servers::socks5
