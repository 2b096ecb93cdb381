/*
 * Describes the mail router's settings as record fields, checks the routes against the registry of
 * handler types and gives each route a resource name. Names depend on route order, because
 * RouteName records each result in the set that later calls consult.
 */
#include "servers/mailrouter/config.h"

#include "agent/types/spec.h"
#include "platform/base/format.h"

namespace brinmor::servers::mailrouter {

const platform::record::Record<RouteConfig>& RouteConfig::Fields() {
  // Built on the first call and then shared; C++ makes the initialisation of a local static
  // thread-safe, so the returned reference stays valid.
  static const auto fields = platform::record::Record<RouteConfig>()
                                 .Field(BRINMOR_FIELD(Name), "name")
                                 .Doc("label of the route's HTTP resource; the type when empty")
                                 .Field(BRINMOR_FIELD(Recipients), "recipients")
                                 .Doc("recipient local parts the route takes; none makes it a catch-all route")
                                 .Field(BRINMOR_FIELD(Type), "type")
                                 .Doc("name of a registered mail handler type")
                                 .Field(BRINMOR_FIELD(Config), "config")
                                 .Doc("the handler type's own settings");
  return fields;
}

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
                                 .Field(BRINMOR_FIELD(Domain), "domain")
                                 .Doc("the mail domain; the tunnel's first endpoint domain when empty")
                                 .Field(BRINMOR_FIELD(Limits), "limits")
                                 .Doc("the intake's message-size and recipient limits")
                                 .Field(BRINMOR_FIELD(Routes), "routes")
                                 .Doc("the routes, in order; none gives one catch-all dmarc route");
  return fields;
}

std::shared_ptr<Config> NewConfig() { return std::make_shared<Config>(); }

void CheckRoutes(const Registry& registry, const Config& config, const common::config::Collector& collector) {
  const common::config::Collector routes = collector.Field("routes");
  // Goes through all routes even after a finding, so one check can report several faulty routes.
  for (size_t i = 0; i < config.Routes.size(); ++i) {
    const RouteConfig& route = config.Routes[i];
    const common::config::Collector at = routes.Index(static_cast<int>(i));
    HandlerTypePtr type = registry.Get(route.Type);
    if (!type) {
      at.Field("type").Errorf("unknown mail handler type %q", route.Type);
      // Without a type there is nothing that could check the route's own settings.
      continue;
    }
    // An absent block is checked as an empty one, so the type can still report settings it
    // requires.
    type->CheckConfig(agent::types::BlockOrEmpty(route.Config), at.Field("config"));
  }
}

// With "dmarc" used, index 1 gives "dmarc-1"; if that is used too, counting starts at 2 and gives
// "dmarc-2".
std::string RouteName(const RouteConfig& route, int index, std::set<std::string>& used) {
  std::string name = route.Name.empty() ? route.Type : route.Name;
  if (used.contains(name)) name = Sprintf("%s-%d", name, index);
  // A suffixed name may still be an earlier route's: count on until it is free.
  for (int n = index + 1; used.contains(name); ++n) name = Sprintf("%s-%d", route.Name.empty() ? route.Type : route.Name, n);
  used.insert(name);
  return name;
}

}  // namespace brinmor::servers::mailrouter
