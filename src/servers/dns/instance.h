#pragma once

// A running DNS server made from a configuration text: every server block's chain, served on
// each of its addresses. "dns://" is UDP and TCP, "tls://" DNS over TLS (RFC 7858, needs a tls
// directive), "https://" DNS over HTTPS (RFC 8484 at /dns-query; plain HTTP without a tls
// directive). A malformed query is answered FORMERR and a failing handler SERVFAIL; neither
// stops the server. With loops, the chain answers on all of them at once: its handlers are
// called from several threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "servers/dns/plugin.h"

namespace brinmor::platform::net {
class Loops;
}

namespace brinmor::servers::dns {

struct InstanceOptions {
  platform::log::Logger Logger;          // the plug-ins' and the listeners' lines
  Duration IdleTimeout = 10 * Second;    // a stream connection with no query for this long is closed
  Duration HandshakeTimeout = 10 * Second;
  // The event loops that answer: a UDP socket of each dns:// address on every loop (sharing the
  // address through SO_REUSEPORT, so the kernel spreads the datagrams over them), and stream
  // connections handed to the loops in turn. None: everything runs on the loop that started the
  // instance.
  platform::net::Loops* Loops = nullptr;
};

class Instance {
 public:
  virtual ~Instance() = default;
  // Closes every listener, socket and connection, each on its own loop, and returns once they
  // are closed (the ports can be bound again), within a few seconds; queries in flight are
  // dropped.
  virtual asio::awaitable<Status> Stop() = 0;
  // The bound addresses, "scheme://ip:port" (UDP and TCP of one dns:// address count once).
  virtual std::vector<std::string> Addresses() const = 0;
};

// Parses the text, builds each block's chain from the registry and binds every listener before
// it returns; any failure closes what was opened.
asio::awaitable<Result<std::unique_ptr<Instance>>> StartInstance(std::string text, const PluginRegistry& registry,
                                                                 InstanceOptions options);

// The answer to one query in wire form through the chain: FORMERR for what does not parse,
// SERVFAIL for a handler that failed or wrote nothing. Empty: nothing is sent (a response, or
// bytes too short to carry an ID).
asio::awaitable<std::vector<uint8_t>> AnswerQuery(Context ctx, HandlerPtr chain, std::vector<uint8_t> wire,
                                                  std::string transport, std::string remote);

}  // namespace brinmor::servers::dns
