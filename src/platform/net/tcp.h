#pragma once

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// A half-close of a TCP connection that the peer has already left (reset or timed out): there
// is no one left to tell that nothing more comes.
inline constexpr Sentinel ErrNotConnected{"transport endpoint is not connected"};

// A TCP connection, as Dial("tcp", ...) and the listeners of Listen("tcp", ...) make them:
// a Conn with the socket settings TCP offers. Delay (Nagle) is off from the start. Reach it
// from a ConnPtr with std::dynamic_pointer_cast<TcpConn>. Call these on the connection's
// executor.
class TcpConn : public Conn {
 public:
  virtual Status SetKeepAlive(bool on) = 0;
  // The idle time before the first probe and the time between probes.
  virtual Status SetKeepAlivePeriod(Duration period) = 0;
  virtual Status SetNoDelay(bool on) = 0;
};

}  // namespace brinmor::platform::net
