#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::platform::net {

// Why SplitHostPort refused an address; the error's text is "address <text>: <reason>".
inline constexpr Sentinel ErrMissingPort{"missing port in address"};
inline constexpr Sentinel ErrTooManyColons{"too many colons in address"};
inline constexpr Sentinel ErrMissingBracket{"missing ']' in address"};
inline constexpr Sentinel ErrUnexpectedOpenBracket{"unexpected '[' in address"};
inline constexpr Sentinel ErrUnexpectedCloseBracket{"unexpected ']' in address"};

struct HostPort {
  std::string Host;  // brackets removed; may be empty (":80"), may hold a "%zone"
  std::string Port;  // as written; not checked to be a number
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port. The host may be
// empty (":80"); an IPv6 literal must stand in brackets. The port is not checked.
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when host holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace brinmor::platform::net
