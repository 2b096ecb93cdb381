#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "platform/base/result.h"
#include "platform/tls/config.h"

namespace brinmor::common::tlsconfig {

namespace asio = boost::asio;

// What one certificate source (an "arm") builds: server TLS settings, or none when its record
// is unset. The common settings are applied afterwards by NewServerTLSConfig.
using TLSConfigResult = Result<std::optional<platform::tls::ServerConfig>>;

// The maker of one arm, with its settings captured.
using TLSConfigFunc = std::function<asio::awaitable<TLSConfigResult>()>;

}  // namespace brinmor::common::tlsconfig
