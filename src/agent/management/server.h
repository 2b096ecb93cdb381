#pragma once

// The routes of the agent's management server and the gate in front of them. The agent makes
// the HTTP server itself (its listener, settings and default routes); this mounts, in order:
// the tunnel views at "/api/" and the extensions at "/extensions/", the set-up wizard and the
// device-flow sign-in with local accounts and an interactive identity, the state routes and the
// event stream when a controller is there, "/api/agent-status" open to all, and the first-run
// setup page at "/setup" (open to all) with local accounts.
//
// One access gate guards every route but the agent status and the health routes. With local
// admin accounts (the default) it is HTTP Basic against the users file, and every gated route
// answers 404 until the first account exists. With a console login through an OpenID Connect
// provider instead (its routes at "/auth"), it is that login's session; the two together are
// refused. Without either there is no gate, which is allowed on loopback only unless the
// configuration says otherwise. Off loopback, "/metrics" and "/status" are gated too.

#include <memory>
#include <string>

#include "agent/account/service.h"
#include "agent/management/credential_store.h"
#include "agent/management/events.h"
#include "agent/management/oidc_auth.h"
#include "agent/management/seeding.h"
#include "agent/tunnels/manager.h"
#include "agent/tunnels/search.h"
#include "agent/types/registry.h"
#include "auth/http/basic_config.h"
#include "auth/oidc/client.h"
#include "auth/oidc/config.h"
#include "auth/token.h"
#include "common/httpserver/resource.h"
#include "common/httpserver/server.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent::management {

// What the management section says about access.
struct AccessConfig {
  // The listen address as configured, and in its normalised form, for the messages.
  std::string ListenAddress;
  std::string NormalisedAddress;
  // Whether the parsed listen address is a loopback address.
  bool Loopback = true;
  // No local admin accounts: no users file, no Basic gate.
  bool LocalAuthDisabled = false;
  // The users file and the Basic-auth settings; an empty users file path is kDefaultUsersFile.
  brinmor::auth::http::basic::ServerConfig LocalAuth;
  // Serving with no gate on an address other hosts reach.
  bool AllowUnauthenticatedNonLoopback = false;
  // The console login's session secret, or the file that holds it (not both); neither: a
  // random secret of this process.
  common::util::MaskedString SessionSecret;
  std::string SessionSecretFile;
  // How to set the first account up, closing the refusal of an address without one.
  std::string SetupHint;
  // The environment the first admin account may be seeded from; null: the process's.
  GetenvFunc Getenv;
};

struct ManagementServerOptions {
  // The tunnels shown and controlled; required.
  std::shared_ptr<const tunnels::SearchService> SearchService;
  // The identity provider of the console login; the zero value: no console login.
  brinmor::auth::oidc::ClientConfig OIDCClientConfig;
  platform::log::Logger Logger;
  // Builds the console login's handler; null: DefaultOIDCService.
  std::shared_ptr<const management::OIDCService> OIDCService;
  // The subjects and e-mail addresses the console login admits; empty: nobody.
  std::vector<std::string> OIDCAllowList;
  // Starts, stops and creates tunnels; null: no state routes and no event stream.
  std::shared_ptr<tunnels::Controller> Controller;
  // The source of the event stream; null: no event stream.
  std::shared_ptr<management::EventSubscriber> EventSubscriber;
  // The agent's identity token source; null: "/api/identity" answers 404.
  brinmor::auth::TokenSourcePtr TokenSource;
  // The account summary's client; null: "/api/account" answers 404.
  std::shared_ptr<const account::Service> AccountService;
  // The registered server types, for masking and for the create route's checks.
  std::shared_ptr<const types::Registry> ServerTypes;
  // The agent's own identity: with local accounts and an interactive type, the set-up wizard and
  // the device-flow sign-in are mounted; the zero value: neither.
  brinmor::auth::oidc::ClientConfig IdentityConfig;
  // The sign-in's client options (its HTTP and poll wait; tests pass a loopback client).
  brinmor::auth::oidc::ClientOptions IdentityClient;
  // The lifetime of device-flow sign-ins; the default is never cancelled.
  brinmor::Context Ctx;
};

// What the assembly made that others read.
struct ManagementRoutes {
  // The local admin accounts; null when they are switched off.
  std::shared_ptr<LiveStore> Store;
  // The gate of the protected routes; empty: none.
  common::httpserver::Middleware Gate;
};

// The one rule behind refusing an unguarded console: neither a console login nor local admin
// accounts guard it, its address is not loopback, and the operator has not allowed that. The
// gate below refuses such a server at start, and the agent's configuration check reports the
// same configurations through this function.
bool RefusesUnguardedNonLoopback(bool guarded, bool loopback, bool allowed);

// The gate from the configuration, the console login's middleware (empty when there is none)
// and the store (null when local accounts are off): refuses the console login beside local
// accounts and an ungated non-loopback address unless allowed, warns once of an open or a
// cleartext gate; over a store it answers 404 while the store holds no user, Basic
// authentication afterwards; else it is the console login's middleware.
Result<common::httpserver::Middleware> BuildGatedAuthMiddleware(const AccessConfig& access,
                                                                common::httpserver::Middleware oidc,
                                                                std::shared_ptr<LiveStore> store,
                                                                const platform::log::Logger& logger);

// Sets the console login up when the options carry its configuration, opens the users file
// (unless switched off), seeds the first admin account when the environment asks for one and
// none exists, refuses a non-loopback address while no account exists, chooses the gate and
// mounts every route on server. Call before the server first serves or shuts down (its
// middleware chain is then fixed). Blocks on the users file and the console login's files.
Result<ManagementRoutes> MountManagementRoutes(common::httpserver::Server& server, const AccessConfig& access,
                                               ManagementServerOptions options);

}  // namespace brinmor::agent::management
