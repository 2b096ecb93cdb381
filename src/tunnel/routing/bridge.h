#pragma once

// The one way a routed connection reaches its backend: dial (or open a stream), a PROXY header,
// an optional pre-dialogue, then both directions copied with half-close until both have ended.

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

// The TCP keep-alive period a bridge sets when its own is zero. The proxy's listeners give it to
// the connections they accept from the start, so that such a bridge sets nothing on them.
inline constexpr Duration kDefaultKeepAlivePeriod = 60 * Second;
// How long a carried connection may move no byte either way before both sides are closed, when
// BridgeOptions::IdleTimeout is zero.
inline constexpr Duration kDefaultIdleTimeout = 3600 * Second;
// How long, once one side has finished sending, the other may send nothing before both are
// closed, when BridgeOptions::HalfCloseTimeout is zero: a peer that never answers a finished
// side would otherwise hold both connections for ever.
inline constexpr Duration kDefaultHalfCloseTimeout = 60 * Second;

// Opens the backend connection of a bridge, on the calling coroutine's loop.
using DialFunc = std::function<asio::awaitable<Result<platform::net::ConnPtr>>(Context ctx, std::string network,
                                                                                std::string address)>;

// How connections are carried to one backend: read, never written, by Bridge, so one value
// serves any number of connections at once.
struct BridgeOptions {
  // The backend address, host and port joined by a colon, passed unchanged to DialContext.
  std::string Addr;
  // Zero: kDefaultKeepAlivePeriod; negative: keep-alive left as it is (accepted sockets have the default).
  Duration KeepAlivePeriod;
  // Zero: 10 s; negative: no time-out of its own.
  Duration DialTimeout;
  // Absent: a TCP dial.
  DialFunc DialContext;
  // Absent: log the failure and close the incoming connection.
  std::function<void(platform::net::ConnPtr incoming, Error err)> OnDialError;
  // 0: no PROXY header; 1 or 2: that version, built from the incoming connection's addresses.
  int ProxyProtocolVersion = 0;
  // Extension fields of a version 2 header, in this order, for connections that bring none.
  std::vector<platform::proxyproto::TLV> TLVs;
  // A pre-dialogue with the backend before the copy (incoming is a routing Conn when routing peeked).
  // Absent: none. A failure is handled as a failed dial.
  std::function<asio::awaitable<Status>(platform::net::ConnPtr incoming, platform::net::ConnPtr backend)>
      NegotiateBackendFunc;
  // Called once both connections are ready, just before the copy starts.
  std::function<void(const platform::net::ConnPtr& incoming, const platform::net::ConnPtr& backend)> AccessLogger;
  // Where dial and copy failures are logged.
  tunnel::routing::Logger Logger;
  // The loop that carried connections run on; none: where they were accepted.
  std::optional<asio::any_io_executor> Executor;
  // Both directions open and no byte moved for this long: both connections are closed. Zero:
  // kDefaultIdleTimeout; negative: no limit.
  Duration IdleTimeout;
  // One direction ended and the other moved no byte for this long: both connections are closed.
  // Zero: kDefaultHalfCloseTimeout; negative: no limit.
  Duration HalfCloseTimeout;
};

// Carries conn to the backend of options and owns it: dials (bounded by ctx and DialTimeout),
// sets TCP keep-alive, writes the PROXY header, runs the pre-dialogue, then copies both ways,
// half-closing each side as its direction ends, and returns once both directions have ended and
// both connections are closed. A connection that moves no byte for the idle limit, or for the
// half-close limit once one direction has ended, is closed on both sides (the limits are
// approximate: they are looked at a few times per limit, not per read). tlvs are this connection's extension fields, in place of
// options->TLVs when not empty. The end of ctx, or the cancellation of the calling task (with
// throw_if_cancelled off, so that the bridge still waits for its other direction), stops it:
// both connections are closed, and nothing is logged for it. options must outlive the call; run
// it on conn's loop.
asio::awaitable<void> Bridge(Context ctx, const BridgeOptions* options, platform::net::ConnPtr conn,
                             std::vector<platform::proxyproto::TLV> tlvs = {});

// The PROXY header a bridge writes to its backend for `incoming` (none for version 0): the one the
// incoming connection itself arrived with, or one built from its addresses.
Result<std::optional<platform::proxyproto::Header>> ProxyHeaderFor(const platform::net::ConnPtr& incoming, int version,
                                                                   const std::vector<platform::proxyproto::TLV>& tlvs);

}  // namespace brinmor::tunnel::routing
