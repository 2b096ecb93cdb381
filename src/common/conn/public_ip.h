#pragma once

// The host's public addresses as an outside service sees them. The service answers a GET at its
// root with the caller's address and a line feed, on one endpoint reachable over IPv4 only and
// one reachable over IPv6 only.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace brinmor::common::conn {

namespace asio = boost::asio;

// Where the lookups go; tests point them at a loopback fake.
struct PublicIPService {
  std::string IPv4Endpoint = "https://ipv4.icanhazip.com/";
  std::string IPv6Endpoint = "https://ipv6.icanhazip.com/";
};

// One address lookup.
using IPLookupFunc = std::function<asio::awaitable<Result<platform::net::IP>>(Context ctx)>;

// The public address from the service's IPv4-only or IPv6-only endpoint. The context bounds the
// call; there is no other time limit.
asio::awaitable<Result<platform::net::IP>> GetMyIPv4(Context ctx, PublicIPService service = {});
asio::awaitable<Result<platform::net::IP>> GetMyIPv6(Context ctx, PublicIPService service = {});

// GetMyIPsFromFuncs with GetMyIPv6, then GetMyIPv4.
asio::awaitable<Result<std::vector<platform::net::IP>>> GetMyIPs(Context ctx, PublicIPService service = {});

// Calls every lookup in order and returns the addresses of those that succeeded, in call order.
// When none did: the last lookup's error, or "could not fetch IP address" for an empty list.
asio::awaitable<Result<std::vector<platform::net::IP>>> GetMyIPsFromFuncs(Context ctx, std::vector<IPLookupFunc> lookups);

namespace internal {
// GET endpoint; the body, less its trailing line feeds, parsed as an IP address.
asio::awaitable<Result<platform::net::IP>> FetchPublicIP(Context ctx, std::string endpoint);
}  // namespace internal

}  // namespace brinmor::common::conn
