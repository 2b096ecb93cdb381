#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brinmor::agent::status {

// The management console's URL for its listen address: an unspecified or empty host becomes
// localhost, an IPv6 host stands in brackets; an address without a port is used as it is.
std::string ConsoleURL(std::string_view address);

// "scheme://host:port" for every non-empty host, in order; none when the scheme or the port is
// empty. Hosts are written as given (an IPv6 address is not bracketed).
std::vector<std::string> EndpointURLs(std::string_view scheme, std::string_view port,
                                      const std::vector<std::string>& hosts);

}  // namespace brinmor::agent::status
