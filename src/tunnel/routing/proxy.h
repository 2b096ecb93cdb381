#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/net/conn.h"
#include "platform/net/copy.h"
#include "platform/net/loops.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::tunnel::routing {

namespace asio = boost::asio;

namespace internal {
struct ProxyState;
struct RouteTable;
}  // namespace internal

// Where the proxy's messages go: one line at a time. Absent: standard error, each line
// prefixed with the local date and time.
using Logger = std::function<void(std::string_view line)>;

// Writes one line through logger, or to standard error when it is empty.
void LogLine(const Logger& logger, std::string_view line);

// Takes the connections that a route hands it.
class Target {
 public:
  virtual ~Target() = default;
  // Serves conn and owns it from now on: closes it when done. Runs on conn's loop, as a task of
  // the proxy: its stop ends ctx and cancels the task (the operation it awaits ends at once), and
  // waits for the target to end, closing conn.
  virtual asio::awaitable<void> HandleConn(Context ctx, platform::net::ConnPtr conn) = 0;
  // The loop that this target's connections should run on (a tunnel's loop): a routed
  // connection is moved there once, before HandleConn. None: the connection stays where it
  // was accepted.
  virtual std::optional<asio::any_io_executor> Loop() const { return std::nullopt; }
  // The target's text form in log lines.
  virtual std::string String() const { return "target"; }
};

using TargetPtr = std::shared_ptr<Target>;

// A route id: 16 random bytes in the form of a version 4 UUID.
struct RouteId {
  std::array<uint8_t, 16> Bytes{};  // all zero: no route
  static RouteId New();
  std::string String() const;
  bool operator==(const RouteId&) const = default;
};

// Why the proxy dropped a connection itself.
using RejectReason = std::string_view;
inline constexpr RejectReason kOverCapacity = "over_capacity";
inline constexpr RejectReason kHandshakeTimeout = "handshake_timeout";
inline constexpr RejectReason kNoRoute = "no_route";
inline constexpr RejectReason kNoData = "no_data";
inline constexpr RejectReason kNoSNI = "no_sni";
inline constexpr RejectReason kNotTLS = "not_tls";
inline constexpr RejectReason kNegotiationFailed = "negotiation_failed";
inline constexpr RejectReason kNoStartTLS = "no_starttls";

// Wrapped by every refusal of a pre-dialogue whose client did not go on to TLS.
inline constexpr Sentinel ErrNoStartTLS{"client did not start TLS"};

// Decides whether a server name read from a ClientHello (or an HTTP host) is one a route takes.
using Matcher = std::function<bool(Context ctx, std::string_view host_name)>;

// The target for a server name, or null when there is none.
using SNITargetFunc = std::function<TargetPtr(Context ctx, std::string_view server_name)>;

// A pre-dialogue: speaks with the client before routing (a STARTTLS opening), closes the
// connection when it fails, and returns the bytes it read beyond its end, which routing then
// peeks at first. Must be a named coroutine (bound with std::bind_front when it has state).
using NegotiateFunc = std::function<asio::awaitable<Result<std::vector<uint8_t>>>(platform::net::ConnPtr conn)>;

// The bytes that routing read ahead, without consuming them: routes peek, the target is
// handed them back in front of the connection.
class PeekReader {
 public:
  explicit PeekReader(platform::net::ConnPtr conn) : conn_(std::move(conn)) {}
  // Starting with bytes already read from conn.
  PeekReader(platform::net::ConnPtr conn, std::vector<uint8_t> read_ahead)
      : conn_(std::move(conn)), buf_(std::move(read_ahead)) {}
  // Makes at least n bytes available (at most kPeekSize); fails with the read's error, or
  // with ErrBufferFull when n is beyond the read-ahead size.
  asio::awaitable<Result<std::span<const uint8_t>>> Peek(size_t n);
  std::span<const uint8_t> Buffered() const { return buf_; }
  // The server name of the ClientHello at the front, read once and remembered.
  asio::awaitable<std::string> ServerName();
  // Moves the bytes read so far out.
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  platform::net::ConnPtr conn_;
  std::vector<uint8_t> buf_;
  std::optional<std::string> server_name_;
  Error err_;
};

inline constexpr Sentinel ErrBufferFull{"tcpproxy: read-ahead buffer full"};

// One route of a listen address: it only peeks, and may report a host name even when it does
// not match.
class Route {
 public:
  virtual ~Route() = default;
  struct Match {
    TargetPtr Target;  // null: no match
    std::string HostName;  // the SNI or Host name the route read; empty: none found
  };
  virtual asio::awaitable<Match> Matches(PeekReader& reader) = 0;
};

// The connection that a target is handed when routing peeked at bytes: those bytes come
// first, then the connection's own. Every other operation passes to the connection, and a copy
// from it reads the connection underneath directly once the peeked bytes are read.
class Conn final : public platform::net::WrappedConn {
 public:
  Conn(platform::net::ConnPtr inner, std::string host_name, std::vector<uint8_t> peeked);

  bool PassesBytesOn() const override { return true; }
  bool HoldsInput() const override { return !Peeked().empty(); }

  const std::string& HostName() const { return host_name_; }
  // The peeked bytes not read yet.
  std::span<const uint8_t> Peeked() const { return std::span<const uint8_t>(peeked_).subspan(peeked_pos_); }
  void ClearPeeked();

  // Peeked bytes first, never mixed with fresh bytes in one call.
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override;
  asio::awaitable<Result<size_t>> ReadWhenReady(platform::net::MutableBytes buf) override;
  // The peeked bytes not read yet go with the moved connection.
  Result<platform::net::ConnPtr> MoveTo(const asio::any_io_executor& target) override;

 private:
  // Hands out peeked bytes; false when none are left.
  bool TakePeeked(platform::net::MutableBytes buf, size_t& n);

  std::string host_name_;
  std::vector<uint8_t> peeked_;
  size_t peeked_pos_ = 0;
};

// Opens a listener for a listen address.
using ListenFunc = std::function<Result<platform::net::ListenerPtr>(std::string_view network, std::string_view address)>;

// Listens on TCP addresses and hands each accepted connection to the target that the routes
// of its address choose.
class Proxy {
 public:
  struct Options {
    // Where accepted connections are spread (each socket is made on its loop); none: the
    // proxy's own executor. Used by the default listen only.
    platform::net::Loops* Loops = nullptr;
    // How listeners are opened; absent: TCP listen on the address.
    tunnel::routing::ListenFunc ListenFunc;
    // The lines that any connection can cause (no route, the default target taken) are written
    // once per log::kRepeatInterval each, with the count of those held back.
    tunnel::routing::Logger Logger;
    // The time those intervals are counted on; none: the steady clock.
    std::function<TimePoint()> LogClock;
    // When positive, the deadline for routing each connection; otherwise routing waits at most
    // ClientHelloTimeout for the bytes it peeks at, so idle connections cannot pile up.
    Duration HandshakeTimeout;
    Duration ClientHelloTimeout = 10 * Second;
    // When positive, the number of connections served at once across all addresses.
    int64_t MaxConnections = 0;
    // Called whenever the proxy drops a connection itself; must not block.
    std::function<void(std::string_view listen_address, RejectReason reason)> OnReject;
  };

  Proxy(asio::any_io_executor executor, Options options);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  // Closes the listeners and ends the connections being served, without waiting for them (Stop
  // does).
  ~Proxy();

  RouteId AddRoute(std::string_view listen_address, TargetPtr target);
  // Server names are compared without regard to letter case, as TLS names are.
  RouteId AddSNIRoute(std::string_view listen_address, std::string_view server_name, TargetPtr target);
  RouteId AddSNIMatchRoute(std::string_view listen_address, Matcher matcher, TargetPtr target);
  // The target is looked up by the server name on every connection.
  RouteId AddSNIRouteFunc(std::string_view listen_address, SNITargetFunc fn);
  // Routes plain-text HTTP by the host of its request (an absolute target's, else the Host
  // header's); a request with two Host headers, or that does not parse, has none. The host is
  // compared without regard to case.
  RouteId AddHTTPHostRoute(std::string_view listen_address, std::string_view host, TargetPtr target);
  RouteId AddHTTPHostMatchRoute(std::string_view listen_address, Matcher matcher, TargetPtr target);
  // Sets (replaces) the pre-dialogue that every connection of the address goes through before
  // routing, and adds an SNI route for the ClientHello that follows it.
  RouteId AddSNIStartTLSFunc(std::string_view listen_address, NegotiateFunc negotiate, SNITargetFunc fn);
  // AddSNIStartTLSFunc with the SMTP opening, announcing host_name, or the IMAP one.
  RouteId AddSMTPSNIRouteFunc(std::string_view listen_address, std::string host_name, SNITargetFunc fn);
  RouteId AddIMAPSNIRouteFunc(std::string_view listen_address, SNITargetFunc fn);
  void SetDefaultTarget(std::string_view listen_address, TargetPtr target);
  // Whether connections to this address begin with a PROXY header (read once Start has run).
  void EnableProxyProtocol(std::string_view listen_address, bool enable);
  void RemoveRouteById(std::string_view listen_address, const RouteId& id);

  // Opens a listener per address and serves them; "already started" on a second call.
  Status Start();
  // Waits for the first listener error (after Close: common::conn::ErrClosed); only after a
  // successful Start.
  asio::awaitable<Status> Wait(Context ctx);
  asio::awaitable<Status> Run(Context ctx);
  // Closes every listener; does not wait, and the connections being served go on.
  Status Close();
  // Closes every listener, then ends every connection's task (see Target::HandleConn; a bridge
  // closes both its sides) and waits for them all, within budget: true when every task has ended.
  // Once it has, nothing runs on for the proxy. The proxy must outlive the wait.
  asio::awaitable<bool> Stop(Duration budget);

  // The addresses the listeners are bound to, in opening order (a port 0 resolved).
  std::vector<platform::net::Addr> Addresses() const;

 private:
  std::shared_ptr<internal::RouteTable> TableFor(std::string_view listen_address);
  RouteId AddRoute(std::string_view listen_address, std::shared_ptr<Route> route);

  asio::any_io_executor executor_;
  std::shared_ptr<internal::ProxyState> state_;
  TaskGroup tasks_;  // the accept loops
};

inline constexpr Sentinel ErrAlreadyStarted{"already started"};

}  // namespace brinmor::tunnel::routing
