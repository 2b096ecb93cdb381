#pragma once

// The first layer over a reverse tunnel's session: every stream the tunnel server opens begins
// with a PROXY header that names the public client. Each stream's header is read in a task of
// its own (at most the header time-out), so a stream that sends nothing holds up no other, and
// Accept hands on only streams whose header came through, with the client's address as their
// remote address. A stream without a header in time, or with a bad one, is closed alone.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/proxyproto/conn.h"

namespace brinmor::tunnel::client {

namespace asio = boost::asio;

struct HeaderListenerOptions {
  platform::proxyproto::Options Header;  // how each stream's header is read: its policy and time-out
  // Streams whose header is being read or that wait for Accept, at most; the session's own
  // accept backlog waits behind them.
  size_t Backlog = 256;
  platform::log::Logger Logger;
};

// Accepts from inner on `executor` (the session's loop) until inner fails or Close; Accept then
// returns inner's error, or ErrClosed after Close. Close closes inner.
platform::net::ListenerPtr NewHeaderListener(platform::net::ListenerPtr inner, asio::any_io_executor executor,
                                    HeaderListenerOptions options);

}  // namespace brinmor::tunnel::client
