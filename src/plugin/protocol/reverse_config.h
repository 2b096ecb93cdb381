#pragma once

// A reverse tunnel's configuration as a plug-in receives it in CreateInstance: the JSON record
// PluginReverseConfig (the TLS, ACL, public-IP and DNS settings stay with the agent) and the
// tunnel's metadata, and the plug-in side's way back to a tunnel configuration.

#include <string>
#include <vector>

#include "agent/types/config.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "tunnel/model/metadata.h"

namespace brinmor::plugin::protocol {

struct PluginReverseConfig {
  std::string Name;                        // the tunnel's name; always written
  std::string Type;                        // the tunnel's type; always written
  std::string Endpoint;                    // the tunnel server's control endpoint
  std::vector<std::string> Tags;           // the tunnel's tags
  std::string Hostname;                    // the endpoint name in place of the name
  std::vector<std::string> ExtraNames;     // further endpoint names
  std::string Subdomain;                   // the subdomain asked of the server
  std::vector<std::string> CustomDomains;  // the principal's own domains
  agent::types::ServerTypeSettings Config;  // the server type's own settings

  // A configuration with these settings (every other one empty) and a metadata holder of its own
  // into which metadata is merged.
  agent::types::ReverseConfig ReverseConfig(const tunnel::model::TunnelMetadata& metadata) const;

  static const platform::record::Record<PluginReverseConfig>& Fields();
};

// The two JSON documents of a CreateInstanceRequest.
struct CreateInstanceDocuments {
  std::string ReverseConfigJSON;  // PluginReverseConfig
  std::string MetadataJSON;       // the tunnel's metadata now (empty object when it has none)
};

// Fails with "encode plugin reverse config: %w" when a value of the server type's settings has
// no JSON form (a number that is not finite, binary data), or "encode tunnel metadata: %w".
Result<CreateInstanceDocuments> EncodeCreateInstance(const agent::types::ReverseConfig& config);

}  // namespace brinmor::plugin::protocol
