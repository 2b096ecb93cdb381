#pragma once

// The tunnel server of a plug-in tunnel type: an instance created in the plug-in for the tunnel,
// and every connection the tunnel carries passed on to it over a stream of its own, led by a
// header that tells the plug-in who connected, with half-close both ways.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "plugin/protocol/client.h"
#include "plugin/protocol/conn.h"
#include "plugin/protocol/frame_stream.h"

namespace brinmor::agent::plugins {

namespace asio = boost::asio;

// Wrapped by Serve when the plug-in process ends under it.
inline constexpr Sentinel ErrPluginProcessExited{"plugin process exited"};

// A running plug-in process as its tunnels see it.
struct RunningPlugin {
  std::string Name;                             // the plug-in's name
  plugin::protocol::TunnelPluginClientPtr RPC;  // the protocol client over the link to the process
  std::shared_ptr<const Event> Exited;          // set once, when the process has ended
};

class ExtensionProxy;

class Adapter final : public agent::types::Server, public std::enable_shared_from_this<Adapter> {
 public:
  Adapter(RunningPlugin plugin, std::string instance_id, platform::log::Logger logger);
  ~Adapter() override;

  // Passes every accepted connection on to the instance until the listener fails (that failure
  // is returned unchanged) or the process exits ("plugin process exited: <name>"). The listener
  // stays open; connections handed on go on until their copies end. On the way out the instance
  // is closed, unless the process is gone.
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

  const std::string& InstanceID() const { return instance_id_; }
  const std::shared_ptr<ExtensionProxy>& Extension() const { return extension_; }
  void SetExtension(std::shared_ptr<ExtensionProxy> extension) { extension_ = std::move(extension); }

 private:
  struct Accepted;
  static asio::awaitable<void> AcceptLoop(platform::net::ListenerPtr listener, std::shared_ptr<Accepted> handoff);
  static asio::awaitable<void> WatchExit(RunningPlugin plugin, std::shared_ptr<Accepted> handoff, Context ctx);
  static asio::awaitable<void> Handle(std::shared_ptr<Adapter> self, platform::net::ConnPtr conn);
  static asio::awaitable<void> CloseInstance(RunningPlugin plugin, std::string instance_id, platform::log::Logger logger);
  asio::awaitable<void> Close();
  TaskGroup& Connections(const asio::any_io_executor& executor);

  RunningPlugin plugin_;
  std::string instance_id_;
  std::shared_ptr<ExtensionProxy> extension_;  // null when the instance has none
  platform::log::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<TaskGroup> connections_;  // made by the first Serve, on its executor; last member
};

// Creates the tunnel's instance in the running plug-in and returns its server: the adapter, or an
// ExtensionServer of the adapter and its extension proxy when the instance has an extension.
// Metadata the plug-in answers with is merged into the tunnel's. Fails with
// "plugin %s: create %s instance: %w" and "plugin %s: decode instance metadata: %w".
asio::awaitable<Result<agent::types::ServerPtr>> CreateServer(Context ctx, RunningPlugin plugin,
                                                              agent::types::ReverseConfig config);

// The header of one tunnel connection: the instance, the target, both addresses, and for a TLS
// connection (whose handshake it completes within 10 s: "tls handshake: %w") what the client
// asked for and presented.
asio::awaitable<Result<plugin::protocol::ConnOpen>> ConnOpenFor(platform::net::ConnPtr conn, std::string instance_id,
                                                               plugin::protocol::ConnTarget target);

// Copies both ways between a tunnel connection and a stream to the plug-in until both directions
// are done, passing each side's end of input on as a half-close; then closes both.
asio::awaitable<void> Proxy(platform::net::ConnPtr tunnel_conn, plugin::protocol::ConnPtr stream);

}  // namespace brinmor::agent::plugins
