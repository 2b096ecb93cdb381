#pragma once

// What a TCP socket's settings are, read back from the system, for tests that check a setting
// by its effect on the socket.

#include <ostream>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net::testing {

struct TcpSettings {
  bool NoDelay = false;  // TCP_NODELAY, as the kernel reports it
  bool KeepAlive = false;  // SO_KEEPALIVE, as the kernel reports it
  int KeepIdle = 0;      // seconds before the first probe
  int KeepInterval = 0;  // seconds between probes
  bool operator==(const TcpSettings&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TcpSettings& s);

// The settings of the socket of the TCP connection of platform/net that conn is, or wraps; an
// error when there is none.
Result<TcpSettings> ReadTcpSettings(const ConnPtr& conn);

}  // namespace brinmor::platform::net::testing
