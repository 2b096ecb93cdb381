#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/wrapped_conn.h"
#include "platform/proxyproto/header.h"

namespace brinmor::platform::proxyproto {

namespace asio = boost::asio;

// What a connection may or must begin with.
enum class Policy : uint8_t {
  kRequire,   // a header must come first; a connection without one is refused
  kOptional,  // a header is used when present; a connection without one passes untouched
  kIgnore,    // a header is removed when present, but its addresses are not used
  kRefuse,    // a connection that begins with a header is refused
};

// Refusals of a connection's start. A header that does not come within the header timeout
// under kRequire fails with ErrNoProxyHeader wrapping net::ErrIOTimeout.
inline constexpr Sentinel ErrNoProxyHeader{"proxyproto: no PROXY protocol header"};
inline constexpr Sentinel ErrHeaderRefused{"proxyproto: PROXY protocol header refused"};

struct Options {
  proxyproto::Policy Policy = Policy::kRequire;  // what the connection may or must begin with
  // The header must arrive within this time of the first read of the connection (or of the
  // first ReadHeader); zero or less: no limit of its own.
  Duration HeaderTimeout = 10 * Second;
};

// A connection that begins with a PROXY header. The header is read on the first Read or
// ReadHeader; until then the connection reports its own addresses. Once a header with
// addresses (command PROXY) has been read under kRequire or kOptional, RemoteAddr and
// LocalAddr are its source and destination. Bytes read past the header are returned first.
// A refused start (see Policy), a malformed header or a failed read of the header closes the
// connection underneath; every later read fails with the same error. A copy from it reads the
// connection underneath directly once the header and the bytes read past it are handed out.
class Conn final : public net::WrappedConn {
 public:
  Conn(net::ConnPtr inner, Options options);

  bool PassesBytesOn() const override { return true; }
  bool HoldsInput() const override { return state_ != State::kDone || buf_pos_ < buf_.size() || eof_; }

  // Reads the header now if it has not been read. It is a read: not concurrent with Read.
  asio::awaitable<Status> ReadHeader();
  // The header that was read (kRequire, kOptional), or none: not read yet, no header there,
  // or a policy that does not use it.
  const std::optional<Header>& ProxyHeader() const { return header_; }
  bool HeaderRead() const { return state_ == State::kDone; }

  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override;
  // The header, when not read yet, is read first, into the connection's own buffer.
  asio::awaitable<Result<size_t>> ReadWhenReady(net::MutableBytes buf) override;
  // The header, or what is known of it, and the bytes read past it go with the moved connection.
  Result<net::ConnPtr> MoveTo(const asio::any_io_executor& target) override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  void SetReadDeadline(std::optional<TimePoint> t) override;

 private:
  enum class State : uint8_t { kPending, kReading, kDone, kFailed };

  // The deadline the connection underneath reads with while the header is read.
  std::optional<TimePoint> HeaderReadDeadline() const;
  Status Fail(Error err);
  // The bytes so far hold no header: pass them on (or refuse under kRequire).
  Status NoHeader(Error why);
  Status Accept(Parsed parsed);
  // Read or ReadWhenReady of the connection underneath, after the header and its leftovers.
  asio::awaitable<Result<size_t>> ReadFrom(net::MutableBytes buf, bool when_ready);
  // Hands out bytes read past the header; false when none are left.
  bool TakeBuffered(net::MutableBytes buf, size_t& n);

  Options options_;
  State state_ = State::kPending;
  Error err_;
  std::optional<Header> header_;
  std::vector<uint8_t> buf_;  // read but not yet handed out
  size_t buf_pos_ = 0;
  bool eof_ = false;  // the connection underneath has ended while the header was read
  std::optional<TimePoint> header_deadline_;
  std::optional<TimePoint> read_deadline_;  // the caller's
};

using ConnPtr = std::shared_ptr<Conn>;

// Wraps a connection; its header is read on first use.
ConnPtr NewConn(net::ConnPtr inner, Options options);
// Wraps a connection and reads its header now; a refused or failed start closes it and is
// returned.
asio::awaitable<Result<ConnPtr>> ReadConn(net::ConnPtr inner, Options options);

// Writes the header's bytes to the connection.
asio::awaitable<Status> WriteHeader(net::ConnPtr conn, Header header);

}  // namespace brinmor::platform::proxyproto
