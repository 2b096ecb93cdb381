#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/proxyproto/conn.h"

namespace brinmor::platform::proxyproto {

// Where a listener reads the header of an accepted connection.
enum class HeaderReading : uint8_t {
  // In the connection's own task, on its first read: a client that sends nothing holds up
  // no one else. A refused connection is closed then, and its read fails.
  kOnFirstRead,
  // Inside Accept, one connection at a time (each bounded by the header timeout): a refused
  // connection is closed and the next one accepted, so callers only see connections whose
  // start was accepted and whose addresses are known.
  kInAccept,
};

// Accepts connections from a listener and wraps each in a Conn under the options.
class Listener final : public net::Listener {
 public:
  Listener(net::ListenerPtr inner, Options options, HeaderReading reading = HeaderReading::kOnFirstRead);

  // Errors of the listener underneath are returned unchanged.
  asio::awaitable<Result<net::ConnPtr>> Accept() override;
  void Close() override;
  net::Addr Address() const override;

  const net::ListenerPtr& Inner() const { return inner_; }

 private:
  net::ListenerPtr inner_;
  Options options_;
  HeaderReading reading_;
};

net::ListenerPtr NewListener(net::ListenerPtr inner, Options options,
                             HeaderReading reading = HeaderReading::kOnFirstRead);

}  // namespace brinmor::platform::proxyproto
