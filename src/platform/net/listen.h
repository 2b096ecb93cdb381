#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

class Loops;

// Settings of the TCP connections a listener accepts. They are set once, on the listening
// socket, whose settings Linux copies to each socket it accepts, so that an accepted connection
// costs no system call for them (nor for TcpConn calls that ask for the same again).
struct TcpListenOptions {
  // TCP keep-alive on, with this idle time before the first probe and between probes (as
  // TcpConn::SetKeepAlivePeriod); none: off, as the system makes sockets.
  std::optional<Duration> KeepAlive;
  // For ListenPerLoop: the loops take turns at one queue of pending connections (the same
  // listening socket, a descriptor of it on each loop) instead of each having a queue of its
  // own that the kernel fills by a hash of the peer. A connection then waits only while every
  // loop is busy, not while the one its hash chose is; a sleeping loop may be woken for a
  // connection that another takes first.
  bool OneQueue = false;
};

struct ListenOptions {
  // Accepted connections are handed to these loops in turn: each socket is made on its loop
  // at accept, so its owner runs it there (Executor()). None: they stay on the listener's loop.
  net::Loops* Loops = nullptr;
  TcpListenOptions Tcp = {};
};

// Listens on `address` for `network`:
//   "tcp", "tcp4", "tcp6": "host:port"; an empty host listens on every address (IPv6 and
//     IPv4 where the host has both), port 0 picks a free port (Address() tells which).
//     SO_REUSEADDR is set. A host name is resolved, and its addresses are tried in order.
//   "unix": a socket path; the file is removed again when the listener is closed.
// Accept runs on `executor` (an event loop, or a strand over one). When the process runs out
// of descriptors (or of socket memory) Accept waits and tries again, from 5 ms doubling up to
// 1 s, instead of failing: the pending connections stay queued in the kernel until
// descriptors are free again. Cancelling the caller or closing the listener ends the wait.
Result<ListenerPtr> Listen(asio::any_io_executor executor, std::string_view network, std::string_view address,
                           ListenOptions options = {});

// Listens on a TCP address (as Listen) with one listener per loop, listener i accepting on
// loops.Get(i) and making its connections there: the acceptors share the address through
// SO_REUSEPORT, and the kernel spreads new connections over them, so that no connection is
// handed from one loop to another at accept. Every listener must be accepted from (the
// connections the kernel gives to one that is not wait in its queue); closing one leaves the
// others open. Port 0 picks one free port for all of them. Any process of the same user may
// join the address with SO_REUSEPORT too. With tcp.one_queue the listeners share one
// listening socket instead (no SO_REUSEPORT): any of them takes the next connection.
Result<std::vector<ListenerPtr>> ListenPerLoop(Loops& loops, std::string_view network, std::string_view address,
                                               TcpListenOptions tcp = {});

}  // namespace brinmor::platform::net
