#pragma once

// Address allow and deny lists: whether a peer may connect, by its IP address.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/record/record.h"

namespace brinmor::common::acl {

namespace asio = boost::asio;

// Stands for every refusal: a DeniedError matches it.
inline constexpr Sentinel ErrDenied{"denied by network ACL"};

// A refusal: the deny network that held the address (canonical CIDR text), or none when no
// network matched and the ACL does not allow by default.
class DeniedError final : public ErrorDetail {
 public:
  DeniedError(std::string matched_network, bool allow_by_default)
      : MatchedNetwork(std::move(matched_network)), AllowByDefault(allow_by_default) {}
  std::string Message() const override;
  // The error: this detail, with ErrDenied as its cause.
  brinmor::Error AsError() const;

  std::string MatchedNetwork;  // canonical CIDR text; empty when the refusal is the default's
  bool AllowByDefault = false;  // the ACL's default; NetworkACL passes false even on a deny match
};

struct NetworkACLConfig {
  std::vector<std::string> AllowedNets;  // "allow": CIDR texts or bare addresses
  std::vector<std::string> DeniedNets;  // walked before AllowedNets; the same forms
  bool AllowByDefault = false;  // decides an address that no network holds

  static const platform::record::Record<NetworkACLConfig>& Fields();
};

// A TCP peer address.
struct TCPAddr {
  platform::net::IP IP;  // the only member the ACL decides on
  int Port = 0;  // 0 to 65535; not part of the decision
  std::string Zone;  // the IPv6 zone after "%" ("eth0"); empty for most addresses
};

class Authoriser {
 public:
  virtual ~Authoriser() = default;
  // No error when the address is allowed; a DeniedError when it is refused.
  virtual Status Authorise(const TCPAddr& addr) const = 0;
  // AuthoriseFromString of the connection's remote address.
  virtual Status AuthoriseConn(const platform::net::Conn& conn) const = 0;
  // Resolves "host:port" as a TCP address (an IP literal needs no lookup; a host name is looked
  // up with the system resolver, which blocks) and authorises it. A parse or lookup error is
  // returned as it came and is not a refusal.
  virtual Status AuthoriseFromString(std::string_view address) const = 0;
};

using AuthoriserPtr = std::shared_ptr<const Authoriser>;

// The built ACL: the deny list is walked first, in order, and its first network holding the
// address refuses it; then a network of the allow list allows it; else AllowByDefault decides.
// IPv4 networks also hold the IPv4-mapped IPv6 form of their addresses. Read-only after
// construction in this system, so it may be shared between tasks.
class NetworkACL final : public Authoriser {
 public:
  explicit NetworkACL(bool allow_by_default = false) : allow_by_default_(allow_by_default) {}

  Status Authorise(const TCPAddr& addr) const override;
  Status AuthoriseConn(const platform::net::Conn& conn) const override;
  Status AuthoriseFromString(std::string_view address) const override;

  void Allow(const platform::net::CIDR& network) { allow_nets_.push_back(network); }
  void Deny(const platform::net::CIDR& network) { deny_nets_.push_back(network); }
  // Parse as NewNetworkACL does and append; the parse error is returned as it came.
  Status AllowFromString(std::string_view text);
  Status DenyFromString(std::string_view text);

  bool AllowByDefault() const { return allow_by_default_; }
  const std::vector<platform::net::CIDR>& AllowedNets() const { return allow_nets_; }
  const std::vector<platform::net::CIDR>& DeniedNets() const { return deny_nets_; }

 private:
  bool allow_by_default_ = false;
  std::vector<platform::net::CIDR> allow_nets_;
  std::vector<platform::net::CIDR> deny_nets_;
};

// AuthoriseFromString for a coroutine: an address that needs a name look-up is resolved on the
// blocking pool, and ctx bounds that wait; an IP literal is decided at once.
asio::awaitable<Status> AuthoriseAddress(Context ctx, AuthoriserPtr authoriser, std::string address);
// AuthoriseConn for a coroutine, in the same way.
asio::awaitable<Status> AuthoriseConnection(Context ctx, AuthoriserPtr authoriser, platform::net::ConnPtr conn);

// Parses every allowed, then every denied network (CIDR text, or a bare address as a network of
// that address alone). The failures of one list come back together as "failed to parse allowed
// networks: %w" (or denied) around a MapError of the failing entries by index.
Result<NetworkACL> NewNetworkACL(const NetworkACLConfig& config);

namespace internal {
// Whether AuthoriseFromString has to ask the resolver: the host is not an IP literal or the port
// is not a number (a malformed text needs no look-up: it fails at once).
bool NeedsLookup(std::string_view address);

// One entry: CIDR notation (host bits cleared) when it holds "/", else an IP address ("invalid IP
// address: <text>") as a /32 (IPv4, IPv4-mapped included) or /128 network.
Result<platform::net::CIDR> ParseNetwork(std::string_view text);
}  // namespace internal

}  // namespace brinmor::common::acl
