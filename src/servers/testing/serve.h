#pragma once

// Test helpers for the server types: a server (built by the test, or through a registry as the
// agent builds a tunnel's) served on 127.0.0.1, or on a listener the test made, in a task of
// the test's group.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/conn.h"

namespace brinmor::servers::testing {

namespace asio = boost::asio;

// The identifier the tunnel's metadata carries.
inline constexpr const char* kTunnelID = "tun-example-1";

// What Serve returned, once it has.
struct Serving {
  Status Result = Error("still serving");  // Serve's status once Done is set
  Event Done;                              // set when Serve has returned
  // Waits up to `budget` for Serve to return; true once it has.
  asio::awaitable<bool> Wait(Duration budget) const;
};

struct ServeOptions {
  // Serve runs under a context below this one (the group's when unset); its end, or
  // Served::stop, ends Serve.
  std::optional<Context> Parent = std::nullopt;
  // Wraps the listener before it is served, as a tunnel's listener stack does.
  std::function<platform::net::ListenerPtr(platform::net::ListenerPtr)> Wrap = nullptr;
  // Where the serve context's logger writes; a writer of its own when unset. Give the server
  // the test builds the same writer to see all of its records in one place.
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs = nullptr;
};

struct Served {
  std::string Addr;  // the listener's address: 127.0.0.1:port on loopback
  std::string Url;   // http://addr
  platform::net::ListenerPtr Listener;  // as given or listened, before any Wrap: closing it ends Serve
  std::shared_ptr<testing::Serving> Serving = std::make_shared<testing::Serving>();  // filled when Serve returns
  CancelFunc Stop;  // ends Serve's context
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs;  // the serve context's records
  // Through a registry only: the agent's record of the tunnel (the server's copy shares its
  // metadata), and the management extension, when the type gives one.
  std::shared_ptr<agent::types::ReverseConfig> Tunnel;
  std::shared_ptr<common::httpserver::Resource> Extension;
};

// Serves `server` on `listener` in a task of `tasks`.
Served ServeOn(TaskGroup& tasks, agent::types::ServerPtr server, platform::net::ListenerPtr listener,
               ServeOptions options = {});

// Serves `server` on a new listener on 127.0.0.1:0 in a task of `tasks`.
Result<Served> ServeLoopback(TaskGroup& tasks, agent::types::ServerPtr server, ServeOptions options = {});

// Builds the server of a tunnel of `type` with the `config` block (and the identifier kTunnelID),
// with the serve context's logger, and serves it on loopback until the group's context ends.
// The build's error is returned as it is.
asio::awaitable<Result<Served>> Serve(TaskGroup* tasks, agent::types::ServerTypePtr type,
                                      agent::types::ServerTypeSettings block);

}  // namespace brinmor::servers::testing
