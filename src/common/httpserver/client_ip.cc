#include "common/httpserver/client_ip.h"

#include "platform/base/strings.h"

#include <string_view>

namespace brinmor::common::httpserver {
namespace {

std::string_view FirstElement(std::string_view s) { return s.substr(0, s.find(',')); }

// The address of a Forwarded for value, without quotes, brackets and port: "[2001:db8::1]:4711"
// gives 2001:db8::1 and "192.0.2.1:80" gives 192.0.2.1. An unbracketed value with several colons
// is an IPv6 address without port and stays whole.
std::string_view ForwardedAddress(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  if (v.starts_with('[')) {
    v.remove_prefix(1);
    auto close = v.find(']');
    return close == std::string_view::npos ? v : v.substr(0, close);
  }
  if (v.ends_with(']')) v.remove_suffix(1);
  auto colon = v.find(':');
  if (colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos)
    return v.substr(0, colon);
  return v;
}

// The for value of the first element of a Forwarded header ("for=192.0.2.60;proto=http, ..."),
// or empty when that element has no for pair.
std::string_view ParseForwardedHeader(std::string_view header) {
  std::string_view rest = FirstElement(header);
  for (;;) {
    auto semi = rest.find(';');
    std::string_view pair = TrimSpace(rest.substr(0, semi));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && EqualFold(pair.substr(0, eq), "for"))
      return ForwardedAddress(TrimSpace(pair.substr(eq + 1)));
    if (semi == std::string_view::npos) return {};
    rest.remove_prefix(semi + 1);
  }
}

// The host of a peer address: "[::1]:8080" gives ::1, "127.0.0.1:80" gives 127.0.0.1, a value
// without ":" is taken whole.
std::string_view PeerHost(std::string_view addr) {
  if (addr.find(':') == std::string_view::npos) return addr;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
  }
  return addr.substr(0, addr.rfind(':'));
}

}  // namespace

std::string GetClientIP(const platform::http::Request& request) {
  const auto& h = request.Header;
  if (std::string v = h.Get("X-Forwarded-For"); !v.empty()) return std::string(TrimSpace(FirstElement(v)));
  if (std::string v = h.Get("Forwarded"); !v.empty()) return std::string(ParseForwardedHeader(v));
  if (std::string v = h.Get("X-Real-IP"); !v.empty()) return std::string(TrimSpace(v));
  return std::string(PeerHost(request.RemoteAddr));
}

}  // namespace brinmor::common::httpserver
