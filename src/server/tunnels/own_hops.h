#pragma once

// The connections this server opens to its own traffic listeners on behalf of a forward tunnel's
// principal. A listener that accepts one of them learns whose it is from here, by the
// connection's address, rather than from the PROXY header it brings: any client that reaches a
// listener reading PROXY headers can write one naming whom it likes.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/net/conn.h"

namespace brinmor::server::tunnels {

// Made shared (make_shared): each recorded connection holds the registry it is recorded in.
class OwnHops : public std::enable_shared_from_this<OwnHops> {
 public:
  // Records conn (a connection this server has just dialled) as principal's until the
  // connection is closed: the returned connection, which the caller uses in its place, removes
  // the entry on Close or when it goes. No entry for an empty principal.
  platform::net::ConnPtr Add(platform::net::ConnPtr conn, std::string principal);
  // The principal whose hop is the accepted connection from remote_address to local_address (its
  // peer and its own end), or none. IPv4 addresses seen through IPv6 match their plain form.
  std::optional<std::string> PrincipalOf(std::string_view remote_address, std::string_view local_address) const;

 private:
  friend class HopConn;
  void Remove(const std::string& key);

  mutable std::shared_mutex mu_;  // over by_address_: hops are dialled and accepted on every loop
  // "dialler>listener" in normalised form -> principal
  std::map<std::string, std::string, std::less<>> by_address_;
};

}  // namespace brinmor::server::tunnels
