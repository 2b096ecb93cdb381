/*
 * Handles the HTTP server's error-log lines in two separate steps. NormalizeTLSHandshakeLine puts
 * known reasons into the phrases that IsBenignTLSHandshakeReason looks for, and
 * TlsHandshakeErrorFilter picks level and message by that verdict. The filter does not normalize
 * by itself, so a caller has to do that first for the TLS library's own wording to count as
 * benign.
 */
#include "common/httpserver/tls_filter.h"

#include <array>
#include <string>

namespace brinmor::common::httpserver {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Both views point into the parsed line and are valid only as long as its characters are.
struct HandshakeLine {
  std::string_view Addr;
  std::string_view Reason;
};

// Matches "http: TLS handshake error from ([^\s]+): (.+)$": the address is a run of
// non-blank characters ending right before ": ", and the reason runs to the end of the line
// without a line break.
bool ParseHandshakeLine(std::string_view line, HandshakeLine& out) {
  static constexpr std::string_view kPrefix = "http: TLS handshake error from ";
  // When the text after one prefix does not fit, the search goes on to a later prefix in the same
  // line.
  for (size_t at = line.find(kPrefix); at != std::string_view::npos; at = line.find(kPrefix, at + 1)) {
    std::string_view rest = line.substr(at + kPrefix.size());
    size_t run = 0;
    while (run < rest.size() && !IsSpace(rest[run])) ++run;
    // The colon of ": " is the last character of the run, and the blank follows it.
    if (run < 2 || rest[run - 1] != ':' || run >= rest.size() || rest[run] != ' ') continue;
    std::string_view reason = rest.substr(run + 1);
    if (reason.empty() || reason.find('\n') != std::string_view::npos) continue;
    out.Addr = rest.substr(0, run - 1);
    out.Reason = reason;
    return true;
  }
  return false;
}

}  // namespace

bool IsBenignTLSHandshakeReason(std::string_view reason) {
  // Compared whole, so "EOF while reading" is not benign. The phrases below may stand anywhere in
  // the reason.
  if (reason == "EOF" || reason == "unexpected EOF") return true;
  static constexpr std::array<std::string_view, 6> kBenign = {
      "i/o deadline reached",          "i/o timeout",          "connection reset by peer",
      "unsupported application protocols", "unsupported versions", "no cipher suite"};
  for (auto b : kBenign)
    if (reason.find(b) != std::string_view::npos) return true;
  return false;
}

std::string NormalizeTLSHandshakeLine(std::string_view line) {
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
  HandshakeLine m;
  // Returns `line`, not `trimmed`: an unchanged line keeps its trailing line breaks, a rewritten
  // one loses them.
  if (!ParseHandshakeLine(trimmed, m)) return std::string(line);
  std::string_view reason = m.Reason;
  std::string words;
  // "tls: handshake: EOF" has to become exactly "EOF", because the benign check does not search
  // for EOF inside a longer reason.
  if (reason.starts_with("tls: ") && reason.ends_with(": EOF")) {
    words = "EOF";
  } else if (reason.find("no application protocol") != std::string_view::npos) {
    words = "tls: client requested unsupported application protocols";
  } else if (reason.find("unsupported protocol") != std::string_view::npos) {
    words = "tls: client offered only unsupported versions";
  } else if (reason.find("no shared cipher") != std::string_view::npos) {
    words = "tls: no cipher suite supported by both client and server";
  } else {
    return std::string(line);
  }
  // The reason is a view into `trimmed`, so the pointer difference is the length of the prefix,
  // address and ": " that are kept as they are.
  return std::string(trimmed.substr(0, static_cast<size_t>(m.Reason.data() - trimmed.data()))) + words;
}

void TlsHandshakeErrorFilter(const platform::log::Logger& logger, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  HandshakeLine m;
  // Lines that mention a handshake but do not parse also end here, so nothing is dropped.
  if (line.find("TLS handshake error from") == std::string_view::npos || !ParseHandshakeLine(line, m)) {
    logger.Error().Msg(line);
    return;
  }
  if (IsBenignTLSHandshakeReason(m.Reason)) {
    logger.Warn().Str("remote_addr", m.Addr).Str("reason", m.Reason).Msg("tls_probe");
  } else {
    logger.Error().Str("remote_addr", m.Addr).Str("reason", m.Reason).Msg("tls_handshake_error");
  }
}

}  // namespace brinmor::common::httpserver
