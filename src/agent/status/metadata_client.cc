/*
 * Asks a running agent's management listener for its tunnels over HTTP and decodes the JSON reply.
 * NewMetadataClient parses the base URL and pairs it with an HTTP client; Search then turns
 * SearchOpts into the request body and the response body into a list of Tunnel. Both directions
 * rely on the Fields tables, which tie struct members to JSON keys, so changing a key there
 * changes the wire format.
 */
#include "agent/status/metadata_client.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/http/body.h"
#include "platform/record/json.h"

namespace brinmor::agent::status::metadata {

namespace http = platform::http;
namespace record = platform::record;

namespace {

constexpr Duration kRequestTimeout = 30 * Second;
// A management answer lists the agent's tunnels; far below this.
constexpr size_t kMaxAnswer = 16 << 20;

}  // namespace

const record::Record<SearchOpts>& SearchOpts::Fields() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this first initialisation thread-safe.
  static const auto fields = record::Record<SearchOpts>()
                                 .Field(BRINMOR_FIELD(ID), "id")
                                 .Field(BRINMOR_FIELD(Type), "type")
                                 .Field(BRINMOR_FIELD(Types), "types")
                                 .Field(BRINMOR_FIELD(Name), "name")
                                 .Field(BRINMOR_FIELD(Names), "names")
                                 .Field(BRINMOR_FIELD(Tags), "tags")
                                 .Field(BRINMOR_FIELD(ServiceType), "service_type")
                                 .Field(BRINMOR_FIELD(ServiceTypes), "service_types")
                                 .Field(BRINMOR_FIELD(Visibility), "visibility_type")
                                 .Field(BRINMOR_FIELD(EndpointDomain), "endpoint")
                                 .Field(BRINMOR_FIELD(EndpointDomains), "endpoints");
  return fields;
}

const record::Record<SearchTunnelConfig>& SearchTunnelConfig::Fields() {
  static const auto fields = record::Record<SearchTunnelConfig>()
                                 .Field(BRINMOR_FIELD(Name), "name")
                                 .Field(BRINMOR_FIELD(Type), "type")
                                 .Field(BRINMOR_FIELD(Endpoint), "endpoint")
                                 .Field(BRINMOR_FIELD(Tags), "tags");
  return fields;
}

const record::Record<Tunnel>& Tunnel::Fields() {
  static const auto fields = record::Record<Tunnel>()
                                 .Field(BRINMOR_FIELD(TunnelConfig), "tunnel_config")
                                 .Field(BRINMOR_FIELD(Metadata), "metadata")
                                 .Field(BRINMOR_FIELD(Stats), "stats")
                                 .Field(BRINMOR_FIELD(HasExtension), "has_extension")
                                 .Field(BRINMOR_FIELD(State), "state")
                                 .Field(BRINMOR_FIELD(Reason), "reason")
                                 .OmitEmpty();
  return fields;
}

Result<MetadataClient> NewMetadataClient(std::string_view base_url) {
  auto url = http::URL::Parse(base_url);
  if (!url.has_value()) return Errorf("failed to parse base URL %q: %w", std::string(base_url), url.error());
  http::ClientConfig config;
  config.Timeout = kRequestTimeout;
  config.Proxy = nullptr;  // the management listener is local: never through a proxy
  MetadataClient client;
  // Copies of the returned MetadataClient share this one HTTP client.
  client.Client = std::make_shared<http::Client>(std::move(config));
  client.BaseURL = std::move(*url);
  return client;
}

asio::awaitable<Result<std::vector<Tunnel>>> MetadataClient::Search(Context ctx, SearchOpts opts) const {
  http::URL url = BaseURL;
  // Joining can leave doubled slashes, which CleanPath folds: "/console//" plus "/api/search"
  // becomes "/console/api/search", and an empty base path gives "/api/search".
  url.Path = http::CleanPath(url.Path + "/api/search");
  // The copied RawPath would still describe the base path alone, so it must not outlive the change
  // to Path.
  url.RawPath.clear();
  std::string body = record::ToJsonText(opts) + "\n";
  BRINMOR_CO_TRY_ASSIGN(http::Request request, http::Request::New(ctx, "POST", url.String(), std::move(body)));
  request.Header.Set("Content-Type", "text/json");
  // The coroutine holds its own reference while suspended, so the HTTP client survives even if
  // this MetadataClient is destroyed or given another Client meanwhile.
  std::shared_ptr<http::Client> client = Client;
  Result<http::Response> response = co_await client->Do(ctx, std::move(request));
  if (!response.has_value()) co_return response.error();
  Result<std::string> answer = co_await response->ReadBody(kMaxAnswer);
  // By now the text is copied out or the read has failed, so the body is dropped on both outcomes
  // before decoding starts.
  response->Body.reset();
  if (!answer.has_value()) co_return answer.error();
  std::vector<Tunnel> tunnels;
  BRINMOR_CO_TRY(record::FromJsonText(*answer, tunnels));
  co_return tunnels;
}

}  // namespace brinmor::agent::status::metadata
