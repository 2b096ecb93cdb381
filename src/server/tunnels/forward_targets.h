#pragma once

// Where a forward tunnel's streams go: the target settings of a forward service, the search
// for targets (the searchers answer it) and the finder that retries a search until a target
// shows up, or returns the one static target the settings name.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tlsconfig/client_config.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "server/tunnels/tunnel_info.h"
#include "tunnel/model/kinds.h"

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

// A forward service's target settings, from its config section.
struct ForwardTargetConfig {
  // The endpoint name a target tunnel must publish; empty: any.
  std::string InternalTargetEndpoint;
  // A fixed "host:port"; when set, nothing is searched.
  std::string StaticTargetAddress;
  // Tags every target tunnel must carry.
  std::vector<std::string> Tags;
  // The service type a target tunnel must have; empty: any.
  tunnel::model::ServiceKind TargetServiceType;
  // How the target connection is secured; every stream is refused while all of it is empty.
  common::tlsconfig::ClientConfig TLS;

  static const platform::record::Record<ForwardTargetConfig>& Fields();
};

// What a forward-target search asks for. Empty values ask for nothing.
struct ForwardTargetSearchOpts {
  std::string Endpoint;   // a domain the target tunnel must have
  std::string Principal;  // the target tunnel's owner
  std::vector<std::string> Tags;  // all of them
  tunnel::model::ServiceKind ServiceType;  // of the service the target tunnel belongs to
};

// One target a search found.
struct ForwardTargetSearchResult {
  std::string Endpoint;  // the TLS server name to use
  std::string ServiceAddress;  // "host:port" of the traffic listener that reaches the target; empty: unknown
  std::vector<std::string> RemoteInternetAddresses;  // the public addresses the target's agent announced
  bool RequiresProxyProtocol = false;  // that listener expects a PROXY header first
  std::map<std::string, std::string> TLVValues;  // PROXY extension values by field name
};

// Answers forward-target searches. Safe for searches from several streams at once.
class ForwardTargetSearcher {
 public:
  virtual ~ForwardTargetSearcher() = default;
  virtual asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(Context ctx, ForwardTargetSearchOpts opts) = 0;
  virtual asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(Context ctx,
                                                                                      ForwardTargetSearchOpts opts) = 0;
};

using ForwardTargetSearcherPtr = std::shared_ptr<ForwardTargetSearcher>;

// One target for a stream, or why there is none.
using ForwardTargetFunc = std::function<asio::awaitable<Result<ForwardTunnelTarget>>(Context ctx)>;
// Every target of the settings, for an upgrade.
using ForwardTargetsFunc = std::function<asio::awaitable<Result<ForwardTunnelTargetGroup>>(Context ctx)>;

// Searches until targets show up: at once, then every Interval, for MaxChecks intervals in all.
class ForwardTunnelFinder {
 public:
  ForwardTunnelFinder(ForwardTargetSearcherPtr searcher, int max_checks, Duration interval)
      : searcher_(std::move(searcher)), MaxChecks(max_checks), Interval(interval) {}

  // The static target; or the first non-empty search, "failed to find dynamic targets: %w",
  // "no forward targets found for %s in %v" at the deadline, or ctx's error.
  static asio::awaitable<Result<ForwardTunnelTargetGroup>> FindTargets(std::shared_ptr<const ForwardTunnelFinder> self,
                                                                     Context ctx,
                                                                     std::shared_ptr<const ForwardTargetConfig> config);
  // One of FindTargets, picked uniformly at random.
  static asio::awaitable<Result<ForwardTunnelTarget>> FindTarget(std::shared_ptr<const ForwardTunnelFinder> self,
                                                                 Context ctx,
                                                                 std::shared_ptr<const ForwardTargetConfig> config);
  // One search, its results as targets; the searcher's error unchanged.
  static asio::awaitable<Result<ForwardTunnelTargetGroup>> FindDynamicTargets(
      std::shared_ptr<const ForwardTunnelFinder> self, Context ctx, std::shared_ptr<const ForwardTargetConfig> config);
  static ForwardTunnelTargetGroup FindStaticTargets(std::string_view address);

  static ForwardTargetFunc FindTargetFunc(std::shared_ptr<const ForwardTunnelFinder> self,
                                          std::shared_ptr<const ForwardTargetConfig> config);
  static ForwardTargetsFunc FindTargetsFunc(std::shared_ptr<const ForwardTunnelFinder> self,
                                            std::shared_ptr<const ForwardTargetConfig> config);

 private:
  ForwardTargetSearcherPtr searcher_;

 public:
  const int MaxChecks;      // searches before a search that finds nothing gives up
  const Duration Interval;  // between searches; MaxChecks times it bounds the whole wait
};

// The server's finder: 5 checks, 2 s apart.
inline constexpr int kForwardTargetChecks = 5;
inline constexpr Duration kForwardTargetInterval = 2 * Second;
std::shared_ptr<const ForwardTunnelFinder> NewForwardTunnelFinder(ForwardTargetSearcherPtr searcher);

}  // namespace brinmor::server::tunnels
