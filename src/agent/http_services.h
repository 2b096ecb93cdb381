#pragma once

// The agent's services that are HTTP servers on local listeners: the management console, the
// operations listener (health and metrics only, sharing the console's health and metrics
// registries) and the acme-dns update API. Each binds at Start, so an address in use fails the
// start; serves on a task of its own; and, when serving ends with anything but a shutdown,
// records that one failure, reports unhealthy from then on and hands the failure to the service
// manager, which ends the agent's run.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/management/server.h"
#include "common/httpserver/health.h"
#include "common/httpserver/server.h"
#include "common/service/failure_signal.h"
#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"
#include "servers/dns/acme_dns.h"
#include "servers/dns/challenge_store.h"

namespace brinmor::agent {

namespace asio = boost::asio;

// Where the acme-dns update API listens when acme-dns.listen-address is empty.
inline constexpr std::string_view kDefaultACMEDNSListenAddress = "127.0.0.1:8556";
// The readiness source through which the console reports the agent's services.
inline constexpr std::string_view kAgentHealthSource = "agent";

// One of the three: kind is its name among the agent's services ("management", "operations" or
// "acme-dns"), which also names it in its messages.
class HTTPService : public common::service::Service, public common::service::Failer {
 public:
  HTTPService(std::string_view kind, std::shared_ptr<common::httpserver::Server> server, std::string address,
              platform::log::Logger logger);
  ~HTTPService() override;

  // Binds the address ("failed to bind <kind> listener on %s: %w"), starts serving and logs
  // "<kind> service available".
  asio::awaitable<Status> Start(Context ctx) override;
  // Graceful shutdown of the server within ctx; its error unchanged.
  asio::awaitable<Status> Stop(Context ctx) override;
  // The recorded failure, or none: healthy until serving stopped unexpectedly.
  asio::awaitable<Status> Health(Context ctx) override;
  std::shared_ptr<common::service::FailureSignal> Failed() override { return failure_; }

  const std::shared_ptr<common::httpserver::Server>& Server() const { return server_; }
  // The address given; Start binds it.
  const std::string& Address() const { return address_; }
  // The bound address once started ("127.0.0.1:4444"); the given one before.
  std::string BoundAddress() const;

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<common::httpserver::Server> server,
                                     platform::net::ListenerPtr listener, Context ctx, std::string kind,
                                     platform::log::Logger logger, std::shared_ptr<common::service::FailureSignal> failure,
                                     std::shared_ptr<bool> stopping);
  void LogAvailable(const std::string& bound) const;

  std::shared_ptr<common::httpserver::Server> server_;
  std::string address_;
  std::string bound_;
  platform::log::Logger logger_;
  std::shared_ptr<common::service::FailureSignal> failure_ = std::make_shared<common::service::FailureSignal>();
  // Set by Stop before the shutdown: the end of serving that follows is no failure.
  std::shared_ptr<bool> stopping_ = std::make_shared<bool>(false);
  std::unique_ptr<TaskGroup> tasks_;  // made by Start on its executor; last, so it goes first
};

// The readiness source "agent": ready with the value true while the check passes, else the
// check's error.
class HealthResource final : public common::httpserver::ReadinessResource {
 public:
  using Check = std::function<asio::awaitable<Status>(Context ctx)>;
  explicit HealthResource(Check check) : check_(std::move(check)) {}
  asio::awaitable<Result<nlohmann::ordered_json>> Ready(Context ctx) override;

 private:
  Check check_;
};

// The local management console. Its routes (API, pages, sign-in) are mounted by the management
// interface on Server(); the service carries the listener, the health source and the lifecycle.
class ManagementService final : public HTTPService {
 public:
  ManagementService(std::shared_ptr<common::httpserver::Server> server, ManagementConfig config,
                    platform::log::Logger logger);

  // Registers the readiness source "agent" over check on the console's health registry, which
  // the operations listener shares.
  Status AddHealthCheck(HealthResource::Check check);
  const ManagementConfig& Config() const { return config_; }
  // The local admin accounts; null when switched off or when no routes were mounted.
  const std::shared_ptr<management::LiveStore>& Store() const { return store_; }
  void SetStore(std::shared_ptr<management::LiveStore> store) { store_ = std::move(store); }

 private:
  ManagementConfig config_;
  std::shared_ptr<management::LiveStore> store_;
};

// Health and metrics on operations-listen-address.
class OperationsService final : public HTTPService {
 public:
  using HTTPService::HTTPService;
};

// The acme-dns update API: "/update" and nothing else.
class ACMEDNSService final : public HTTPService {
 public:
  ACMEDNSService(std::shared_ptr<common::httpserver::Server> server, ACMEDNSConfig config, platform::log::Logger logger);
  // The section with the listen address actually used.
  const ACMEDNSConfig& Config() const { return config_; }

 private:
  ACMEDNSConfig config_;
};

// The console's HTTP server, or none when listen-address is empty: plain HTTP on the address in
// its normalised form, with "/metrics", "GET /status" and the two health routes, no profiling
// and no PROXY protocol, its log under component "mgmt-server". A listen address that is not an
// IP address and a port fails (logged "failed to parse listen address").
Result<std::shared_ptr<common::httpserver::Server>> NewManagementServer(const ManagementConfig& config,
                                                                        platform::log::Logger logger);

// The management service over the console's server, or none without a listen address; "failed
// to create management server: %w".
// With routes, also the console's routes and their access gate (agent/management/server.h);
// without, only the default routes.
Result<std::shared_ptr<ManagementService>> CreateManagementService(
    const ManagementConfig& config, platform::log::Logger logger,
    std::optional<management::ManagementServerOptions> routes = std::nullopt);
// The operations service over the console's server, or none without a console or without an
// operations-listen-address: health routes always, "/metrics" with the console's request metrics
// and the process's own, nothing else; its log under component "operations-server".
std::shared_ptr<OperationsService> CreateOperationsService(const std::shared_ptr<common::service::Service>& management,
                                                          platform::log::Logger logger);
// The acme-dns update resource over the agent's challenge store, or none when acme-dns.accounts
// is empty and no maddy exec entry enables acme-dns; its accounts are the configured ones in
// order. "failed to create acme-dns resource: %w" around the resource's own refusal.
Result<std::shared_ptr<servers::dns::ACMEDNSResource>> BuildACMEDNSResource(
    const Config& config, std::shared_ptr<servers::dns::ChallengeStore> store);
// The acme-dns service routing "/update" to update, or none without one; no other route (no
// metrics, status, debug or health), its log under component "acme-dns-server".
std::shared_ptr<ACMEDNSService> CreateACMEDNSService(platform::http::HandlerPtr update, ACMEDNSConfig config,
                                                     platform::log::Logger logger);

}  // namespace brinmor::agent
