#pragma once

// HMAC-signed requests: the caller signs a canonical form of the request (method, path and
// query, timestamp, its name, chosen header fields, body) with a shared key, and its name
// becomes the authenticated principal.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/http/hmac_config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http::hmac {

namespace asio = boost::asio;

inline constexpr Sentinel ErrMissingAuthHeader{"missing auth header"};
inline constexpr Sentinel ErrInvalidAuthScheme{"invalid auth scheme"};
inline constexpr Sentinel ErrInvalidAuthHeaderFormat{"invalid authorization header format"};
inline constexpr Sentinel ErrInvalidTimestampFormat{"invalid timestamp format"};
inline constexpr Sentinel ErrTimestampExpired{"request timestamp expired"};
inline constexpr Sentinel ErrTimestampInFuture{"request timestamp too far in the future"};
inline constexpr Sentinel ErrMissingSignedHeaders{"missing signed headers"};
inline constexpr Sentinel ErrSignedHeadersMismatch{"signed headers do not match server configuration"};
inline constexpr Sentinel ErrRequestBodyTooLarge{"request body exceeds maximum size limit"};
inline constexpr Sentinel ErrInvalidAuthToken{"invalid auth token"};

inline constexpr int64_t kDefaultMaxRequestSize = 10 << 20;

struct Options {
  // The current time in Unix seconds; null: the system clock.
  std::function<int64_t()> Now;
};

class Handler {
 public:
  // Config as NewHandler fills it.
  Handler(ServerConfig config, Options options);

  const ServerConfig& Config() const;
  // The request's context with the signer's name as the authenticated principal. The body is
  // read (within the size limit) and put back in memory for the next handler.
  asio::awaitable<Result<Context>> AuthRequest(platform::http::Request& r) const;
  // Every refusal is 401 "Unauthorized"; the cause stays in the server.
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

// Fills the duration defaults; "hmac: shared key must not be empty".
Result<std::unique_ptr<Handler>> NewHandler(ServerConfig config, Options options = {});

// The bytes that are signed.
std::string CanonicalData(const platform::http::Request& r, std::string_view principal, std::string_view timestamp,
                          const std::vector<std::string>& signed_headers, std::string_view body);
// HMAC-SHA256 of data with key: the 32 bytes, and as 64 lower-case hexadecimal digits.
Result<std::string> KeyBytes(std::string_view key, std::string_view data);
Result<std::string> Key(std::string_view key, std::string_view data);

}  // namespace brinmor::auth::http::hmac
