#pragma once

// The agent's client of one Docker daemon: the running containers that carry the enable label,
// and the start and stop events of such containers. It speaks HTTP/1.1 to the Engine API over
// the daemon's Unix socket (or, when the operator allowed it, over plain TCP), settling the API
// version with the daemon before its first request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/discovery/docker_label_mapper.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::agent::discovery::docker {

namespace asio = boost::asio;

enum class ContainerAction { kStart, kStop };

struct ContainerEvent {
  ContainerAction Action = ContainerAction::kStart;  // started, or stopped (die, kill and stop)
  ContainerInfo Container;  // on a stop only the ID is filled
};

// The queues of one watch. Events: unbuffered. Errors: capacity 1, offered without waiting.
// When the watch ends the error queue is closed first, then the event queue.
struct ContainerWatch {
  common::pubsub::Chan<ContainerEvent> Events;  // containers started and stopped
  common::pubsub::Chan<Error> Errors;  // failures of the daemon's stream; closed first
  // Set once the daemon has begun to stream (events from then on are delivered), or once the
  // watch has ended: a list taken after it misses nothing that the events would not report.
  std::shared_ptr<Event> Following;
};

class ContainerSource {
 public:
  virtual ~ContainerSource() = default;
  // The running labelled containers, in the daemon's order.
  virtual asio::awaitable<Result<std::vector<ContainerInfo>>> ListRunning(Context ctx) = 0;
  // Follows the daemon's container events until ctx ends or the daemon's stream ends.
  virtual ContainerWatch Watch(Context ctx) = 0;
};

// The lowest Engine API version spoken, and the highest asked for.
inline constexpr std::string_view kMinAPIVersion = "1.40";
inline constexpr std::string_view kMaxAPIVersion = "1.56";

// Bounds of what the daemon sends.
inline constexpr Duration kRequestTimeout = 30 * Second;  // one list, inspect or version request
inline constexpr size_t kMaxListBytes = 64 << 20;          // a container list
inline constexpr size_t kMaxInspectBytes = 8 << 20;        // one inspected container or version
inline constexpr size_t kMaxEventBytes = 1 << 20;          // one line of the events stream

struct ClientOptions {
  // The daemon: "unix:///path", or "tcp://host:port" / "http://host:port" (no TLS); empty:
  // kDefaultSocket.
  std::string Socket{};
  // The full enable label (prefix ".enable"): every request is filtered by it.
  std::string EnableLabel{};
  // Where the follower tasks of Watch run; required.
  asio::any_io_executor Executor{};
};

class Client final : public ContainerSource {
 public:
  // "failed to create docker client: %w" when the address cannot be used.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client() override;

  // "docker container list: %w" when the request fails.
  asio::awaitable<Result<std::vector<ContainerInfo>>> ListRunning(Context ctx) override;
  ContainerWatch Watch(Context ctx) override;

  // The API version settled with the daemon ("1.43"), settling it first when not yet done.
  asio::awaitable<Result<std::string>> APIVersion(Context ctx);

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state, asio::any_io_executor executor);
  std::shared_ptr<State> state_;
  TaskGroup tasks_;
};

// The bindings of an inspected container's port map ({"80/tcp": [{"HostPort": "8080"}]}), in
// the map's order; a binding whose host port is no number is left out. Exposed for tests.
std::vector<PortBinding> ParseInspectPorts(const std::string& port_map_json);

}  // namespace brinmor::agent::discovery::docker
