/*
 * Decides by IP address whether a peer may connect, and turns config texts and "host:port" texts
 * into the networks and addresses this needs. NewNetworkACL parses both lists into a NetworkACL,
 * whose decisions all end in Authorise. AuthoriseConn passes the remote address on as text to
 * AuthoriseFromString, which splits it and asks the system resolver only if it is no literal. The
 * two coroutines at the end make the same split first, so that just the addresses that may block
 * go to the blocking pool.
 */
#include "common/acl/network_acl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <charconv>

#include "common/util/generics.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/hostport.h"

namespace brinmor::common::acl {

namespace record = platform::record;

std::string DeniedError::Message() const {
  // An empty network is the mark of a refusal by default, so the two kinds of refusal need no
  // other flag.
  if (!MatchedNetwork.empty()) return "denied by network ACL: address matched deny network " + MatchedNetwork;
  return "denied by network ACL: no allow network matched and allow-by-default is false";
}

brinmor::Error DeniedError::AsError() const {
  // Copies the detail to the heap, as Authorise calls this on a temporary. With ErrDenied as the
  // cause, callers can test for any refusal with Is and still read the network through
  // DeniedError.
  return brinmor::Error::FromDetail(std::make_shared<const DeniedError>(*this), {brinmor::Error(ErrDenied)});
}

const record::Record<NetworkACLConfig>& NetworkACLConfig::Fields() {
  // Built once, on the first call, and shared from then on. OmitEmpty and Doc apply to the field
  // named just before them; the flag has no OmitEmpty, so false is written out too.
  static const auto fields = record::Record<NetworkACLConfig>()
                                 .Field(BRINMOR_FIELD(AllowedNets), "allow")
                                 .OmitEmpty()
                                 .Doc("allowed networks: CIDR texts or bare IP addresses")
                                 .Field(BRINMOR_FIELD(DeniedNets), "deny")
                                 .OmitEmpty()
                                 .Doc("denied networks: CIDR texts or bare IP addresses")
                                 .Field(BRINMOR_FIELD(AllowByDefault), "allow-by-default")
                                 .Doc("allow an address that no network of either list holds");
  return fields;
}

namespace internal {

Result<platform::net::CIDR> ParseNetwork(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return platform::net::CIDR::Parse(text);
  auto ip = platform::net::IP::Parse(text);
  if (!ip.has_value()) return Errorf("invalid IP address: %s", text);
  platform::net::IP addr = ip->Unmap();
  return platform::net::CIDR::FromIP(addr, addr.BitLen());
}

}  // namespace internal

Result<NetworkACL> NewNetworkACL(const NetworkACLConfig& config) {
  auto allowed = common::util::Map(config.AllowedNets, [](const std::string& s) { return internal::ParseNetwork(s); });
  // Returns before the deny list is parsed, so when both lists hold bad entries only those of the
  // allow list are reported.
  if (allowed.Err) return Errorf("failed to parse allowed networks: %w", allowed.Err);
  auto denied = common::util::Map(config.DeniedNets, [](const std::string& s) { return internal::ParseNetwork(s); });
  if (denied.Err) return Errorf("failed to parse denied networks: %w", denied.Err);
  NetworkACL acl(config.AllowByDefault);
  for (const platform::net::CIDR& n : allowed.Results) acl.Allow(n);
  // Config order is kept, and it decides which network a refusal names when several hold the
  // address.
  for (const platform::net::CIDR& n : denied.Results) acl.Deny(n);
  return acl;
}

Status NetworkACL::AllowFromString(std::string_view text) {
  BRINMOR_TRY_ASSIGN(platform::net::CIDR n, internal::ParseNetwork(text));
  Allow(n);
  return Ok();
}

Status NetworkACL::DenyFromString(std::string_view text) {
  BRINMOR_TRY_ASSIGN(platform::net::CIDR n, internal::ParseNetwork(text));
  Deny(n);
  return Ok();
}

Status NetworkACL::Authorise(const TCPAddr& addr) const {
  for (const platform::net::CIDR& n : deny_nets_)
    if (n.Contains(addr.IP)) return DeniedError(n.String(), false).AsError();
  for (const platform::net::CIDR& n : allow_nets_)
    if (n.Contains(addr.IP)) return Ok();
  if (allow_by_default_) return Ok();
  return DeniedError("", false).AsError();
}

Status NetworkACL::AuthoriseConn(const platform::net::Conn& conn) const {
  return AuthoriseFromString(conn.RemoteAddr().String());
}

namespace {

std::optional<int> NumericPort(std::string_view port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a number from 0 to 65535: "80x" leaves a rest, "65536" is out of range
  // and "http" does not parse. Such a port gives no value, which sends the address to Lookup.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535)
    return std::nullopt;
  return value;
}

// A host name or a service name: asks the system resolver, preferring an IPv4 address.
Result<TCPAddr> Lookup(const std::string& host, const std::string& port, std::string zone) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asks for stream sockets alone, or the resolver may list each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &results);
  if (rc != 0) return Errorf("lookup %s: %s", host.empty() ? port : host, ::gai_strerror(rc));
  // Set up only after success, when there is a list to free. `chosen` points into that list, so
  // its bytes are copied to `out` before the function ends.
  Defer free_results([results] { ::freeaddrinfo(results); });
  const addrinfo* chosen = nullptr;
  // Stops at the first IPv4 entry and otherwise keeps the first IPv6 one: for IPv6 A, IPv6 B, IPv4
  // C the choice is C, and without C it is A.
  for (const addrinfo* a = results; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (chosen == nullptr && a->ai_family == AF_INET6) chosen = a;
  }
  if (chosen == nullptr) return Errorf("lookup %s: no suitable address", host);
  TCPAddr out;
  out.Zone = std::move(zone);
  if (chosen->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    // The address bytes are already in network order and are taken as they stand; only the port
    // needs turning to host order.
    out.IP = platform::net::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    out.Port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    out.IP = platform::net::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    out.Port = ntohs(in6->sin6_port);
  }
  return out;
}

// A "host:port" text split up; `literal` is its address when it needs no look-up.
struct SplitAddress {
  // The host is without its zone, and the port is still text, as it may be a service name such as
  // "http".
  std::string host, port, zone;
  std::optional<TCPAddr> Literal;
};

Result<SplitAddress> Split(std::string_view address) {
  BRINMOR_TRY_ASSIGN(platform::net::HostPort hp, platform::net::SplitHostPort(address));
  SplitAddress out;
  out.host = hp.Host;
  out.port = hp.Port;
  if (auto pct = out.host.find('%'); pct != std::string::npos) {
    // The zone must be copied out before the resize cuts it off: "fe80::1%eth0" gives zone "eth0"
    // and host "fe80::1", which is what the IP parser gets.
    out.zone = out.host.substr(pct + 1);
    out.host.resize(pct);
  }
  auto ip = platform::net::IP::Parse(out.host);
  auto number = NumericPort(out.port);
  if ((ip.has_value() || out.host.empty()) && number)
    out.Literal = TCPAddr{.IP = ip.has_value() ? *ip : platform::net::IP(), .Port = *number, .Zone = out.zone};
  return out;
}

Result<TCPAddr> ResolveTCPAddr(std::string_view address) {
  BRINMOR_TRY_ASSIGN(SplitAddress split, Split(address));
  if (split.Literal) return std::move(*split.Literal);
  return Lookup(split.host, split.port, std::move(split.zone));
}
}  // namespace

Status NetworkACL::AuthoriseFromString(std::string_view address) const {
  BRINMOR_TRY_ASSIGN(TCPAddr addr, ResolveTCPAddr(address));
  return Authorise(addr);
}

namespace internal {
bool NeedsLookup(std::string_view address) {
  auto split = Split(address);
  // A text that does not split gives false: the caller then runs the check in place, where the
  // same split fails at once and returns its error.
  return split.has_value() && !split->Literal;
}
}  // namespace internal

asio::awaitable<Status> AuthoriseAddress(Context ctx, AuthoriserPtr authoriser, std::string address) {
  if (!internal::NeedsLookup(address)) co_return authoriser->AuthoriseFromString(address);
  // Captures its own copies, so the check on the pool does not lean on this coroutine's frame.
  std::function<Status()> check = [authoriser, address] { return authoriser->AuthoriseFromString(address); };
  co_return co_await BlockingPool::Default().Run(std::move(ctx), std::move(check));
}

asio::awaitable<Status> AuthoriseConnection(Context ctx, AuthoriserPtr authoriser, platform::net::ConnPtr conn) {
  if (!internal::NeedsLookup(conn->RemoteAddr().String())) co_return authoriser->AuthoriseConn(*conn);
  // Holding the shared pointer keeps the connection alive while a pool thread reads its remote
  // address.
  std::function<Status()> check = [authoriser, conn] { return authoriser->AuthoriseConn(*conn); };
  co_return co_await BlockingPool::Default().Run(std::move(ctx), std::move(check));
}

}  // namespace brinmor::common::acl
