/*
 * Parses a listener address strictly, splitting host from port and then checking each, with the
 * input quoted in its own errors.
 */
#include "platform/net/addr_port.h"

#include <charconv>

#include "platform/base/format.h"
#include "platform/net/hostport.h"

namespace brinmor::platform::net {

Result<AddrPort> ParseAddrPort(std::string_view text) {
  BRINMOR_TRY_ASSIGN(HostPort hp, SplitHostPort(text));
  // A host that is not empty also means text is not, which text.front() below needs.
  if (hp.Host.empty()) return Errorf("address %s: no IP address", text);
  auto ip = IP::Parse(hp.Host);
  if (!ip.has_value()) return Errorf("address %s: %q is not an IP address", text, hp.Host);
  // Brackets are for IPv6 only, as JoinHostPort writes them.
  if (ip->Is4() != (text.front() != '[')) return Errorf("address %s: %q is not an IP address", text, hp.Host);
  unsigned port = 0;
  const char* end = hp.Port.data() + hp.Port.size();
  // Parsing into a wider type lets 65536 be seen and refused, and stop != end refuses "80x".
  auto [stop, ec] = std::from_chars(hp.Port.data(), end, port);
  if (hp.Port.empty() || ec != std::errc() || stop != end || port > 65535)
    return Errorf("address %s: invalid port %q", text, hp.Port);
  return AddrPort{.Addr = *ip, .Port = static_cast<uint16_t>(port)};
}

}  // namespace brinmor::platform::net
