#pragma once

// Test helpers for the example server types: a tunnel's server built through a registry, as
// the agent builds it, and served on 127.0.0.1 in a task of the test's group.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "common/httpserver/resource.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::servers::testing {

namespace asio = boost::asio;

// The identifier the tunnel's metadata carries.
inline constexpr const char* kTunnelID = "tun-example-1";

struct Served {
  std::string url;  // http://127.0.0.1:port
  // The agent's record of the tunnel: the server's copy shares its metadata.
  std::shared_ptr<agent::types::ReverseConfig> tunnel;
  std::shared_ptr<platform::log::testing::CaptureWriter> logs;  // the tunnel logger's records
  std::shared_ptr<Status> served = std::make_shared<Status>();  // what Serve returned
  std::shared_ptr<common::httpserver::Resource> extension;  // the management extension, when the type gives one
};

// Builds the server of a tunnel of `type` with the `config` block (and the identifier kTunnelID) and serves it until the
// group's context ends. The build's error is returned as it is.
Result<Served> Serve(TaskGroup& tasks, agent::types::ServerTypePtr type,
                     agent::types::ServerTypeSettings block);

}  // namespace brinmor::servers::testing
