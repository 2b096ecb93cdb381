#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"

namespace brinmor::platform::tls {

// net::Dial, then a client handshake bounded by ctx. The server name to verify is the
// configuration's, else the host of address.
asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string network, std::string address,
                                      std::shared_ptr<const ClientContext> config);

}  // namespace brinmor::platform::tls
