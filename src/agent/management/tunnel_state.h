#pragma once

// The tunnel state control routes of the management console, registered with their full paths
// on the management server's own router:
//   GET  /api/tunnel/{tunnelID}/state   the tunnel's public state
//   POST /api/tunnel/{tunnelID}/state   {"state": "running" | "stopped"}
//   POST /api/tunnels                   create and start a tunnel
// Every answer is a JSON answer. A created tunnel's direction is the body's `type` ("forward" or
// "reverse"); a reverse tunnel's server type is its own member `server_type`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/tunnels/manager.h"
#include "agent/tunnels/search.h"
#include "agent/types/registry.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "tunnel/model/metadata.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

// The largest request body read by the state and create routes; a longer one answers 413.
inline constexpr size_t kMaxControlBodyBytes = 1 << 20;

// The public state of a tunnel, with what the manager knows of it.
struct TunnelStateResult {
  std::string State;                       // "state"
  tunnel::model::TunnelMetadata Metadata;  // "metadata"
  std::string Reason;                      // "reason", left out when empty
  // "next_retry_at": RFC 3339 with up to nine fractional digits; left out when none is due.
  std::string NextRetryAt;

  nlohmann::ordered_json ToJSON() const;
};

// One row of an error table: a controller sentinel, the status and the message shown.
struct ErrorMapping {
  const Sentinel* Cause;  // matched with Is
  int Code;               // the HTTP status
  const char* Message;    // the public message
};

// The tables of starting and of stopping.
const std::vector<ErrorMapping>& StartErrorTable();
const std::vector<ErrorMapping>& StopErrorTable();

// True when Content-Type parses as a media type whose lower-cased type without parameters is
// exactly "application/json".
bool RequireJSONContentType(const platform::http::Request& r);

// The public tunnel state: from whether its lifecycle runs and its machine state (none:
// unknown).
std::string PublicTunnelState(bool running, std::optional<tunnel::model::State> state);

// The collaborators of the resource.
struct TunnelStateResourceOptions {
  // Starts, stops and creates tunnels; required.
  std::shared_ptr<tunnels::Controller> Controller;
  // Finds a tunnel by identifier; required.
  std::shared_ptr<const tunnels::SearchService> Search;
  // The registered server types. When set, a created reverse tunnel's type must be registered
  // and its settings must pass the type's checks (400 with the findings); null: not checked.
  std::shared_ptr<const types::Registry> ServerTypes = nullptr;
};

class TunnelStateResource {
 public:
  // BRINMOR_CHECKs both collaborators.
  explicit TunnelStateResource(TunnelStateResourceOptions options);

  // The handlers of "GET /api/tunnel/{tunnelID}/state", "POST /api/tunnel/{tunnelID}/state" and
  // "POST /api/tunnels".
  platform::http::HandlerPtr GetTunnelState() const;
  platform::http::HandlerPtr PostTunnelState() const;
  platform::http::HandlerPtr CreateTunnel() const;

  // The tunnel's state, or none when the search does not find exactly that tunnel.
  asio::awaitable<std::optional<TunnelStateResult>> BuildStateResult(std::string tunnel_id) const;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
};

std::shared_ptr<TunnelStateResource> NewTunnelStateResource(TunnelStateResourceOptions options);

}  // namespace brinmor::agent::management
