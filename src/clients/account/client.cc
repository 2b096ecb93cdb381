/*
 * Asks the account service about a principal over HTTP and decodes the JSON answers into records.
 * The public methods pass the shared HTTP client to a coroutine per operation, which runs one
 * exchange and decodes the body of a 200 answer. Failures travel back as error values whose text
 * names the step that failed. A 404 matches ErrPrincipalNotFound in all three operations, while a
 * StatusError is attached for authorization alone. The Fields tables tie members to their JSON
 * names.
 */
#include "clients/account/client.h"

#include <cctype>
#include <utility>

#include "common/httpserver/api_client.h"
#include "platform/base/format.h"
#include "platform/http/request.h"
#include "platform/record/json.h"

namespace brinmor::clients::account {

namespace http = platform::http;
namespace record = platform::record;

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. C++ makes that first initialisation safe between threads. The other Fields methods
// work the same way.
const record::Record<MeterStatus>& MeterStatus::Fields() {
  static const auto fields = record::Record<MeterStatus>()
                                 .Field(BRINMOR_FIELD(IncludedUnits), "included_units")
                                 .Field(BRINMOR_FIELD(UsedUnits), "used_units")
                                 .Field(BRINMOR_FIELD(ResetAt), "reset_at");
  return fields;
}

// There is no OmitEmpty here, so an absent list is still written, as "capabilities":null.
const record::Record<AuthorizationRequest>& AuthorizationRequest::Fields() {
  static const auto fields = record::Record<AuthorizationRequest>().Field(BRINMOR_FIELD(Capabilities), "capabilities");
  return fields;
}

// OmitEmpty belongs to the field named just before it, so the order of this chain matters.
// "allowed" and "capabilities" are written even when false or empty.
const record::Record<AuthorizationDecision>& AuthorizationDecision::Fields() {
  static const auto fields = record::Record<AuthorizationDecision>()
                                 .Field(BRINMOR_FIELD(Allowed), "allowed")
                                 .Field(BRINMOR_FIELD(Capabilities), "capabilities")
                                 .Field(BRINMOR_FIELD(Meters), "meters").OmitEmpty()
                                 .Field(BRINMOR_FIELD(OnQuotaExceeded), "on_quota_exceeded").OmitEmpty()
                                 .Field(BRINMOR_FIELD(DenialReasons), "denial_reasons").OmitEmpty();
  return fields;
}

const record::Record<Privilege>& Privilege::Fields() {
  static const auto fields = record::Record<Privilege>()
                                 .Field(BRINMOR_FIELD(HasCustomDomain), "has_custom_domain")
                                 .Field(BRINMOR_FIELD(HasCustomSubdomain), "has_custom_subdomain")
                                 .Field(BRINMOR_FIELD(EnableDynamicSubdomain), "enable_dynamic_subdomain")
                                 .Field(BRINMOR_FIELD(HasNetworkACL), "has_network_acl")
                                 .Field(BRINMOR_FIELD(EnableForwardTunnels), "enable_forward_tunnels");
  return fields;
}

const record::Record<QuotaStatus>& QuotaStatus::Fields() {
  static const auto fields = record::Record<QuotaStatus>()
                                 .Field(BRINMOR_FIELD(AccountID), "account_id")
                                 .Field(BRINMOR_FIELD(PlanID), "plan_id")
                                 .Field(BRINMOR_FIELD(PeriodStart), "period_start")
                                 .Field(BRINMOR_FIELD(PeriodEnd), "period_end")
                                 .Field(BRINMOR_FIELD(OnQuotaExceeded), "on_quota_exceeded")
                                 .Field(BRINMOR_FIELD(Meters), "meters");
  return fields;
}

Duration RetryAfterFromHeader(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  bool negative = false;
  // A sign is consumed before the digits: "+5" gives 5 s, while "-5" is remembered as negative and
  // gives zero below.
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  int64_t seconds = 0;
  bool digits = false;
  // Past a day's worth of digits the value is absurd anyway; stop before it overflows.
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])) && seconds < 1'000'000'000; ++i) {
    // For "12abc" this goes 0, 1, 12 and then stops at the "a". For "1.5" it stops at the point,
    // giving 1.
    seconds = seconds * 10 + (value[i] - '0');
    digits = true;
  }
  // The digits flag is false for an empty value or one that starts with a letter, as an HTTP date
  // does.
  if (!digits || negative || seconds <= 0) return Duration();
  return seconds * Second;
}

namespace {

// Largest answer body read; the answers are small records.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// Made for a 200 answer alone, once its body has been read; other outcomes of Exchange are errors.
struct Answer {
  http::Response Response;
  std::string Body;
};

// Steps common to every operation: the path, the request, the exchange and the status test.
// The status error for a non-200 answer is built by status_error.
asio::awaitable<Result<Answer>> Exchange(std::shared_ptr<const common::httpserver::Client> client, Context ctx,
                                         std::string method, std::string path_format_segment,
                                         std::string principal, std::optional<std::string> body,
                                         bool typed_status) {
  // Escaping keeps the principal a single path segment: "team/a b" becomes "team%2Fa%20b". Without
  // it, a slash in the name would change which path is asked for.
  const std::string path = "/api/account/" + http::PathEscape(principal) + "/" + path_format_segment;
  auto ref = http::URL::Parse(path);
  if (!ref) co_return Errorf("failed to parse subpath: %w", ref.error());
  // The reference starts with a slash, so it replaces the path and query of the base: with a base
  // ending in "/v1/base?x=1" the request still goes to "/api/account/...".
  const http::URL url = client->Config->BaseURL->ResolveReference(*ref);
  // Noted before the body is moved into the request, so the choice of header does not rest on a
  // moved-from value.
  const bool has_body = body.has_value();
  auto request = http::Request::New(ctx, method, url.String(), std::move(body));
  if (!request) co_return Errorf("failed to create HTTP request: %w", request.error());
  if (has_body) request->Header.Set("Content-Type", "application/json");
  auto response = co_await client->Request(ctx, std::move(*request));
  if (!response) co_return Errorf("HTTP request failed: %w", response.error());
  // Other success codes are errors too: a 201 is refused even if its body looks like a decision.
  if (response->StatusCode != 200) {
    // Redacted() keeps a password in the base URL out of the error text, which callers may log.
    std::string text =
        Sprintf("request to %s failed with status %d %s", url.Redacted(), response->StatusCode, response->Status);
    // With typed_status the caller can read the status code and the retry delay from the error;
    // otherwise it gets the same text alone.
    Error err = typed_status ? Error::FromDetail(std::make_shared<const StatusError>(
                                   response->StatusCode, RetryAfterFromHeader(response->Header.Get("Retry-After")),
                                   text))
                             : Error(std::move(text));
    // Both errors are wrapped, so a 404 to Authorize matches the sentinel and still yields its
    // StatusError. The sentinel's text comes first in the message.
    if (response->StatusCode == 404) co_return Errorf("%w: %w", Error(ErrPrincipalNotFound), err);
    co_return err;
  }
  auto text = co_await response->ReadBody(kMaxAnswerBytes);
  if (!text) co_return Errorf("HTTP request failed: %w", text.error());
  // The response is moved out last, because the body has to be read from it first.
  co_return Answer{std::move(*response), std::move(*text)};
}

// Turns a body into a T; the word in "what" names the operation in the error text. Keys absent
// from the JSON leave the members at their defaults.
template <class T>
Result<T> Decode(const std::string& body, const char* what) {
  T out;
  if (Status st = record::FromJsonText(body, out); !st)
    return Errorf("failed to decode %s response: %w", std::string(what), st.error());
  return out;
}

// Parameters are taken by value because an awaitable starts running only when awaited; references
// could dangle by then.
asio::awaitable<Result<AuthorizationDecision>> DoAuthorize(std::shared_ptr<const common::httpserver::Client> client,
                                                           Context ctx, std::string principal,
                                                           std::vector<CapabilityKey> capabilities) {
  AuthorizationRequest body;
  // An empty list is left unset, so asking for no capabilities sends null, not [].
  if (!capabilities.empty()) body.Capabilities = std::move(capabilities);
  std::string encoded = record::ToJsonText(body);
  auto answer = co_await Exchange(std::move(client), std::move(ctx), "POST", "authorize", std::move(principal),
                                  std::move(encoded), true);
  if (!answer) co_return answer.error();
  co_return Decode<AuthorizationDecision>(answer->Body, "authorization");
}

// Passing no body leaves out the Content-Type header, and the false asks for a plain error without
// a StatusError.
asio::awaitable<Result<Privilege>> DoGetPrivilege(std::shared_ptr<const common::httpserver::Client> client, Context ctx,
                                                  std::string principal) {
  auto answer =
      co_await Exchange(std::move(client), std::move(ctx), "GET", "privilege", std::move(principal), std::nullopt, false);
  if (!answer) co_return answer.error();
  co_return Decode<Privilege>(answer->Body, "privilege");
}

// Differs from DoGetPrivilege in the path, the record decoded and the word in the decoding error.
asio::awaitable<Result<QuotaStatus>> DoGetQuota(std::shared_ptr<const common::httpserver::Client> client, Context ctx,
                                                std::string principal) {
  auto answer =
      co_await Exchange(std::move(client), std::move(ctx), "GET", "quota", std::move(principal), std::nullopt, false);
  if (!answer) co_return answer.error();
  co_return Decode<QuotaStatus>(answer->Body, "quota");
}

// Used when the caller of the constructor gives no HTTP client.
http::Client DefaultHTTPClient() {
  http::ClientConfig config;
  config.Timeout = 5 * Second;
  return http::Client(config);
}

}  // namespace

// A client passed in replaces the default one whole, so the 5 s limit does not apply to it and its
// own settings hold. The configuration is filled in before the shared client is built from it.
Client::Client(http::URL base, std::optional<http::Client> http) {
  auto config = std::make_shared<common::httpserver::ClientConfig>();
  config->BaseURL = std::move(base);
  config->Client = http ? std::move(*http) : DefaultHTTPClient();
  config->UserAgent = std::string(kUserAgent);
  client_ = std::make_shared<const common::httpserver::Client>(std::move(config));
}

Client::~Client() = default;

// Not a coroutine itself: it copies client_ into the one it starts, so the returned awaitable does
// not need this object to stay alive.
asio::awaitable<Result<AuthorizationDecision>> Client::Authorize(Context ctx, std::string principal,
                                                                 std::vector<CapabilityKey> capabilities) const {
  return DoAuthorize(client_, std::move(ctx), std::move(principal), std::move(capabilities));
}

asio::awaitable<Result<Privilege>> Client::GetPrivilege(Context ctx, std::string principal) const {
  return DoGetPrivilege(client_, std::move(ctx), std::move(principal));
}

asio::awaitable<Result<QuotaStatus>> Client::GetQuota(Context ctx, std::string principal) const {
  return DoGetQuota(client_, std::move(ctx), std::move(principal));
}

std::unique_ptr<Client> NewClient(http::URL base, std::optional<http::Client> http) {
  return std::make_unique<Client>(std::move(base), std::move(http));
}

}  // namespace brinmor::clients::account
