#pragma once

// The management extension of a plug-in instance, as the tunnel's extension resource: an HTTP
// reverse proxy whose every connection is a stream to the plug-in. The console's credentials
// and forwarding fields never reach the plug-in; it is told who signed in and where it is mounted.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/plugins/adapter.h"
#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/reverse_proxy.h"
#include "platform/net/conn.h"

namespace brinmor::agent::plugins {

namespace asio = boost::asio;

class ExtensionProxy final : public common::httpserver::Resource, public common::httpserver::StatusResource {
 public:
  // At most this many idle streams stay open for reuse, each for at most kIdleTimeout.
  static constexpr int kMaxIdleConns = 4;
  static constexpr Duration kIdleTimeout = 30 * Second;

  ExtensionProxy(RunningPlugin plugin, std::string instance_id);

  // The reverse proxy. A request the plug-in cannot be reached for is answered 502.
  platform::http::HandlerPtr Handler() override;
  // The extension's own status: its JSON value, {"Status":"OK"} when it gives none, or its
  // error ("plugin %s: extension status: %w", "plugin %s: decode extension status: %w", or the
  // plug-in's own text).
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;
  // Closes the idle streams; later requests open new ones.
  void CloseIdleConnections();

  const std::string& InstanceID() const { return instance_id_; }

 private:
  static asio::awaitable<Result<platform::net::ConnPtr>> Dial(RunningPlugin plugin, std::string instance_id,
                                                             Context ctx, std::string network, std::string address);

  RunningPlugin plugin_;
  std::string instance_id_;
  std::shared_ptr<platform::http::ReverseProxyHandler> proxy_;
};

// What the outgoing copy of a console request becomes: aimed at the plug-in over plain HTTP,
// without cookies, credentials and forwarding fields, with X-Brinmor-Principal from the
// authenticated principal of in's context only, and X-Forwarded-Prefix from StrippedPrefix.
void RewriteExtensionRequest(platform::http::Request& out, const platform::http::Request& in);

// The path prefix that the console's route cut off the request: the received target (before its
// query) less the escaped path it ends with; empty when it does not end with it.
std::string StrippedPrefix(const platform::http::Request& in);

}  // namespace brinmor::agent::plugins
