/*
 * Answers a search request in one coroutine, ServeSearch: it reads the body up to a limit, decodes
 * it into the request type, turns that into search options, awaits the searcher and writes the
 * converted results as JSON. Each step that fails logs an error, sets a bare status and ends the
 * request, so the searcher sees only decoded requests. The resource holds nothing but the shared
 * searcher, which Search binds into the function that Handler routes to.
 */
#include "server/http/search.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>

#include "common/httpserver/response.h"
#include "platform/base/check.h"
#include "platform/http/body.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"
#include "platform/record/json.h"

namespace brinmor::server::http {

namespace json = common::httpserver;
namespace phttp = platform::http;
namespace plog = platform::log;
namespace record = platform::record;

// The table is built on the first call and kept for the life of the program, so the returned
// reference stays valid. The quoted names are the JSON keys that clients send.
const record::Record<SearchRequestDTO>& SearchRequestDTO::Fields() {
  static const auto fields = record::Record<SearchRequestDTO>()
                                 .Field(BRINMOR_FIELD(Endpoint), "endpoint")
                                 .Field(BRINMOR_FIELD(Principal), "principal")
                                 .Field(BRINMOR_FIELD(Tags), "tags");
  return fields;
}

// The order here is not the order of the output: the answer lists its keys alphabetically.
const record::Record<SearchResultDTO>& SearchResultDTO::Fields() {
  static const auto fields = record::Record<SearchResultDTO>()
                                 .Field(BRINMOR_FIELD(Endpoint), "endpoint")
                                 .Field(BRINMOR_FIELD(ServiceAddress), "service_address")
                                 .Field(BRINMOR_FIELD(RemoteInternetAddresses), "remote_internet_addresses")
                                 .Field(BRINMOR_FIELD(RequiresProxyProtocol), "requires_proxy_protocol")
                                 .Field(BRINMOR_FIELD(TLVValues), "tlv_values");
  return fields;
}

ForwardTargetSearchOpts SearchRequestDTO::ToSearchOpts() const {
  // The request has no key for a service type, so that option stays at its zero value.
  return ForwardTargetSearchOpts{.Endpoint = Endpoint, .Principal = Principal, .Tags = Tags, .ServiceType = {}};
}

SearchResultDTO ToSearchResultDTO(const ForwardTargetSearchResult& result) {
  SearchResultDTO dto;
  dto.Endpoint = result.Endpoint;
  dto.ServiceAddress = result.ServiceAddress;
  // An empty list leaves the optional unset, which is written as null and not as []. The TLV map
  // below follows the same rule.
  if (!result.RemoteInternetAddresses.empty()) dto.RemoteInternetAddresses = result.RemoteInternetAddresses;
  dto.RequiresProxyProtocol = result.RequiresProxyProtocol;
  if (!result.TLVValues.empty()) dto.TLVValues = result.TLVValues;
  return dto;
}

std::vector<SearchResultDTO> ToSearchResultDTOList(const std::vector<ForwardTargetSearchResult>& results) {
  std::vector<SearchResultDTO> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(ToSearchResultDTO(r));
  return out;
}

namespace {

// Holds its own pointer to the searcher, so the searcher outlives the awaits below even if the
// resource is destroyed meanwhile.
asio::awaitable<void> ServeSearch(std::shared_ptr<ForwardTargetSearcher> searcher, phttp::ResponseWriter& w,
                                  phttp::Request& r) {
  plog::Logger logger = plog::FromContext(r.Context());
  Result<std::string> body = co_await r.ReadBody(kMaxSearchBody);
  // Closed before the result is looked at, so that the failing path closes it too.
  r.Body->Close();
  if (!body.has_value()) {
    logger.Error().Err(body.error()).Msg("failed to read request body");
    // A body of 65536 bytes is still accepted; one byte more gives 413, and other read errors give
    // 400.
    w.WriteHeader(body.error().Is(phttp::ErrBodyTooLarge) ? 413 : 400);
    co_return;
  }
  SearchRequestDTO request;
  if (Status decoded = record::FromJsonText(*body, request); !decoded.has_value()) {
    // Logs the size of the body, not its content.
    logger.Error().Err(decoded.error()).Int("body_bytes", static_cast<int64_t>(body->size()))
        .Msg("failed to decode request body");
    w.WriteHeader(400);
    co_return;
  }
  Result<std::vector<ForwardTargetSearchResult>> found =
      co_await searcher->FindTargets(r.Context(), request.ToSearchOpts());
  if (!found.has_value()) {
    logger.Error().Err(found.error()).Int("body_bytes", static_cast<int64_t>(body->size())).Msg("search failed");
    w.WriteHeader(500);
    co_return;
  }
  std::vector<SearchResultDTO> results = ToSearchResultDTOList(*found);
  json::Response resp(w, logger);
  co_await resp.Data(200, record::ToJson(results));
}

}  // namespace

// The bound copy of the pointer keeps the returned function usable without the resource.
phttp::ServeFunc SearchResource::Search() const { return std::bind_front(&ServeSearch, searcher_); }

phttp::HandlerPtr SearchResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  phttp::HandlerPtr post = phttp::MakeHandler(Search());
  // The type is spelled with its namespace because the member function Status hides the short name
  // in here.
  brinmor::Status root = mux->Handle("POST /", post);
  brinmor::Status exact = mux->Handle("POST /{$}", post);
  // Both patterns are constants, so a refused route is a mistake in the code and not something a
  // request can cause.
  BRINMOR_CHECK(root.has_value() && exact.has_value(), "search routes");
  return mux;
}

asio::awaitable<Result<nlohmann::ordered_json>> SearchResource::Status(Context ctx) {
  (void)ctx;
  co_return nlohmann::ordered_json{{"Status", "OK"}};
}

std::unique_ptr<SearchResource> NewSearchResource(std::shared_ptr<ForwardTargetSearcher> searcher) {
  return std::make_unique<SearchResource>(std::move(searcher));
}

}  // namespace brinmor::server::http
