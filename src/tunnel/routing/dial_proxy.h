#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/proxyproto/header.h"
#include "tunnel/routing/proxy.h"

namespace brinmor::tunnel::routing {

// The TCP keep-alive period DialProxy sets when its own is zero. The proxy's listeners give it to
// the connections they accept from the start, so that such a DialProxy sets nothing on them.
inline constexpr Duration kDefaultKeepAlivePeriod = 60 * Second;

// Opens the backend connection of a DialProxy, on the calling coroutine's loop.
using DialFunc = std::function<asio::awaitable<Result<platform::net::ConnPtr>>(Context ctx, std::string network,
                                                                                std::string address)>;

// The target that carries a connection to a backend: dials it, writes a PROXY header first
// when asked to, then copies both ways until both directions have ended, half-closing each
// side as its direction finishes. A value read, never written, by HandleConn: one may serve
// many connections at once.
class DialProxy final : public Target {
 public:
  // The backend address, host and port joined by a colon, passed unchanged to DialContext.
  std::string Addr;
  // Zero: kDefaultKeepAlivePeriod; negative: TCP keep-alive is left as it is (on the incoming
  // side, as the proxy's listener made it: on, at kDefaultKeepAlivePeriod).
  Duration KeepAlivePeriod;
  // Zero: 10 s; negative: no time-out of its own.
  Duration DialTimeout;
  // Absent: a TCP dial.
  DialFunc DialContext;
  // Absent: log the failure and close the incoming connection.
  std::function<void(platform::net::ConnPtr incoming, Error err)> OnDialError;
  // 0: no PROXY header; 1 or 2: that version, built from the incoming connection's addresses.
  int ProxyProtocolVersion = 0;
  // Extension fields of a version 2 header, in this order.
  std::vector<platform::proxyproto::TLV> TLVs;
  // A pre-dialogue with the backend before the copy starts (incoming is a tunnel::routing::Conn when
  // routing peeked).
  std::function<asio::awaitable<Status>(platform::net::ConnPtr incoming, platform::net::ConnPtr backend)>
      NegotiateBackendFunc;
  std::function<void(const platform::net::ConnPtr& incoming, const platform::net::ConnPtr& backend)> AccessLogger;
  tunnel::routing::Logger Logger;
  // The loop that carried connections run on; none: where they were accepted.
  std::optional<asio::any_io_executor> Executor;

  asio::awaitable<void> HandleConn(Context ctx, platform::net::ConnPtr conn) override;
  std::optional<asio::any_io_executor> Loop() const override { return Executor; }
  std::string String() const override;
};

// A DialProxy to addr with every other field at its zero value.
std::shared_ptr<DialProxy> To(std::string addr);

// The PROXY header DialProxy writes to its backend for `incoming` (none for version 0): the
// one the incoming connection itself arrived with, or one built from its addresses.
Result<std::optional<platform::proxyproto::Header>> ProxyHeaderFor(const platform::net::ConnPtr& incoming, int version,
                                                                   const std::vector<platform::proxyproto::TLV>& tlvs);

}  // namespace brinmor::tunnel::routing
