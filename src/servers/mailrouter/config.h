#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/config/collector.h"
#include "mail/handler/message_handler.h"
#include "platform/record/record.h"
#include "servers/mailrouter/handler_type.h"

namespace brinmor::servers::mailrouter {

// One route of a mail router.
struct RouteConfig {
  // label of the route's HTTP resource; the type when empty
  std::string Name;
  // recipient local parts the route takes; none makes it a catch-all route
  std::vector<std::string> Recipients;
  // name of a registered mail handler type
  std::string Type;
  // the handler type's own settings
  std::optional<Block> Config;
  static const platform::record::Record<RouteConfig>& Fields();
};

// The `config` block of a tunnel whose type is "mailrouter".
struct Config {
  // the mail domain; the tunnel's first endpoint domain when empty
  std::string Domain;
  // the intake's message-size and recipient limits
  mail::handler::Limits Limits;
  // the routes, in order; none gives one catch-all dmarc route
  std::vector<RouteConfig> Routes;
  static const platform::record::Record<Config>& Fields();
};

// The defaults: 25 MiB messages, 50 recipients, no routes.
std::shared_ptr<Config> NewConfig();

// Files the findings of the routes below the collector's "routes": an unknown type under
// routes[i].type, the type's own findings under routes[i].config.
void CheckRoutes(const Registry& registry, const Config& config, const common::config::Collector& collector);

// The name of a route's resource: its name, else its type; "%s-%d" with the route number when that
// is taken already. The result joins `used`.
std::string RouteName(const RouteConfig& route, int index, std::set<std::string>& used);

}  // namespace brinmor::servers::mailrouter
