#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/httpserver/server.h"

namespace brinmor::common::httpserver {

// The settings of an operational server; each has the meaning of the Config field of its name.
struct OperationalConfig {
  std::string ListenAddress = {};
  bool EnablePrometheusMetrics = false;
  bool EnableStatus = false;
  bool EnableDebug = false;
  std::shared_ptr<const platform::tls::ServerContext> TLSConfig = {};
  bool EnableProxyProtocol = false;
  std::string ProxyProtocolPolicy = {};
};

// A second server on its own address that shares main's health registry (so its health routes,
// always on, and its status route report main's sources) and whose "/metrics" exports main's
// request metrics and the process-wide ones, each metric once. A logger in the options also
// becomes the logger of the shared registry; their health registry and gatherers are replaced.
std::shared_ptr<Server> NewOperationalServer(Server& main, OperationalConfig config, Options options = {});

}  // namespace brinmor::common::httpserver
