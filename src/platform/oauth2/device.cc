/*
 * Obtains a device code and then polls the token endpoint with it until an answer settles the
 * matter. DeviceAuthorization posts the scopes and the challenge and has the JSON answer parsed;
 * the caller passes that result to PollDeviceToken, which alternates between waiting and asking.
 * The error code of each refused request decides whether the loop goes on, slows down or stops.
 * The poll runs under a context derived from the caller's, which is how it tells the code's expiry
 * from the caller's cancellation.
 */
#include "platform/oauth2/device.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/task_group.h"

namespace brinmor::platform::oauth2 {

namespace {

// Used when the server gave no interval, or one that is not positive.
constexpr Duration kDefaultInterval = 5 * Second;
// RFC 8628 3.5: each "slow_down" adds 5 s to the interval for good.
constexpr Duration kSlowDownStep = 5 * Second;

// Absent and null members keep their defaults and a member of the wrong type fails the whole
// answer; device_code is the one member that must be there.
Result<DeviceAuthResponse> ParseDeviceAuth(const std::string& body) {
  using json = nlohmann::json;
  // With exceptions turned off, malformed input yields a discarded value, which the next line
  // turns into an error.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("oauth2: the device authorization answer is not a JSON object");
  DeviceAuthResponse r;
  // Leaves out untouched when the member is missing, which is what lets a second name be tried for
  // the verification URI.
  auto str = [&doc](const char* name, std::string& out) -> Status {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("oauth2: member %q of the answer is not a string", std::string(name));
    out = it->get<std::string>();
    return {};
  };
  auto num = [&doc](const char* name, int64_t& out) -> Status {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_number()) return Errorf("oauth2: member %q of the answer is not a number", std::string(name));
    // A fraction is cut off, so 5.9 becomes 5; a number in quotes has already failed above.
    out = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
    return {};
  };
  BRINMOR_TRY(str("device_code", r.DeviceCode));
  BRINMOR_TRY(str("user_code", r.UserCode));
  BRINMOR_TRY(str("verification_uri", r.VerificationURI));
  // Some servers name it after an earlier draft.
  if (r.VerificationURI.empty()) BRINMOR_TRY(str("verification_url", r.VerificationURI));
  BRINMOR_TRY(str("verification_uri_complete", r.VerificationURIComplete));
  BRINMOR_TRY(num("expires_in", r.ExpiresIn));
  BRINMOR_TRY(num("interval", r.Interval));
  if (r.DeviceCode.empty()) return Error("oauth2: the device authorization answer has no device_code");
  return r;
}

}  // namespace

asio::awaitable<Result<DeviceAuthResponse>> DeviceAuthorization(Context ctx, Config config, std::string device_url,
                                                                std::vector<std::string> scopes,
                                                                std::string code_challenge) {
  http::Values form;
  if (!scopes.empty()) form.Set("scope", internal::JoinScopes(scopes));
  if (!code_challenge.empty()) {
    form.Set("code_challenge", std::move(code_challenge));
    form.Set("code_challenge_method", "S256");
  }
  // A public client names itself in the form whatever the authentication style (RFC 8628 3.1),
  // and a device has no secret to send empty.
  if (config.Style == AuthStyle::kInHeader) form.Set("client_id", config.ClientID);
  // config is this coroutine's own copy, so the caller's setting is not changed.
  config.SendEmptySecret = false;
  BRINMOR_CO_TRY_ASSIGN(auto body, co_await internal::PostForm(ctx, std::move(config), std::move(device_url), std::move(form)));
  co_return ParseDeviceAuth(body);
}

asio::awaitable<Result<TokenResponse>> PollDeviceToken(Context ctx, Config config, std::string token_url,
                                                       DeviceAuthResponse device, PollOptions options) {
  Duration interval = device.Interval > 0 ? device.Interval * Second : kDefaultInterval;
  WaitFunc wait = options.Wait ? options.Wait : WaitFunc(&Sleep);
  config.SendEmptySecret = false;
  Context poll_ctx = ctx;
  // Does nothing until a deadline is set, so each exit can call cancel without asking whether
  // there is one.
  CancelFunc cancel = [] {};
  if (device.ExpiresIn > 0) std::tie(poll_ctx, cancel) = WithTimeout(ctx, device.ExpiresIn * Second);
  for (;;) {
    // Waiting comes first, so even the first request is sent one interval after the start.
    Status waited = co_await wait(poll_ctx, interval);
    if (!waited) {
      cancel();
      // The parent's end is the caller's; the poll's own deadline is the device code's expiry.
      if (ctx.Err()) co_return ctx.Err();
      co_return Error("oauth2: device code expired");
    }
    // Built anew each round because the request below takes it by move.
    http::Values form;
    form.Set("grant_type", kDeviceCodeGrantType);
    form.Set("device_code", device.DeviceCode);
    if (!options.Scopes.empty()) form.Set("scope", internal::JoinScopes(options.Scopes));
    if (!options.CodeVerifier.empty()) form.Set("code_verifier", options.CodeVerifier);
    auto token = co_await RequestToken(poll_ctx, config, token_url, std::move(form));
    if (token) {
      cancel();
      co_return token;
    }
    // Empty when the failure carries no OAuth error code, such as a lost connection; that also
    // ends the poll.
    const std::string code = ErrorCode(token.error());
    if (code == "slow_down") {
      interval += kSlowDownStep;
    } else if (code != "authorization_pending") {
      cancel();
      // A cancellation during the request is reported as the caller's own, not as the request's
      // failure.
      if (ctx.Err()) co_return ctx.Err();
      co_return std::unexpected(token.error());
    }
  }
}

}  // namespace brinmor::platform::oauth2
