#pragma once

// The agent's side of the process plug-in framework: it runs a plug-in executable from a file
// descriptor it has verified, reads the one-line handshake the plug-in prints, and sets up the
// gRPC link over the plug-in's Unix socket with mutual TLS from ephemeral certificates.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/framework/logger.h"
#include "plugin/protocol/client.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::plugin::framework {

namespace asio = boost::asio;

// How to launch one plug-in process.
struct LaunchSettings {
  std::string ExecutablePath;            // the verified copy; opened once, checked, run by descriptor
  std::string SHA256;                    // lowercase hex digest the opened file must have
  std::vector<std::string> Env;          // "NAME=value": the process sees these and the handshake's own
  Duration StartTimeout = std::chrono::seconds(10);  // from exec to a working link
  std::string SocketDir;                 // base of the plug-in's Unix socket; empty: the default
  FrameworkLogger Logger;                // what the framework logs about the process
};

// The framework's handle of one process.
class PluginClient {
 public:
  virtual ~PluginClient() = default;
  // Runs the process and the handshake and sets up the link. On failure the process is ended.
  virtual asio::awaitable<Status> Start(Context ctx) = 0;
  // The protocol client over the link; null before a successful Start.
  virtual protocol::TunnelPluginClientPtr Dispense() = 0;
  // Ends the process (SIGKILL) and the link. Idempotent; safe from any thread.
  virtual void Kill() = 0;
  // Whether the process has ended. Safe from any thread.
  virtual bool Exited() const = 0;
};

using PluginClientPtr = std::shared_ptr<PluginClient>;

// Makes the handle of a process that is not started yet.
using NewClientFunc = std::function<PluginClientPtr(LaunchSettings settings)>;

// The real framework.
PluginClientPtr NewClient(LaunchSettings settings);

}  // namespace brinmor::plugin::framework
