#pragma once

// One run of one tunnel: prepare, create, register, run and clean up through the caller's
// callbacks, with every state change reported and the tunnel closed when the context ends. The
// caller keeps the tunnel's StateMachine and moves it from OnStateChange.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "tunnel/model/provider.h"
#include "tunnel/model/state.h"

namespace brinmor::tunnel::model {

namespace asio = boost::asio;

using ResourcePtr = std::shared_ptr<Resource>;

struct Lifecycle {
  // Told every state the run passes through.
  std::function<void(tunnel::model::State)> OnStateChange;
  // Preparation before the tunnel is created; its failure ends the run before any state.
  std::function<brinmor::Status()> PreCreate;
  // Required: dials, upgrades, opens the session.
  std::function<asio::awaitable<Result<ResourcePtr>>(Context)> CreateTunnel;
  // Whether a creation failure is logged; unset: logged unless it is a closed connection.
  std::function<bool(const Error&)> OnCreateError;
  // The prefix of a creation failure's error.
  std::string ErrorMessage;
  // Registers the created tunnel in the caller's tables.
  std::function<brinmor::Status(const std::string& id, const ResourcePtr&)> UpdateMaps;
  // Required: serves the tunnel until it ends.
  std::function<asio::awaitable<brinmor::Status>(Context, std::string id, ResourcePtr)> RunTunnel;
  // Undoes UpdateMaps and any other per-run work.
  std::function<brinmor::Status(const std::string& id, const ResourcePtr&)> Cleanup;
};

// Runs the lifecycle once. The result: PreCreate's error unchanged; "<ErrorMessage>: <error>"
// after a creation failure; "failed to update service maps: <error>"; otherwise RunTunnel's
// error unchanged (expected close errors included), else Cleanup's, else none. Every wrapping
// keeps the cause, so the retry policy's tests see the tunnel client's typed errors.
asio::awaitable<brinmor::Status> Execute(Context ctx, std::shared_ptr<const MetadataProvider> provider,
                                         platform::log::Logger logger, Lifecycle lifecycle);

// True for the errors of an orderly end: an operation on a closed network connection, a
// cancelled context, a multiplexer session that was shut down. A passed deadline is not one.
bool IsExpectedCloseError(const Error& err);

}  // namespace brinmor::tunnel::model
