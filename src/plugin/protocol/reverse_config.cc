/*
 * Converts a tunnel configuration to the two JSON texts a plug-in is given, and the received
 * record back to a configuration. EncodeCreateInstance copies the shared settings into a
 * PluginReverseConfig, checks its free-form settings for values JSON cannot hold, then encodes the
 * record and the metadata. Fields drives the record's JSON form, so a new setting has to be added
 * there and in both copying methods to survive the round trip.
 */
#include "plugin/protocol/reverse_config.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::plugin::protocol {

namespace record = platform::record;

namespace {

// Why value cannot be written as JSON, or nothing when it can.
std::string NoJsonForm(const nlohmann::ordered_json& value) {
  // Containers are searched depth first and the first bad value ends the search: for {"deep": [1,
  // -inf]} the 1 gives an empty string, then "-Inf" is passed up through both levels.
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_float: {
      double d = value.get<double>();
      // The library's own dump writes null for NaN and infinities without an error, so they must
      // be caught beforehand.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return "";
    }
    case nlohmann::ordered_json::value_t::binary:
      return "binary data";
    case nlohmann::ordered_json::value_t::discarded:
      return "a discarded value";
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
      for (const auto& item : value) {
        if (std::string why = NoJsonForm(item); !why.empty()) return why;
      }
      return "";
    default:
      return "";
  }
}

template <class T>
Result<std::string> Encode(const T& value) {
  // Exceptions stop here and become an Error, so callers need to handle only the Result.
  try {
    return record::ToJsonText(value);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

const record::Record<PluginReverseConfig>& PluginReverseConfig::Fields() {
  // Built once, on the first call. Keys are written in the order of these Field calls, and a dash
  // becomes an underscore in JSON: extra-names is written as extra_names. Without OmitEmpty, name
  // and type appear even when empty.
  static const auto fields = record::Record<PluginReverseConfig>()
      .Field(BRINMOR_FIELD(Name), "name").Doc("the tunnel's name")
      .Field(BRINMOR_FIELD(Type), "type").Doc("the tunnel's type")
      .Field(BRINMOR_FIELD(Endpoint), "endpoint").OmitEmpty().Doc("the tunnel server's control endpoint")
      .Field(BRINMOR_FIELD(Tags), "tags").OmitEmpty().Doc("the tunnel's tags")
      .Field(BRINMOR_FIELD(Hostname), "hostname").OmitEmpty().Doc("the endpoint name in place of the name")
      .Field(BRINMOR_FIELD(ExtraNames), "extra-names").OmitEmpty().Doc("further endpoint names")
      .Field(BRINMOR_FIELD(Subdomain), "subdomain").OmitEmpty().Doc("the subdomain asked of the server")
      .Field(BRINMOR_FIELD(CustomDomains), "custom-domains").OmitEmpty().Doc("the principal's own domains")
      .Field(BRINMOR_FIELD(Config), "config").OmitEmpty().Doc("the server type's own settings");
  return fields;
}

agent::types::ReverseConfig PluginReverseConfig::ReverseConfig(const tunnel::model::TunnelMetadata& metadata) const {
  agent::types::ReverseConfig config;
  config.TunnelName = Name;
  config.TunnelType = Type;
  config.TunnelEndpoint = Endpoint;
  // An empty list or settings map stays unset instead of present but empty. The JSON leaves out
  // both alike, so the difference cannot be recovered here.
  if (!Tags.empty()) config.TunnelTags = Tags;
  if (!Config.empty()) config.TunnelConfig = Config;
  config.Hostname = Hostname;
  if (!ExtraNames.empty()) config.ExtraNames = ExtraNames;
  config.Subdomain = Subdomain;
  if (!CustomDomains.empty()) config.CustomDomains = CustomDomains;
  return agent::types::NewReverseConfigWithMetadata(config, metadata);
}

Result<CreateInstanceDocuments> EncodeCreateInstance(const agent::types::ReverseConfig& config) {
  PluginReverseConfig plugin_config;
  plugin_config.Name = config.Name();
  plugin_config.Type = config.Type();
  plugin_config.Endpoint = config.Endpoint();
  plugin_config.Tags = config.Tags();
  if (config.TunnelConfig) plugin_config.Config = *config.TunnelConfig;
  plugin_config.Hostname = config.Hostname;
  if (config.ExtraNames) plugin_config.ExtraNames = *config.ExtraNames;
  plugin_config.Subdomain = config.Subdomain;
  if (config.CustomDomains) plugin_config.CustomDomains = *config.CustomDomains;

  // The error names only the top-level key, however deep the value lies: -Inf inside an array
  // under "v" is reported as config "v".
  for (const auto& [key, value] : plugin_config.Config) {
    if (std::string why = NoJsonForm(value); !why.empty())
      return Errorf("encode plugin reverse config: %w", Errorf("config %q holds %s, which has no JSON form", key, why));
  }
  Result<std::string> reverse_config = Encode(plugin_config);
  if (!reverse_config) return Errorf("encode plugin reverse config: %w", reverse_config.error());
  Result<std::string> metadata = Encode(config.Metadata());
  if (!metadata) return Errorf("encode tunnel metadata: %w", metadata.error());
  return CreateInstanceDocuments{std::move(*reverse_config), std::move(*metadata)};
}

}  // namespace brinmor::plugin::protocol
