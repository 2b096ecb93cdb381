#pragma once

// The server side of SOCKS version 5 (RFC 1928), with the user name and password method of
// RFC 1929 when asked for: method negotiation, one request per connection, replies, and the
// relay of a CONNECT through net::Copy with half-close per direction. What is allowed, how a
// name is resolved and how a destination is dialled are the caller's, through Options.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"

namespace brinmor::platform::socks5 {

namespace asio = boost::asio;

inline constexpr uint8_t kVersion = 5;

// Request commands.
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandBind = 2;
inline constexpr uint8_t kCommandAssociate = 3;

// Address types of a request.
inline constexpr uint8_t kAddressIPv4 = 1;
inline constexpr uint8_t kAddressDomain = 3;
inline constexpr uint8_t kAddressIPv6 = 4;

// Methods of the negotiation.
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodNoAcceptable = 0xFF;

// Reply codes.
inline constexpr uint8_t kReplySucceeded = 0x00;
inline constexpr uint8_t kReplyGeneralFailure = 0x01;
inline constexpr uint8_t kReplyNotAllowed = 0x02;
inline constexpr uint8_t kReplyNetworkUnreachable = 0x03;
inline constexpr uint8_t kReplyHostUnreachable = 0x04;
inline constexpr uint8_t kReplyConnectionRefused = 0x05;
inline constexpr uint8_t kReplyCommandNotSupported = 0x07;
inline constexpr uint8_t kReplyAddressNotSupported = 0x08;

// One request as the rule set and the dial function see it.
struct Request {
  uint8_t Command = 0;  // kCommandConnect, kCommandBind or kCommandAssociate; others are refused first
  net::Addr Client;  // the remote address of the client's connection
  std::string Name;  // the destination name when the client sent one, else empty
  net::IP Address;   // the destination address (resolved from Name when one was sent)
  uint16_t Port = 0;  // the destination port
  std::string User;  // the authenticated user name, when the user name method was used

  // "name (address):port" when a name was sent, else "address:port" ("[v6]:port").
  std::string Destination() const;
  // "connect", "bind", "associate" or "unknown".
  std::string_view CommandName() const;
};

// The reply for a failed dial, from its text: "refused" gives 0x05, "network is unreachable"
// 0x03, anything else 0x04.
uint8_t DialErrorReply(const Error& err);

struct Options {
  // When set, the client must use the user name and password method, and the pair it sends is
  // admitted when this returns true; when unset, only "no authentication" is offered.
  std::function<bool(std::string_view user, std::string_view password)> Authenticate;
  // Decides a request after its name has been resolved: an error refuses it with reply 0x02
  // and ends the session with that error. Unset allows everything.
  std::function<Status(Context ctx, const Request& request)> Allow;
  // Dials a CONNECT's destination ("tcp", "address:port"). Unset: net::Dial.
  std::function<asio::awaitable<Result<net::ConnPtr>>(Context ctx, std::string network, std::string address,
                                                      Request request)>
      Dial;
  // Resolves a destination name to one address. Unset: the system resolver on the blocking
  // pool (the first IPv4 address when there is one, else the first address).
  std::function<asio::awaitable<Result<net::IP>>(Context ctx, std::string name)> Resolve;
  // The engine's own messages (a failed reply write, a copy error), one line each.
  std::function<void(std::string_view line)> ErrorLog;
  // The longest the client may take from connecting to the end of its request, and the
  // resolution and dial that follow it; zero leaves the negotiation unbounded.
  Duration HandshakeTimeout = 30 * Second;
};

// Serves one session on conn and closes conn when it ends. Ok when a CONNECT was relayed to its
// end in both directions; otherwise why the session failed (the client got the matching reply
// where the protocol has one).
asio::awaitable<Status> ServeConn(Context ctx, net::ConnPtr conn, Options options);

// The system resolver's answer for name (blocking; call it off the event loop).
Result<net::IP> LookupIP(const std::string& name);

// Compares two texts in time that depends on their lengths only, not on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace brinmor::platform::socks5
