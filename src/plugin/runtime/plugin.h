#pragma once

// What a plug-in author implements: a Plugin that makes one Instance per tunnel, and the
// Instance that serves the tunnel's connections and, optionally, a management extension.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/types/config.h"
#include "plugin/protocol/frame_stream.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/net/conn.h"

namespace brinmor::plugin::runtime {

namespace asio = boost::asio;

// One tunnel served by the plug-in.
class Instance {
 public:
  virtual ~Instance() = default;

  // Serves one traffic connection of the tunnel; `open` is the header the agent sent (addresses,
  // TLS details). The connection is closed once this returns. ctx ends when the agent ends the
  // stream or the plug-in stops.
  virtual asio::awaitable<void> ServeConn(Context ctx, platform::net::ConnPtr conn, protocol::ConnOpen open) = 0;

  // The management extension's HTTP handler; null: the instance has none. Asked once, when the
  // instance is made.
  virtual platform::http::HandlerPtr Extension() { return nullptr; }

  // The extension's status as JSON text; empty: the agent reports it healthy.
  virtual asio::awaitable<Result<std::string>> Status(Context ctx);

  // Runs once, when the agent closes the instance (its tunnel stopped).
  virtual asio::awaitable<void> Close(Context ctx);
};

using InstancePtr = std::shared_ptr<Instance>;

// What the agent asks an instance for.
struct CreateRequest {
  std::string TunnelType;                  // one of the plug-in's tunnel types
  std::string TunnelID;                    // the tunnel's identifier
  agent::types::ReverseConfig Config;      // the tunnel's configuration, with its metadata merged in
};

// An instance and what the agent learns of it.
struct Created {
  InstancePtr Instance;
  // TunnelMetadata JSON whose non-empty fields the agent merges into the tunnel's; empty: none.
  std::string MetadataJSON;
};

// The plug-in's implementation.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual asio::awaitable<Result<Created>> CreateInstance(Context ctx, CreateRequest request) = 0;
};

}  // namespace brinmor::plugin::runtime
