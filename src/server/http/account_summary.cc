/*
 * Answers GET /summary by asking the account service what the calling principal may do and
 * returning its decision as JSON. The handler checks in a fixed order: a missing client gives 501,
 * a missing principal 401, a failed lookup 500, and only then 200. Each request works on shared
 * state captured when the route was built, not on the resource object.
 */
#include "server/http/account_summary.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/httpserver/response.h"
#include "platform/base/check.h"
#include "platform/http/serve_mux.h"

namespace brinmor::server::http {

namespace asio = boost::asio;
namespace json = common::httpserver;
namespace phttp = platform::http;

namespace {

// Shares ownership of both dependencies, so they live as long as a handler that uses them. Either
// pointer may be null.
struct SummaryState {
  std::shared_ptr<const clients::account::Client> Client;
  std::shared_ptr<const auth::PrincipalExtractor> Extractor;
};

asio::awaitable<void> ServeSummary(std::shared_ptr<const SummaryState> state, phttp::ResponseWriter& w,
                                   phttp::Request& r) {
  json::Response resp = json::NewResponseFromRequest(w, r);
  // Tested before the principal, so without a client even an unauthenticated caller gets 501, not
  // 401.
  if (!state->Client) {
    co_await resp.WithStatus(
        501, json::PublicMessage("account information is unavailable: entitlements integration is not configured"));
    co_return;
  }
  // A missing extractor is treated like one that found nobody: both give a null principal and end
  // in 401.
  Result<auth::PrincipalContextPtr> principal =
      state->Extractor ? state->Extractor->ExtractPrincipal(r.Context()) : Result<auth::PrincipalContextPtr>(nullptr);
  if (!principal.has_value() || *principal == nullptr) {
    // A null principal comes with no error of its own, so one is supplied to give the log record a
    // cause.
    Error err = principal.has_value() ? Error(auth::ErrNoPrincipalFound) : principal.error();
    co_await resp.Unauthorized(json::PublicMessage("unauthorized"), json::LogMessage("unauthorized"), json::LogErr(err));
    co_return;
  }
  std::vector<clients::account::CapabilityKey> capabilities(std::begin(kSummaryCapabilities),
                                                        std::end(kSummaryCapabilities));
  Result<clients::account::AuthorizationDecision> decision =
      co_await state->Client->Authorize(r.Context(), (*principal)->ID, std::move(capabilities));
  // The caller sees only a fixed message; the underlying error goes to the log.
  if (!decision.has_value()) {
    co_await resp.InternalServerError(json::PublicMessage("failed to retrieve account information"),
                                      json::LogMessage("internal server error"), json::LogErr(decision.error()));
    co_return;
  }
  co_await resp.OK(json::Data(*decision));
}

}  // namespace

phttp::ServeFunc AccountSummaryResource::GetSummary() const {
  auto state = std::make_shared<const SummaryState>(SummaryState{client_, extractor_});
  // The bound function owns the state, so it stays valid after the resource is destroyed.
  return std::bind_front(&ServeSummary, std::move(state));
}

phttp::HandlerPtr AccountSummaryResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  Status s = mux->HandleFunc("GET /summary", GetSummary());
  // The pattern is a constant, so a failure here would be a programming mistake and not a
  // condition to report to the caller.
  BRINMOR_CHECK(s.has_value(), "account summary route");
  return mux;
}

std::unique_ptr<AccountSummaryResource> NewAccountSummaryResource(
    std::shared_ptr<const clients::account::Client> client, std::shared_ptr<const auth::PrincipalExtractor> extractor) {
  return std::make_unique<AccountSummaryResource>(std::move(client), std::move(extractor));
}

}  // namespace brinmor::server::http
