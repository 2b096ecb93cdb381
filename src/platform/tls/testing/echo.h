#pragma once

// A local service for tests that carry TLS through a tunnel: it answers one line.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/net/conn.h"
#include "platform/tls/conn.h"

namespace brinmor::platform::tls::testing {

// Handshakes as the TLS server on `raw` (for 10 s at most), reads up to the first newline, answers
// "echo: " and what it read, closes its writing side, then the connection.
boost::asio::awaitable<void> EchoLine(net::ConnPtr raw, std::shared_ptr<const ServerContext> config);

}  // namespace brinmor::platform::tls::testing
