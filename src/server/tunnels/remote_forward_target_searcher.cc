/*
 * Asks an agent registry over HTTP which services match a forward tunnel's search. FindTargets
 * does the whole exchange: it turns the options into the registry's JSON, posts them, checks the
 * status, reads a bounded body and converts each entry. FindTarget runs the same search and keeps
 * only its first result. The two structs below fix the JSON field names of question and answer.
 */
#include "server/tunnels/remote_forward_target_searcher.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/http/request.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"
#include "platform/record/json.h"
#include "server/tunnels/forward_target_searcher.h"

namespace brinmor::server::tunnels {

namespace http = platform::http;
namespace record = platform::record;

namespace {

// The registry's question; empty values are left out.
struct EndpointSearchOpts {
  std::string Principal;
  std::string Hostname;
  std::vector<std::string> Tags;
  std::string ServiceType;

  // The field table is built on the first call and shared by later ones. A function's static is
  // initialised once even when several threads arrive together.
  static const record::Record<EndpointSearchOpts>& Fields() {
    static const auto fields = record::Record<EndpointSearchOpts>()
                                   .Field(BRINMOR_FIELD(Principal), "principal").OmitEmpty()
                                   .Field(BRINMOR_FIELD(Hostname), "hostname").OmitEmpty()
                                   .Field(BRINMOR_FIELD(Tags), "tags").OmitEmpty()
                                   .Field(BRINMOR_FIELD(ServiceType), "service_type").OmitEmpty();
    return fields;
  }
};

// One entry of the registry's answer.
struct EndpointSearchResult {
  std::string Principal;
  std::string ConnectionID;
  std::string Hostname;
  std::string ServiceIPAddress;
  // Held in 64 bits, so that a port outside the valid range, such as 70000, is still there for
  // ServiceAddress to refuse instead of being cut down to another port.
  int64_t ServicePort = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> RemoteInternetAddresses;

  static const record::Record<EndpointSearchResult>& Fields() {
    static const auto fields = record::Record<EndpointSearchResult>()
                                   .Field(BRINMOR_FIELD(Principal), "principal")
                                   .Field(BRINMOR_FIELD(ConnectionID), "connection_id")
                                   .Field(BRINMOR_FIELD(Hostname), "hostname")
                                   .Field(BRINMOR_FIELD(ServiceIPAddress), "service_ip_address")
                                   .Field(BRINMOR_FIELD(ServicePort), "service_port")
                                   .Field(BRINMOR_FIELD(Tags), "tags")
                                   .Field(BRINMOR_FIELD(RemoteInternetAddresses), "remote_internet_addresses");
    return fields;
  }
};

// The endpoint searched for travels as "hostname": Endpoint "db" with the tag "eu" gives
// "hostname":"db" and "tags":["eu"].
EndpointSearchOpts ToEndpointSearchOpts(const ForwardTargetSearchOpts& opts) {
  return EndpointSearchOpts{.Principal = opts.Principal,
                            .Hostname = opts.Endpoint,
                            .Tags = opts.Tags,
                            .ServiceType = opts.ServiceType.String()};
}

// The principal, connection ID and tags of an entry are not passed on. An entry with an unusable
// IP or port is kept, with an empty ServiceAddress.
ForwardTargetSearchResult ToForwardTargetSearchResult(const EndpointSearchResult& r) {
  ForwardTargetSearchResult out;
  out.Endpoint = r.Hostname;
  out.ServiceAddress = ServiceAddress(r.ServiceIPAddress, r.ServicePort);
  out.RemoteInternetAddresses = r.RemoteInternetAddresses;
  return out;
}

}  // namespace

std::string ServiceAddress(std::string_view ip, int64_t port) {
  if (port < 0 || port > 65535) return {};
  auto parsed = platform::net::IP::Parse(ip);
  if (!parsed) return {};
  return platform::net::JoinHostPort(ip, std::to_string(port));
}

Result<std::shared_ptr<RemoteForwardTargetSearcher>> NewRemoteForwardTargetSearcher(http::Client client,
                                                                                   std::string base_url,
                                                                                   std::string user_agent) {
  // Parsed once here, so a malformed URL fails when the searcher is made and not at each search.
  auto url = http::URL::Parse(base_url);
  if (!url) return Errorf("failed to parse base URL %q: %w", base_url, url.error());
  return std::make_shared<RemoteForwardTargetSearcher>(std::move(client), std::move(*url), std::move(user_agent));
}

asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> RemoteForwardTargetSearcher::FindTargets(
    Context ctx, ForwardTargetSearchOpts opts) {
  std::string body = record::ToJsonText(ToEndpointSearchOpts(opts)) + "\n";
  auto request = http::Request::New(ctx, "POST", BaseURL.String(), std::move(body));
  if (!request) co_return Errorf("failed to create new request: %w", request.error());
  if (!user_agent_.empty()) request->Header.Set("User-Agent", user_agent_);
  request->Header.Set("Content-Type", "application/json");
  // The request is moved away here, so the error below is built from BaseURL. It uses the Redacted
  // form, while the request itself went to the full one.
  Result<http::Response> response = co_await HTTPClient.Do(ctx, std::move(*request));
  if (!response) {
    // Wrapped twice: the text reads "failed to make request: failed to POST", then the URL and the
    // cause.
    Error sent = Errorf("failed to %v %v: %w", std::string("POST"), BaseURL.Redacted(), response.error());
    co_return Errorf("failed to make request: %w", sent);
  }
  // The body is read to its end or dropped with the response on every way out.
  if (response->StatusCode != 200) {
    response->Body->Close();
    co_return Errorf("request to %s failed: %d %s", BaseURL.Redacted(), response->StatusCode, response->Status);
  }
  Result<std::string> text = co_await response->ReadBody(kMaxRegistryAnswerBytes);
  // Closed before the read's outcome is looked at, so a failed read releases the body too.
  response->Body->Close();
  if (!text) co_return Errorf("failed to decode response: %w", text.error());
  // An answer that decodes without setting the list gives an empty result, not an error.
  std::optional<std::vector<EndpointSearchResult>> answer;
  Status decoded = record::FromJsonText(*text, answer);
  if (!decoded) co_return Errorf("failed to decode response: %w", decoded.error());
  std::vector<ForwardTargetSearchResult> out;
  if (answer) {
    out.reserve(answer->size());
    // The registry's order is kept, and FindTarget depends on it when it takes the front entry.
    for (const auto& r : *answer) out.push_back(ToForwardTargetSearchResult(r));
  }
  co_return out;
}

asio::awaitable<Result<ForwardTargetSearchResult>> RemoteForwardTargetSearcher::FindTarget(Context ctx,
                                                                                            ForwardTargetSearchOpts opts) {
  Result<std::vector<ForwardTargetSearchResult>> found = co_await FindTargets(ctx, std::move(opts));
  // A failed search is passed on unchanged, apart from the not-found error below, so a caller can
  // tell a registry that did not answer properly from one that knows no match.
  if (!found) co_return found.error();
  if (found->empty()) co_return Error(ErrForwardTargetNotFound);
  co_return std::move(found->front());
}

}  // namespace brinmor::server::tunnels
