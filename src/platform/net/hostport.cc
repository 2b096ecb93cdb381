/*
 * Splits an address text into host and port and joins the two again. The split works from the last
 * colon and takes one of two paths, bracketed or plain. Both then share the search for stray
 * brackets. The join adds brackets exactly when the host contains a colon, which the split needs
 * to read it back.
 */
#include "platform/net/hostport.h"

#include "platform/base/format.h"

namespace brinmor::platform::net {

namespace {
Error AddrError(std::string_view addr, const Sentinel& why) { return Errorf("address %s: %w", addr, why); }
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  // The port starts after the last colon.
  size_t colon = hostport.rfind(':');
  // An empty text also leaves here, so front() below has a character to read.
  if (colon == std::string_view::npos) return AddrError(hostport, ErrMissingPort);

  HostPort out;
  size_t no_open_from = 0, no_close_from = 0;  // no '[' / ']' may stand from here on
  if (hostport.front() == '[') {
    // The first ']' must stand just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, ErrMissingBracket);
    if (end + 1 == hostport.size()) return AddrError(hostport, ErrMissingPort);
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return AddrError(hostport, ErrTooManyColons);
      return AddrError(hostport, ErrMissingPort);
    }
    out.Host = hostport.substr(1, end - 1);
    // The opening bracket at 0 and the closing one at end are accounted for, so each search starts
    // just past its own. "[a[b]:80" is thus refused for the '[' at 2.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    out.Host = hostport.substr(0, colon);
    if (out.Host.find(':') != std::string::npos) return AddrError(hostport, ErrTooManyColons);
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos)
    return AddrError(hostport, ErrUnexpectedOpenBracket);
  if (hostport.find(']', no_close_from) != std::string_view::npos)
    return AddrError(hostport, ErrUnexpectedCloseBracket);
  out.Port = hostport.substr(colon + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace brinmor::platform::net
