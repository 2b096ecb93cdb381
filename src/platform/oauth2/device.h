#pragma once

// The device authorization grant (RFC 8628) with PKCE: the client asks for a device code, shows
// the user where to confirm it, and polls the token endpoint until the user has.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/oauth2/client.h"

namespace brinmor::platform::oauth2 {

inline constexpr char kDeviceCodeGrantType[] = "urn:ietf:params:oauth:grant-type:device_code";

// The device authorization answer (RFC 8628 3.2).
struct DeviceAuthResponse {
  std::string DeviceCode = {};  // "device_code": sent back with every poll; never shown to the user
  std::string UserCode = {};  // "user_code": what the user types at VerificationURI
  std::string VerificationURI = {};  // "verification_uri": where the user goes to approve
  // The verification URI with the user code in it, when the server gives one.
  std::string VerificationURIComplete = {};
  int64_t ExpiresIn = 0;  // seconds; 0: the poll runs until its context ends
  int64_t Interval = 0;   // seconds between polls; 0: 5
};

// Asks for a device code; scope is sent when scopes are given, the challenge always.
asio::awaitable<Result<DeviceAuthResponse>> DeviceAuthorization(Context ctx, Config config, std::string device_url,
                                                                std::vector<std::string> scopes,
                                                                std::string code_challenge);

// Waits d, or fails with the context's error when it ends first.
using WaitFunc = std::function<asio::awaitable<Status>(Context ctx, Duration d)>;

struct PollOptions {
  std::vector<std::string> Scopes = {};  // "scope" of each poll; none sent when empty
  std::string CodeVerifier = {};  // "code_verifier" of the PKCE challenge sent earlier; none when empty
  // The wait between polls; null: a timer.
  WaitFunc Wait;
};

// Polls the token endpoint every Interval seconds, 5 s more after each "slow_down", going on after
// "authorization_pending" and stopping at any other answer, once the device code has expired
// ("oauth2: device code expired"), or when ctx ends.
asio::awaitable<Result<TokenResponse>> PollDeviceToken(Context ctx, Config config, std::string token_url,
                                                       DeviceAuthResponse device, PollOptions options);

}  // namespace brinmor::platform::oauth2
