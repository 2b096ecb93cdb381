#pragma once

// How a reverse tunnel's endpoint domains become server-name routes on its service's traffic
// listener, and how they are taken away again when the tunnel ends.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::platform::yamux {
class Session;
}  // namespace brinmor::platform::yamux

namespace brinmor::tcpproxy {
class Proxy;
}  // namespace brinmor::tcpproxy

namespace brinmor::internal::cmd::server::service {

namespace asio = boost::asio;

struct ReverseTunnelInfo;
class EventPublisher;
class MetricsRecorder;

// The routes of one tunnel. RegisterRoutes and DeregisterRoutes are each called once per
// tunnel, possibly overlapping; the context is the one the tunnel was created with.
class RouteManager {
 public:
  virtual ~RouteManager() = default;
  virtual asio::awaitable<void> RegisterRoutes(Context ctx) = 0;
  // Removes every route RegisterRoutes added; once it has begun, a registration adds nothing.
  virtual asio::awaitable<void> DeregisterRoutes(Context ctx) = 0;
};

// Makes the route manager of a new reverse tunnel from its information and its multiplexed
// session.
using RouteManagerFactory = std::function<Result<std::unique_ptr<RouteManager>>(
    std::shared_ptr<const ReverseTunnelInfo> info, std::shared_ptr<platform::yamux::Session> session)>;

// What a reverse service's route managers share: built from its tunnel host.
struct TunnelControlInfo {
  std::string ServiceType;
  std::string VisibilityType;
  std::string ListenAddress;  // the traffic listener's address; its host may be empty
  std::shared_ptr<tcpproxy::Proxy> TCPProxy;
  platform::log::Logger Logger;
  std::shared_ptr<service::EventPublisher> EventPublisher;  // may be null
  std::shared_ptr<MetricsRecorder> Metrics;                 // may be null
};

}  // namespace brinmor::internal::cmd::server::service
