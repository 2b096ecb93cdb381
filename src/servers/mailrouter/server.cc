/*
 * Builds the server of a tunnel whose SMTP intake feeds mail handlers chosen by route. The server
 * type checks and decodes the config block, then hands a copy of the tunnel's config and the
 * decoded record to NewTunnelServer. That function settles the domain, updates the metadata,
 * builds each route's handler through the registry and registers it with the intake. Resources
 * that come with the handlers are collected on the way and end up in the extension beside the
 * intake.
 */
#include "servers/mailrouter/server.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "agent/types/extension_resource.h"
#include "agent/types/spec.h"
#include "mail/intake/server.h"
#include "platform/base/format.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"
#include "platform/record/json.h"
#include "platform/record/record.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::mailrouter {

namespace types = agent::types;

namespace {

// Fits the intake to the agent's Server interface and shares its ownership, so the intake lives at
// least as long as this object.
class IntakeServer final : public types::Server {
 public:
  explicit IntakeServer(std::shared_ptr<mail::intake::Server> intake) : intake_(std::move(intake)) {}
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override {
    co_return co_await intake_->Serve(std::move(ctx), std::move(listener));
  }

 private:
  std::shared_ptr<mail::intake::Server> intake_;
};

// Name is used as a path segment, so it has to be distinct within one tunnel; RouteName sees to
// that with the set of names already used.
struct MountedResource {
  std::string Name;
  std::string HandlerType;
  std::shared_ptr<common::httpserver::Resource> Res;
};

// Several routes' resources, each below "/" and its name.
class AggregateResource final : public common::httpserver::Resource {
 public:
  explicit AggregateResource(std::vector<MountedResource> mounted) : mounted_(std::move(mounted)) {}
  platform::http::HandlerPtr Handler() override {
    auto mux = std::make_shared<platform::http::ServeMux>();
    for (const auto& m : mounted_) {
      Status mounted = types::MountPrefixed(*mux, "/" + m.Name, m.Res);
      // Handler has no way to return an error, so a refused mount is checked as a broken
      // invariant. It relies on the distinct names given out when the routes were built.
      BRINMOR_CHECK(mounted);
    }
    return mux;
  }

 private:
  std::vector<MountedResource> mounted_;
};

class MailRouterType final : public types::ServerType {
 public:
  MailRouterType(std::string name, std::shared_ptr<const Registry> registry)
      : ServerType(std::move(name)), registry_(std::move(registry)) {
    // Read from the member because the parameter has been moved from. The validator may keep this
    // raw pointer: registry_ is declared before spec_, so it is destroyed after it.
    const Registry* r = registry_.get();
    spec_ = types::NewSpec<Config>({types::WithDefaults<Config>(&NewConfig),
                                    types::WithValidate<Config>([r](const Config& c, const common::config::Collector& col) {
                                      CheckRoutes(*r, c, col);
                                    })});
  }

  void CheckConfig(const types::ReverseConfig& config, const common::config::Collector& collector) const override {
    // Findings are placed below "config", so a wrong type in the second route is reported at
    // config.routes[1].type.
    spec_.Check(types::BlockOrEmpty(config.TunnelConfig), collector.Field("config"));
  }
  std::any ConfigPrototype() const override { return spec_.Prototype(); }
  const platform::record::TypeInfo* ConfigRecordType() const override { return &platform::record::TypeOf<Config>(); }

  Result<types::ServerPtr> NewServer(Context, const types::ReverseConfig&) const override {
    // Building a handler has to be awaited, which a synchronous call cannot do, so this entry
    // point only reports an error.
    return Errorf("tunnel type %q builds its servers only asynchronously", Name());
  }
  asio::awaitable<Result<types::ServerPtr>> NewServerAsync(Context ctx,
                                                           std::shared_ptr<const types::ReverseConfig> config) const override {
    // The shared config is const, while EnsureBlock and the later metadata update need a mutable
    // one, so the build goes on with a copy.
    types::ReverseConfig copy = *config;
    types::EnsureBlock(copy.TunnelConfig);
    auto record = spec_.Decode(types::BlockOrEmpty(copy.TunnelConfig));
    if (!record) co_return Errorf("failed to decode %s server config: %w", Name(), record.error());
    co_return co_await NewTunnelServer(std::move(ctx), std::move(copy), std::move(*record), registry_);
  }

 private:
  std::shared_ptr<const Registry> registry_;
  types::Spec<Config> spec_;
};

}  // namespace

asio::awaitable<Result<types::ServerPtr>> NewTunnelServer(Context ctx, types::ReverseConfig config,
                                                          std::shared_ptr<Config> record,
                                                          std::shared_ptr<const Registry> registry) {
  platform::log::Logger logger = platform::log::FromContext(ctx);
  // Logged before the fallback below, so a domain left out of the settings shows here as empty.
  logger.Trace().Any("config", platform::record::ToJson(*record)).Msg("tunnelServerConfig");
  // The configured domain wins; without one the tunnel's first endpoint domain is taken, and with
  // neither the build fails.
  std::string domain = record->Domain;
  if (domain.empty()) {
    const tunnel::model::TunnelMetadata metadata = config.Metadata();
    if (!metadata.EndpointDomains.empty()) domain = metadata.EndpointDomains.front();
  }
  if (domain.empty()) co_return Error("mailrouter: domain is required");

  tunnel::model::TunnelMetadata traffic;
  traffic.ServiceType = tunnel::model::kServiceTypeSMTP;
  traffic.TrafficProtocol = "tls";
  config.Update(traffic, logger);

  std::vector<RouteConfig> routes = record->Routes;
  // The empty recipient list makes this route match any recipient, and the absent config becomes
  // an empty block further down.
  if (routes.empty()) routes.push_back({.Name = "", .Recipients = {}, .Type = "dmarc", .Config = std::nullopt});

  auto intake = std::make_shared<mail::intake::Server>(domain, mail::intake::Options{.Limits = record->Limits, .Ctx = ctx});
  std::vector<MountedResource> kept;
  std::set<std::string> used;
  for (size_t i = 0; i < routes.size(); ++i) {
    // The reference stays valid across the co_await below because routes is not changed inside the
    // loop.
    const RouteConfig& route = routes[i];
    const int n = static_cast<int>(i);
    auto type = registry->Find(route.Type);
    // Routes are counted from 0 in the errors, as in the config findings.
    if (!type) co_return Errorf("route %d: %w", n, type.error());
    Block block = types::BlockOrEmpty(route.Config);
    auto built = co_await (*type)->NewHandler(ctx, std::move(block));
    if (!built) co_return Errorf("route %d (type %q): building handler: %w", n, route.Type, built.error());
    intake->RegisterRoute({.Recipients = route.Recipients, .Handler = built->Handler});
    // A name is used up only by a route whose handler has a resource. Two unnamed dmarc routes get
    // "dmarc" and "dmarc-1".
    if (built->Resource) kept.push_back({RouteName(route, n, used), route.Type, built->Resource});
  }

  std::shared_ptr<common::httpserver::Resource> api;
  // A single resource is served without its name in the path. Once a second one joins, both move
  // below their names, so the paths of the first change as well.
  if (kept.size() == 1) api = kept.front().Res;
  if (kept.size() > 1) api = std::make_shared<AggregateResource>(kept);
  std::shared_ptr<common::httpserver::Resource> extension;
  // Without any resource the extension stays null. The null second argument leaves the extension
  // without an admin interface.
  if (api) extension = types::NewExtensionResource(api, nullptr);
  types::ServerPtr server = std::make_shared<types::ExtensionServer>(std::make_shared<IntakeServer>(intake), extension);
  co_return server;
}

// The type looks handler types up in the registry at each check and build, not here.
types::ServerTypePtr NewServerType(std::string name, std::shared_ptr<const Registry> registry) {
  return std::make_shared<MailRouterType>(std::move(name), std::move(registry));
}

}  // namespace brinmor::servers::mailrouter
