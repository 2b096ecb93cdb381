#pragma once

// The configuration file of the `server` role: its listeners, its own identity client, its tunnel
// services, event publishing and the agent registry, and the validation that reports every
// problem of a file at once.

#include <optional>
#include <string>

#include "auth/oidc/config.h"
#include "common/cli/config.h"
#include "common/tlsconfig/client_config.h"
#include "common/tlsconfig/server_config.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "server/http/tunnel_endpoint_service_config.h"

namespace brinmor::server {

using server::http::tunnel_endpoint::BaseServiceConfig;
using server::http::tunnel_endpoint::RateLimiterConfig;
using server::http::tunnel_endpoint::ServiceConfig;

// The listener where agents arrive.
struct ControlConfig {
  std::string ListenAddress;  // host and port; required
  bool EnableProxyProtocol = false;  // every connection begins with a PROXY header
  common::tlsconfig::ServerConfig TLSServer;  // all empty: plain HTTP
  Duration DrainDelay;               // serving goes on this long after readiness fails; 0: stop at once
  // Acknowledges that a service admits unauthenticated agents on a listener other hosts reach.
  bool AllowUnauthenticatedNonLoopback = false;
  std::string RegistrationURL;  // account-registration link of the landing page

  static const platform::record::Record<ControlConfig>& Fields();
};

// The listener of health, status, metrics, debugging, metadata and search.
struct ManagementConfig {
  std::string ListenAddress;                  // host and port; required
  bool EnablePrometheusMetrics = false;       // serve /metrics
  bool EnableDebug = false;                   // serve /debug (runtime profiling)
  common::tlsconfig::ServerConfig TLSServer;  // all empty: plain HTTP
  bool EnableProxyProtocol = false;           // every connection begins with a PROXY header
  bool EnableSearch = false;                  // serve /search
  // Acknowledges that the listener is reachable from other hosts without authentication.
  bool AllowUnauthenticatedNonLoopback = false;

  static const platform::record::Record<ManagementConfig>& Fields();
};

// The event broker that tunnel events are published to. Empty texts take their defaults when the
// publisher is made.
struct EventBrokerConfig {
  std::string URL;             // the broker's base URL; required
  std::string Source;          // "brinmor"
  std::string LifecycleTopic;  // "brinmor.tunnel.lifecycle"
  std::string UpdatesTopic;    // "brinmor.tunnel.updates"

  static const platform::record::Record<EventBrokerConfig>& Fields();
};

struct EventConfig {
  // Deprecated: nothing is posted to it; it stands in for agent-registry.url when that is empty.
  std::string DefaultEventSinkURL;
  common::tlsconfig::ClientConfig TLSClient;
  std::optional<EventBrokerConfig> EventBroker;  // absent: no events are published

  static const platform::record::Record<EventConfig>& Fields();
};

struct AgentRegistryConfig {
  // Base URL of the registry searched for forward targets of other servers; empty: this server only.
  std::string URL;

  static const platform::record::Record<AgentRegistryConfig>& Fields();
};

// The tunnel services and the settings they share.
struct BrinmorConfig {
  BaseServiceConfig Defaults;           // what every service takes unless it sets its own
  std::vector<ServiceConfig> Services;  // keyed by name, else by service type

  static const platform::record::Record<BrinmorConfig>& Fields();
};

// The whole server file.
struct Config : common::cli::CommonConfig {
  ControlConfig Control;              // the listener where agents arrive
  auth::oidc::ClientConfig Identity;  // the server's own client for outgoing calls
  ManagementConfig Management;        // health, metrics, metadata and search
  BrinmorConfig Brinmor;              // the tunnel services, key brinmor
  EventConfig Events;                 // event publishing
  AgentRegistryConfig AgentRegistry;  // where other servers' forward targets are found

  // Every finding of the file, in the order the rules run, as a configcheck error; no error when
  // there are none. Changes nothing.
  Status Validate() const;
  // agent-registry.url, or events.default-event-sink when that is empty.
  std::string AgentRegistryURL() const;

  static const platform::record::Record<Config>& Fields();
};

}  // namespace brinmor::server
