#pragma once

#include <string>
#include <string_view>

#include "platform/log/logger.h"

namespace brinmor::common::httpserver {

// Sorts one line of the HTTP server's error log. A line "http: TLS handshake error from
// <addr>: <reason>" is logged as warn "tls_probe" when the reason is benign, else as error
// "tls_handshake_error", both with remote_addr and reason; any other line is logged at error
// level as it is. Trailing "\r" and "\n" are removed first.
void TlsHandshakeErrorFilter(const platform::log::Logger& logger, std::string_view line);

// A peer that stalled, reset the connection, or had no protocol, version or cipher suite in
// common with us: "EOF", "unexpected EOF", or a reason containing "i/o deadline reached",
// "i/o timeout", "connection reset by peer", "unsupported application protocols",
// "unsupported versions" or "no cipher suite".
bool IsBenignTLSHandshakeReason(std::string_view reason);

// The HTTP server's handshake line with the TLS library's reasons for a probing peer put in the
// words the filter knows ("tls: handshake: EOF" is "EOF", OpenSSL's "no application protocol" is
// "unsupported application protocols", and so on); any other line unchanged.
std::string NormalizeTLSHandshakeLine(std::string_view line);

}  // namespace brinmor::common::httpserver
