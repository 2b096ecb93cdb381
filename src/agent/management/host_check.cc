/*
 * Guards a handler by the Host header: the middleware compares it with the listener's current port
 * and a loopback name, then either answers 421 or passes the request on untouched. The port is
 * split off and checked first, the name after it.
 */
#include "agent/management/host_check.h"

#include <charconv>
#include <utility>

#include "platform/base/strings.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/net/addr_port.h"
#include "platform/net/ip.h"

namespace brinmor::agent::management {

namespace {

namespace phttp = platform::http;

// The port is asked for at each request, so the middleware can be built before the listener has
// one.
asio::awaitable<void> ServeHostChecked(ListenPortFunc port, phttp::HandlerPtr next, phttp::ResponseWriter& w,
                                       phttp::Request& r) {
  if (!LoopbackHostAllowed(r.Host, port())) {
    co_await phttp::WriteError(w, "421 Misdirected Request", 421);
    co_return;
  }
  co_await next->ServeHTTP(w, r);
}

bool LoopbackName(std::string_view name) {
  if (EqualFold(name, "localhost")) return true;
  const bool bracketed = name.starts_with('[') && name.ends_with(']');
  // "[::1]" becomes "::1"; "[]" becomes empty and is refused below, having no colon.
  if (bracketed) name = name.substr(1, name.size() - 2);
  // Brackets hold IPv6 literals only.
  if (bracketed != (name.find(':') != std::string_view::npos)) return false;
  Result<platform::net::IP> ip = platform::net::IP::Parse(name);
  return ip && ip->IsLoopback();
}

}  // namespace

bool LoopbackHostAllowed(std::string_view host, uint16_t port) {
  // The port follows the last colon that is not inside an IPv6 literal's brackets.
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  // In "[::1]" the last colon is inside the brackets, so there is no port.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return port == 80 && LoopbackName(host);
  }
  std::string_view digits = host.substr(colon + 1);
  unsigned given = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), given);
  // The whole rest must be a number: "", "80x" and overflow fail. Since given is wider than 16
  // bits, 65616 does not wrap to 80.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || given != port) return false;
  std::string_view name = host.substr(0, colon);
  // An IPv6 literal must be bracketed once a port follows it.
  if (name.find(':') != std::string_view::npos && !name.starts_with('[')) return false;
  return LoopbackName(name);
}

common::httpserver::Middleware LoopbackHostCheck(ListenPortFunc port) {
  return [port = std::move(port)](phttp::HandlerPtr next) {
    return phttp::MakeHandler(std::bind_front(&ServeHostChecked, port, std::move(next)));
  };
}

}  // namespace brinmor::agent::management
