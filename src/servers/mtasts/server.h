#pragma once

// The server type "mta-sts": the MTA-STS policy of a mail domain at
// /.well-known/mta-sts.txt, for a tunnel whose endpoint is "mta-sts." and that domain. The
// policy names the configured MX hosts and, always, "mx." and the tunnel's base domain.

#include <memory>
#include <string>

#include "agent/types/server_type.h"
#include "common/dns/mtasts_policy.h"
#include "common/httpserver/server.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "servers/basic/basic.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::mtasts {

// The `config` block of a tunnel whose type is "mta-sts".
struct Config {
  common::dns::mtasts::Config MTASTS;  // the policy's mode, MX hosts and max age
  tunnel::model::TunnelMetadata Metadata;  // not a key: the tunnel's, filled in when its server is built

  static const platform::record::Record<Config>& Fields();
};

class Resource final : public servers::basic::StatusOKResource {
 public:
  Resource(common::dns::mtasts::Config config, std::string base_domain);

  // GET (and HEAD) /.well-known/mta-sts.txt only; the policy is fixed when this is called.
  platform::http::HandlerPtr Handler() override;
  // The policy served: the configured MX hosts in order, then "mx." and the base domain.
  common::dns::mtasts::Policy Policy() const;

 private:
  common::dns::mtasts::Config config_;
  std::string base_domain_;
};

// The resource over the settings and the metadata's base domain.
std::shared_ptr<Resource> NewResource(const Config& config);

// The framework's server with the logger and nothing more, the resource at "/".
std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, platform::log::Logger logger);

agent::types::ServerTypePtr NewServerType(std::string name);

}  // namespace brinmor::servers::mtasts
