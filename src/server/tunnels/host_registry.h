#pragma once

// The server's tunnel hosts, one per configured tunnel service, and each host's live tunnels.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "server/tunnels/tunnel.h"

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

class TunnelHost;
using TunnelHostPtr = std::shared_ptr<TunnelHost>;

// Every tunnel host of the server, in the order of the configured services. Filled while the
// server is assembled; read by the service manager's assembly and the drain.
class TunnelHostRegistry {
 public:
  void Add(TunnelHostPtr host);
  // A copy of the list.
  std::vector<TunnelHostPtr> GetAll() const;
  // Returns once every host's tunnels have ended (and reverse tunnels' routes are gone), or
  // when ctx ends first; the caller looks at ctx to tell which.
  asio::awaitable<void> WaitAll(Context ctx) const;
  void StopAll();
  int Count() const;
  // Each failed host's error as "host[i]: ...", joined; none when every host is fine.
  Error Health() const;

 private:
  mutable std::mutex mu_;
  std::vector<TunnelHostPtr> hosts_;
};

// The live tunnels of one host by identifier, each with the time its lifecycle reported it
// connected. No method calls a tunnel while the lock is held, except add (for its identifier).
class HostTunnelRegistry {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  struct Entry {
    TunnelPtr Tunnel;        // never null
    WallTime ConnectedAt{};  // the zero time until connected
  };

  // Stores the tunnel with no connection time; one with the same identifier is replaced.
  void Add(TunnelPtr tunnel);
  void Remove(const TunnelUUID& id);
  std::vector<TunnelPtr> All() const;
  // Every entry, copied.
  std::vector<Entry> Entries() const;
  // Only for a tunnel still registered: a removed one is not brought back.
  void SetConnectedAt(const TunnelUUID& id, WallTime at);
  std::optional<WallTime> ConnectedAt(const TunnelUUID& id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<TunnelUUID, Entry> entries_;
};

}  // namespace brinmor::server::tunnels
