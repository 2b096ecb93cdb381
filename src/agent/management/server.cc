#include "agent/management/server.h"

#include <functional>
#include <utility>

#include "agent/management/agent_status.h"
#include "agent/management/api.h"
#include "agent/management/extension_route.h"
#include "agent/management/host_check.h"
#include "agent/management/identity_step.h"
#include "agent/management/root.h"
#include "agent/management/setup_page.h"
#include "agent/management/tunnel_state.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/net/addr_port.h"

namespace brinmor::agent::management {

namespace {

namespace phttp = platform::http;

// Until the first account exists the gated routes look absent, so nobody can use them before an
// administrator has chosen the password.
asio::awaitable<void> ServeSetupGate(std::shared_ptr<const LiveStore> store, phttp::HandlerPtr authenticated,
                                     phttp::ResponseWriter& w, phttp::Request& r) {
  if (!store->HasUsers()) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  co_await authenticated->ServeHTTP(w, r);
}

phttp::HandlerPtr SetupGate(std::shared_ptr<const LiveStore> store, phttp::HandlerPtr next) {
  phttp::HandlerPtr authenticated = store->Wrap(std::move(next));
  return phttp::MakeHandler(std::bind_front(&ServeSetupGate, std::move(store), std::move(authenticated)));
}

asio::awaitable<void> ServeObservability(phttp::HandlerPtr router, phttp::HandlerPtr gated, phttp::ResponseWriter& w,
                                         phttp::Request& r) {
  if (r.URL.Path == "/metrics" || r.URL.Path == "/status") {
    co_await gated->ServeHTTP(w, r);
    co_return;
  }
  co_await router->ServeHTTP(w, r);
}

// Off loopback the metrics and the status route tell too much to be open; health stays open.
common::httpserver::Middleware ObservabilityGate(common::httpserver::Middleware gate) {
  return [gate = std::move(gate)](phttp::HandlerPtr router) {
    phttp::HandlerPtr gated = gate(router);
    return phttp::MakeHandler(std::bind_front(&ServeObservability, std::move(router), std::move(gated)));
  };
}

phttp::HandlerPtr Gated(const common::httpserver::Middleware& gate, phttp::HandlerPtr handler) {
  return gate ? gate(std::move(handler)) : handler;
}

uint16_t ListenPort(std::string_view address) {
  Result<platform::net::AddrPort> parsed = platform::net::ParseAddrPort(address);
  return parsed ? parsed->Port : 0;
}

std::vector<common::httpserver::Middleware> GateList(const common::httpserver::Middleware& gate) {
  if (!gate) return {};
  return {gate};
}

// The wizard's one step and the sign-in it stands for, both behind the gate; only for an
// identity a person can sign in to.
void MountIdentityWizard(common::httpserver::Server& server, const common::httpserver::Middleware& gate,
                         const ManagementServerOptions& options) {
  if (!IsInteractiveOIDCType(options.IdentityConfig)) return;
  auto state = std::make_shared<IdentityState>(options.IdentityConfig.TokenFile);
  std::vector<std::shared_ptr<WizardStepHandler>> steps{std::make_shared<IdentityStepHandler>(state)};
  server.AddResource("/api/wizard", std::make_shared<WizardResource>(std::make_shared<WizardEngine>(std::move(steps))),
                     GateList(gate));
  DeviceFlowOptions flow;
  flow.Ctx = options.Ctx;
  flow.State = std::move(state);
  flow.Scopes = DeviceFlowScopes(options.IdentityConfig);
  flow.Recoverer = NewControllerRecoverer(options.Controller);
  flow.Logger = options.Logger;
  flow.ClientConfig = options.IdentityConfig;
  flow.Client = options.IdentityClient;
  server.AddResource("/api/identity/device-flow", NewDeviceFlowResource(std::move(flow)), GateList(gate));
}

}  // namespace

bool RefusesUnguardedNonLoopback(bool guarded, bool loopback, bool allowed) {
  return !guarded && !loopback && !allowed;
}

Result<common::httpserver::Middleware> BuildGatedAuthMiddleware(const AccessConfig& access,
                                                                common::httpserver::Middleware oidc,
                                                                std::shared_ptr<LiveStore> store,
                                                                const platform::log::Logger& logger) {
  if (oidc && store) {
    return Error(
        "management interface has both OIDC and local basic-auth middleware configured - combining them is not "
        "supported; configure exactly one");
  }
  if (RefusesUnguardedNonLoopback(oidc || store, access.Loopback, access.AllowUnauthenticatedNonLoopback)) {
    return Errorf(
        "management.listen-address %q is not loopback and no authentication is configured (no OIDC and local auth "
        "is unset or disabled) - refusing to serve the tunnel-control API unauthenticated on a non-loopback "
        "interface; bind to loopback, configure OIDC or `brinmor agent management set-password`, or set "
        "management.allow-unauthenticated-non-loopback if a trusted TLS terminator already sits in front of this "
        "listener",
        access.NormalisedAddress);
  }
  if (oidc) return oidc;
  if (!store) {
    logger.Warn().Msg(
        "management interface has no authentication configured - anyone who can reach management.listen-address has "
        "full access; run `brinmor agent management set-password` to protect it");
    return common::httpserver::Middleware();
  }
  if (!access.Loopback) {
    logger.Warn().Msg(
        "management.listen-address is not loopback and local basic-auth is active - credentials will transit in "
        "cleartext unless something is TLS-terminating in front of this listener");
  }
  return common::httpserver::Middleware(
      [store = std::shared_ptr<const LiveStore>(std::move(store))](phttp::HandlerPtr next) {
        return SetupGate(store, std::move(next));
      });
}

Result<ManagementRoutes> MountManagementRoutes(common::httpserver::Server& server, const AccessConfig& access,
                                               ManagementServerOptions options) {
  BRINMOR_CHECK(options.SearchService);
  ManagementRoutes routes;
  std::shared_ptr<Resource> root = NewRootResource("/ui");
  server.AddRootResource(root);
  const std::shared_ptr<const management::OIDCService> oidc_service =
      options.OIDCService ? options.OIDCService : std::make_shared<const DefaultOIDCService>();
  Result<common::httpserver::Middleware> login =
      MountOIDCAuth(server, ListenPort(access.NormalisedAddress), root->PathPrefix, *oidc_service, access,
                    options.OIDCClientConfig, options.OIDCAllowList, options.Logger);
  if (!login) return login.error();
  if (!access.LocalAuthDisabled) {
    const std::string path = access.LocalAuth.HTPasswdFile.empty() ? std::string(kDefaultUsersFile)
                                                                    : access.LocalAuth.HTPasswdFile;
    Result<std::shared_ptr<LiveStore>> store = NewLiveStore(path, access.LocalAuth);
    if (!store) return Errorf("local-auth: %w", store.error());
    routes.Store = std::move(*store);
    // Before the guard, so that a seeded agent may listen off loopback from its first start.
    SeedOptions seeding;
    seeding.Getenv = access.Getenv;
    BRINMOR_TRY(SeedAdminPasswordIfRequested(*routes.Store, seeding));
    if (!routes.Store->HasUsers() && !access.Loopback) {
      return Errorf(
          "management.listen-address %q is not loopback and no local admin account exists yet, so anyone who can "
          "reach it could choose the admin password; %s",
          access.ListenAddress, access.SetupHint);
    }
  }
  Result<common::httpserver::Middleware> gate = BuildGatedAuthMiddleware(access, *login, routes.Store, options.Logger);
  if (!gate) return gate.error();
  routes.Gate = *gate;
  root->AuthHandler = routes.Gate;
  // Before anything registers a shutdown hook, which fixes the middleware chain.
  if (access.Loopback) {
    const uint16_t configured = ListenPort(access.NormalisedAddress);
    server.Use({LoopbackHostCheck([&server, configured] {
      const uint16_t bound = ListenPort(server.Listen_addr().Address);
      return bound != 0 ? bound : configured;
    })});
  }
  if (!access.Loopback && routes.Gate) server.Use({ObservabilityGate(routes.Gate)});

  MetadataResourceOptions metadata;
  metadata.SearchService = options.SearchService;
  metadata.TokenSource = options.TokenSource;
  metadata.AccountService = options.AccountService;
  metadata.ServerTypes = options.ServerTypes;
  server.AddResource("/api/", NewMetadataResource(std::move(metadata)), GateList(routes.Gate));
  server.AddResource("/extensions/", NewExtensionResource(options.SearchService), GateList(routes.Gate));
  if (routes.Store) MountIdentityWizard(server, routes.Gate, options);

  if (options.Controller) {
    TunnelStateResourceOptions control;
    control.Controller = options.Controller;
    control.Search = options.SearchService;
    control.ServerTypes = options.ServerTypes;
    std::shared_ptr<TunnelStateResource> state = NewTunnelStateResource(std::move(control));
    server.AddHandler("GET /api/tunnel/{tunnelID}/state", Gated(routes.Gate, state->GetTunnelState()));
    server.AddHandler("POST /api/tunnel/{tunnelID}/state", Gated(routes.Gate, state->PostTunnelState()));
    server.AddHandler("POST /api/tunnels", Gated(routes.Gate, state->CreateTunnel()));
    if (options.EventSubscriber) {
      EventsResourceOptions stream;
      stream.Subscriber = options.EventSubscriber;
      std::shared_ptr<EventsResource> events = NewEventsResource(std::move(stream));
      server.RegisterOnShutdown([events] { events->Close(); });
      server.AddHandler("GET /api/events", Gated(routes.Gate, events));
    }
  }
  server.AddResource("/api/agent-status", NewAgentStatusResource(routes.Store));
  if (routes.Store) {
    Result<std::shared_ptr<SetupResource>> setup = NewSetupResource(routes.Store);
    if (!setup) return Errorf("failed to create setup resource: %w", setup.error());
    server.AddResource("/setup", std::move(*setup));
    root->SetupIncomplete = [store = std::shared_ptr<const LiveStore>(routes.Store)] { return !store->HasUsers(); };
  }
  // The root resource applies its gate itself.
  server.AddResource(root->PathPrefix, root);
  return routes;
}

}  // namespace brinmor::agent::management
