/*
 * Writes and parses a one-line handshake of four blank-separated fields: a fixed word, the
 * protocol version, a unix socket address and a certificate as base64 DER. It also makes the
 * short-lived key and self-signed certificate that such a line can announce, and turns received
 * DER into PEM. Parsing stops at the first field that does not fit and returns an error naming the
 * reason.
 */
#include "plugin/framework/handshake.h"

#include <array>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/jose/base64url.h"
#include "platform/tls/self_signed.h"
#include "platform/tls/x509.h"

namespace brinmor::plugin::framework {

namespace tls = platform::tls;

namespace {

// Splits at single blanks; an empty field (two blanks, a leading or trailing one) is kept, so
// that the parser refuses it.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into line and are valid only as long as its bytes are.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    // After a trailing blank, start equals the line's size, which substr accepts: "a " gives "a"
    // and an empty field. An empty line gives one empty field.
    start = blank + 1;
  }
  return out;
}

}  // namespace

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  return platform::jose::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::optional<std::string> bytes = platform::jose::Base64StdDecode(text);
  if (!bytes) return Error("not standard base64 with padding");
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// SocketPath must hold no blank, since ParseHandshake would then count more than four fields. The
// newline added here is not stripped there, so it would become part of the certificate field.
std::string FormatHandshake(const Handshake& h) {
  return Sprintf("%s %d unix:%s %s\n", kHandshakeWord, h.Version, h.SocketPath, EncodeBase64(h.CertificateDER));
}

Result<Handshake> ParseHandshake(std::string_view line) {
  if (line.size() >= kMaxHandshakeLine) return Errorf("handshake line is longer than %d bytes", int(kMaxHandshakeLine));
  std::vector<std::string_view> f = Fields(line);
  if (f.size() != 4) return Errorf("handshake line has %d fields, want 4", static_cast<int>(f.size()));
  if (f[0] != kHandshakeWord) return Errorf("handshake line does not begin with %q", kHandshakeWord);
  // Compared as text, so a leading zero or a sign is refused even where the number would match.
  if (f[1] != std::to_string(kProtocolVersion)) {
    return Errorf("unsupported handshake protocol version %q (want %d)", f[1], kProtocolVersion);
  }
  Handshake h;
  h.Version = kProtocolVersion;
  constexpr std::string_view kUnix = "unix:";
  if (!f[2].starts_with(kUnix)) return Errorf("handshake address %q is not a unix socket", f[2]);
  h.SocketPath = std::string(f[2].substr(kUnix.size()));
  // The empty test comes first because front() on an empty string is undefined. "unix:/tmp/p.sock"
  // passes as "/tmp/p.sock"; "unix:p.sock" is refused.
  if (h.SocketPath.empty() || h.SocketPath.front() != '/') {
    return Errorf("handshake socket path %q is not absolute", h.SocketPath);
  }
  for (char c : h.SocketPath) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, refusing UTF-8 paths.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("handshake socket path holds a control character");
  }
  auto der = DecodeBase64(f[3]);
  if (!der) return Errorf("handshake certificate: %w", der.error());
  // Parsed only as a check; the handshake keeps the DER bytes themselves.
  if (auto cert = tls::Certificate::ParseDER(*der); !cert) return Errorf("handshake certificate: %w", cert.error());
  h.CertificateDER = std::move(*der);
  return h;
}

Result<EphemeralIdentity> GenerateIdentity() {
  tls::SelfSignedOptions opts;
  opts.Subject.CommonName = std::string(kServerName);
  // TLS name checks go by the DNS names rather than the common name, so the name is set in both.
  opts.DnsNames = {std::string(kServerName)};
  opts.Validity = kCertificateValidity;
  opts.IsCa = true;  // its own root: the peer trusts exactly this certificate
  // Both usages are set, so one certificate can serve at either end of a mutual TLS connection.
  opts.ServerAuth = true;
  opts.ClientAuth = true;
  BRINMOR_TRY_ASSIGN(tls::KeyPair pair, tls::CreateSelfSigned(opts));
  BRINMOR_TRY_ASSIGN(std::string key_pem, pair.Key.PEM());
  EphemeralIdentity id;
  id.CertificatePEM = pair.Leaf().PEM();
  id.KeyPEM = std::move(key_pem);
  // The same leaf in the form that FormatHandshake takes; the private key is returned only as PEM.
  id.CertificateDER = pair.Leaf().DER();
  return id;
}

// Goes through the parser, so malformed DER yields an error instead of unusable PEM.
Result<std::string> CertificateDERToPEM(const std::vector<uint8_t>& der) {
  BRINMOR_TRY_ASSIGN(tls::Certificate cert, tls::Certificate::ParseDER(der));
  return cert.PEM();
}

}  // namespace brinmor::plugin::framework
