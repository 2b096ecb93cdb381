#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::platform::acme {

namespace asio = boost::asio;

// The TXT strings of name (each record's character-strings joined), asked of the nameservers
// ("host:port" or "host"; empty: the system's resolvers from /etc/resolv.conf). A name without
// TXT records gives an empty list. Runs libldns on the blocking pool.
asio::awaitable<Result<std::vector<std::string>>> LookupTXT(Context ctx, std::string name,
                                                            std::vector<std::string> nameservers);

// Looks up name every interval until one of its TXT records is value; an error when timeout
// passes first (or the context ends).
asio::awaitable<Status> WaitForTXT(Context ctx, std::string name, std::string value,
                                   std::vector<std::string> nameservers, Duration timeout, Duration interval);

}  // namespace brinmor::platform::acme
