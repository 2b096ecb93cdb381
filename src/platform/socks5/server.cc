#include "platform/socks5/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/net/addr_port.h"
#include "platform/net/copy.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"

namespace brinmor::platform::socks5 {

namespace {

// RFC 1929's own version byte and answers.
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kUserPassSucceeded = 0;
constexpr uint8_t kUserPassFailed = 1;

// Reads exactly buf.size() bytes; never more, so bytes the client sends after its request stay
// in the connection for the relay.
asio::awaitable<Status> ReadFull(net::ConnPtr conn, net::MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = co_await conn->Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(net::ErrEOF)) co_return net::ErrUnexpectedEOF;
      co_return n.error();
    }
    got += *n;
  }
  co_return Ok();
}

asio::awaitable<Status> WriteBytes(net::ConnPtr conn, std::vector<uint8_t> bytes) {
  co_return co_await conn->Write(net::Bytes(bytes.data(), bytes.size()));
}

std::vector<uint8_t> TwoBytes(uint8_t a, uint8_t b) { return std::vector<uint8_t>{a, b}; }

// VER REP RSV ATYP BND.ADDR BND.PORT. Failure replies carry 0.0.0.0:0.
std::vector<uint8_t> ReplyBytes(uint8_t code, const net::IP& ip, uint16_t port) {
  std::vector<uint8_t> out = {kVersion, code, 0};
  if (ip.Is6()) {
    out.push_back(kAddressIPv6);
  } else {
    out.push_back(kAddressIPv4);
  }
  if (ip.IsValid()) {
    std::span<const uint8_t> b = ip.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.insert(out.end(), 4, 0);
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
  return out;
}

// Answers a request that fails with `code` and returns `why`, noting a failed write.
asio::awaitable<Status> Refuse(net::ConnPtr conn, const Options& options, uint8_t code, Error why) {
  Status wrote = co_await WriteBytes(conn, ReplyBytes(code, net::IP(), 0));
  if (!wrote && options.ErrorLog) options.ErrorLog(Sprintf("socks5: failed to send reply %d: %v", int(code), wrote.error()));
  co_return why;
}

asio::awaitable<Result<net::IP>> SystemResolve(Context ctx, std::string name) {
  return RunBlocking(std::move(ctx), [name = std::move(name)] { return LookupIP(name); });
}

asio::awaitable<Result<net::ConnPtr>> PlainDial(Context ctx, std::string network, std::string address, Request) {
  return net::Dial(std::move(ctx), std::move(network), std::move(address));
}

// The method negotiation and, when the user name method was chosen, its sub-negotiation. The
// user name is set on the request.
asio::awaitable<Status> Negotiate(net::ConnPtr conn, const Options& options, Request& request) {
  std::array<uint8_t, 2> head{};
  BRINMOR_CO_TRY(co_await ReadFull(conn, head));
  if (head[0] != kVersion) co_return Errorf("socks5: unsupported version %d", int(head[0]));
  std::vector<uint8_t> methods(head[1]);
  BRINMOR_CO_TRY(co_await ReadFull(conn, methods));
  const uint8_t wanted = options.Authenticate ? kMethodUserPass : kMethodNoAuth;
  bool offered = false;
  for (uint8_t m : methods) offered = offered || m == wanted;
  if (!offered) {
    (void)co_await WriteBytes(conn, TwoBytes(kVersion, kMethodNoAcceptable));
    co_return Error("socks5: no acceptable authentication method");
  }
  BRINMOR_CO_TRY(co_await WriteBytes(conn, TwoBytes(kVersion, wanted)));
  if (!options.Authenticate) co_return Ok();

  // VER ULEN UNAME PLEN PASSWD
  std::array<uint8_t, 2> auth_head{};
  BRINMOR_CO_TRY(co_await ReadFull(conn, auth_head));
  if (auth_head[0] != kUserPassVersion) {
    (void)co_await WriteBytes(conn, TwoBytes(kUserPassVersion, kUserPassFailed));
    co_return Errorf("socks5: unsupported user name method version %d", int(auth_head[0]));
  }
  std::string user(auth_head[1], '\0');
  BRINMOR_CO_TRY(co_await ReadFull(conn, net::MutableBytes(reinterpret_cast<uint8_t*>(user.data()), user.size())));
  std::array<uint8_t, 1> password_length{};
  BRINMOR_CO_TRY(co_await ReadFull(conn, password_length));
  std::string password(password_length[0], '\0');
  BRINMOR_CO_TRY(
      co_await ReadFull(conn, net::MutableBytes(reinterpret_cast<uint8_t*>(password.data()), password.size())));
  if (!options.Authenticate(user, password)) {
    (void)co_await WriteBytes(conn, TwoBytes(kUserPassVersion, kUserPassFailed));
    co_return Errorf("socks5: authentication failed for user %q", user);
  }
  BRINMOR_CO_TRY(co_await WriteBytes(conn, TwoBytes(kUserPassVersion, kUserPassSucceeded)));
  request.User = std::move(user);
  co_return Ok();
}

// Reads VER CMD RSV ATYP DST.ADDR DST.PORT into the request, answering what cannot be served.
asio::awaitable<Status> ReadRequest(net::ConnPtr conn, const Options& options, Request& request) {
  std::array<uint8_t, 4> head{};
  BRINMOR_CO_TRY(co_await ReadFull(conn, head));
  if (head[0] != kVersion) co_return Errorf("socks5: unsupported version %d in request", int(head[0]));
  request.Command = head[1];
  switch (head[3]) {
    case kAddressIPv4: {
      std::array<uint8_t, 4> ip{};
      BRINMOR_CO_TRY(co_await ReadFull(conn, ip));
      request.Address = net::IP::FromBytes(ip);
      break;
    }
    case kAddressIPv6: {
      std::array<uint8_t, 16> ip{};
      BRINMOR_CO_TRY(co_await ReadFull(conn, ip));
      request.Address = net::IP::FromBytes(ip);
      break;
    }
    case kAddressDomain: {
      std::array<uint8_t, 1> length{};
      BRINMOR_CO_TRY(co_await ReadFull(conn, length));
      request.Name.assign(length[0], '\0');
      BRINMOR_CO_TRY(co_await ReadFull(
          conn, net::MutableBytes(reinterpret_cast<uint8_t*>(request.Name.data()), request.Name.size())));
      break;
    }
    default: {
      Error why = Errorf("socks5: unsupported address type %d", int(head[3]));
      co_return co_await Refuse(conn, options, kReplyAddressNotSupported, why);
    }
  }
  std::array<uint8_t, 2> port{};
  BRINMOR_CO_TRY(co_await ReadFull(conn, port));
  request.Port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  if (request.Command < kCommandConnect || request.Command > kCommandAssociate) {
    Error why = Errorf("socks5: unsupported command %d", int(request.Command));
    co_return co_await Refuse(conn, options, kReplyCommandNotSupported, why);
  }
  co_return Ok();
}

// One direction of the relay, in a task of its own: the other runs in the session's coroutine.
struct Direction {
  Result<uint64_t> Copied = uint64_t{0};
  Event Done;
};

asio::awaitable<Result<uint64_t>> CopyOneWay(net::ConnPtr dst, net::ConnPtr src) {
  Result<uint64_t> copied = co_await net::Copy(dst, src);
  // The first failure ends the session: closing both ends the other direction too.
  if (!copied) {
    dst->Close();
    src->Close();
  }
  co_return copied;
}

asio::awaitable<void> CopyInto(std::shared_ptr<Direction> direction, net::ConnPtr dst, net::ConnPtr src) {
  direction->Copied = co_await CopyOneWay(std::move(dst), std::move(src));
  direction->Done.Set();
}

asio::awaitable<Status> Relay(net::ConnPtr client, net::ConnPtr target, const Options& options) {
  auto upstream = std::make_shared<Direction>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, CopyInto(upstream, target, client), [upstream](std::exception_ptr e) {
    if (e) {
      upstream->Copied = Error("socks5: copy task failed");
      upstream->Done.Set();
    }
  });
  Result<uint64_t> downstream = co_await CopyOneWay(client, target);
  Status waited = co_await upstream->Done.Wait(Background());
  (void)waited;
  Error first;
  if (!upstream->Copied) first = Errorf("socks5: copy to %s: %w", target->RemoteAddr().Address, upstream->Copied.error());
  if (!downstream && !first) first = Errorf("socks5: copy from %s: %w", target->RemoteAddr().Address, downstream.error());
  if (first && options.ErrorLog) options.ErrorLog(first.Message());
  if (first) co_return first;
  co_return Ok();
}

}  // namespace

std::string Request::Destination() const {
  const std::string port = std::to_string(Port);
  if (!Name.empty()) return Name + " (" + Address.String() + "):" + port;
  return net::JoinHostPort(Address.String(), port);
}

std::string_view Request::CommandName() const {
  switch (Command) {
    case kCommandConnect:
      return "connect";
    case kCommandBind:
      return "bind";
    case kCommandAssociate:
      return "associate";
    default:
      return "unknown";
  }
}

uint8_t DialErrorReply(const Error& err) {
  const std::string text = err.Message();
  if (text.find("refused") != std::string::npos) return kReplyConnectionRefused;
  if (text.find("network is unreachable") != std::string::npos) return kReplyNetworkUnreachable;
  return kReplyHostUnreachable;
}

asio::awaitable<Status> ServeConn(Context ctx, net::ConnPtr conn, Options options) {
  Defer close_client([conn] { conn->Close(); });
  Context handshake = ctx;
  CancelFunc end_handshake = [] {};
  if (options.HandshakeTimeout > Duration()) {
    std::tie(handshake, end_handshake) = WithTimeout(ctx, options.HandshakeTimeout);
    conn->SetDeadline(*handshake.Deadline());
  }
  Defer end_handshake_on_exit([&end_handshake] { end_handshake(); });

  Request request;
  request.Client = conn->RemoteAddr();
  BRINMOR_CO_TRY(co_await Negotiate(conn, options, request));
  BRINMOR_CO_TRY(co_await ReadRequest(conn, options, request));

  if (!request.Name.empty()) {
    Result<net::IP> resolved = Error("socks5: no resolver");
    if (options.Resolve) {
      resolved = co_await options.Resolve(handshake, request.Name);
    } else {
      resolved = co_await SystemResolve(handshake, request.Name);
    }
    if (!resolved) {
      Error why = Errorf("socks5: failed to resolve destination %q: %w", request.Name, resolved.error());
      co_return co_await Refuse(conn, options, kReplyHostUnreachable, why);
    }
    request.Address = *resolved;
  }

  if (options.Allow) {
    Status allowed = options.Allow(handshake, request);
    if (!allowed) co_return co_await Refuse(conn, options, kReplyNotAllowed, allowed.error());
  }
  if (request.Command != kCommandConnect) {
    Error why = Errorf("socks5: command %s is not served", request.CommandName());
    co_return co_await Refuse(conn, options, kReplyCommandNotSupported, why);
  }

  const std::string address = net::JoinHostPort(request.Address.String(), std::to_string(request.Port));
  Result<net::ConnPtr> dialled = Error("socks5: no dialler");
  if (options.Dial) {
    dialled = co_await options.Dial(handshake, "tcp", address, request);
  } else {
    dialled = co_await PlainDial(handshake, "tcp", address, request);
  }
  if (!dialled) co_return co_await Refuse(conn, options, DialErrorReply(dialled.error()), dialled.error());
  net::ConnPtr target = *dialled;
  Defer close_target([target] { target->Close(); });

  net::IP bound_ip;
  uint16_t bound_port = 0;
  if (Result<net::AddrPort> local = net::ParseAddrPort(target->LocalAddr().Address)) {
    bound_ip = local->Addr;
    bound_port = local->Port;
  }
  BRINMOR_CO_TRY(co_await WriteBytes(conn, ReplyBytes(kReplySucceeded, bound_ip, bound_port)));
  conn->SetDeadline(std::nullopt);
  end_handshake();
  co_return co_await Relay(conn, target, options);
}

Result<net::IP> LookupIP(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &results); rc != 0)
    return Errorf("lookup %s: %s", name, ::gai_strerror(rc));
  Defer free_results([results] { ::freeaddrinfo(results); });
  std::optional<net::IP> first;
  for (const addrinfo* a = results; a != nullptr; a = a->ai_next) {
    net::IP ip;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ip = net::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
      return ip;
    }
    if (a->ai_family == AF_INET6 && !first) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      first = net::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    }
  }
  if (!first) return Errorf("lookup %s: no suitable address", name);
  return *first;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at whatever the contents.
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = i < a.size() ? static_cast<uint8_t>(a[i]) : 0;
    const unsigned y = i < b.size() ? static_cast<uint8_t>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

}  // namespace brinmor::platform::socks5
