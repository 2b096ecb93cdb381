#include "plugin/framework/handshake.h"

#include <array>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/tls/self_signed.h"
#include "platform/tls/x509.h"

namespace brinmor::plugin::framework {

namespace tls = platform::tls;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits at single blanks; an empty field (two blanks, a leading or trailing one) is kept, so
// that the parser refuses it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return out;
}

}  // namespace

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Error("base64: length is not a multiple of 4");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> s{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        s[k] = 0;
        continue;
      }
      if (pad > 0) return Error("base64: data after padding");
      s[k] = Sextet(c);
      if (s[k] < 0) return Errorf("base64: illegal byte at offset %d", static_cast<int>(i + k));
    }
    uint32_t v = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) | (uint32_t(s[2]) << 6) | uint32_t(s[3]);
    // The bits that padding leaves over must be zero: one text per byte string.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      return Error("base64: non-zero bits before padding");
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string FormatHandshake(const Handshake& h) {
  return Sprintf("%s %d unix:%s %s\n", kHandshakeWord, h.Version, h.SocketPath, EncodeBase64(h.CertificateDER));
}

Result<Handshake> ParseHandshake(std::string_view line) {
  if (line.size() >= kMaxHandshakeLine) return Errorf("handshake line is longer than %d bytes", int(kMaxHandshakeLine));
  std::vector<std::string_view> f = Fields(line);
  if (f.size() != 4) return Errorf("handshake line has %d fields, want 4", static_cast<int>(f.size()));
  if (f[0] != kHandshakeWord) return Errorf("handshake line does not begin with %q", kHandshakeWord);
  if (f[1] != std::to_string(kProtocolVersion)) {
    return Errorf("unsupported handshake protocol version %q (want %d)", f[1], kProtocolVersion);
  }
  Handshake h;
  h.Version = kProtocolVersion;
  constexpr std::string_view kUnix = "unix:";
  if (!f[2].starts_with(kUnix)) return Errorf("handshake address %q is not a unix socket", f[2]);
  h.SocketPath = std::string(f[2].substr(kUnix.size()));
  if (h.SocketPath.empty() || h.SocketPath.front() != '/') {
    return Errorf("handshake socket path %q is not absolute", h.SocketPath);
  }
  for (char c : h.SocketPath) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("handshake socket path holds a control character");
  }
  auto der = DecodeBase64(f[3]);
  if (!der) return Errorf("handshake certificate: %w", der.error());
  if (auto cert = tls::Certificate::ParseDER(*der); !cert) return Errorf("handshake certificate: %w", cert.error());
  h.CertificateDER = std::move(*der);
  return h;
}

Result<EphemeralIdentity> GenerateIdentity() {
  tls::SelfSignedOptions opts;
  opts.Subject.CommonName = std::string(kServerName);
  opts.DnsNames = {std::string(kServerName)};
  opts.Validity = kCertificateValidity;
  opts.IsCa = true;  // its own root: the peer trusts exactly this certificate
  opts.ServerAuth = true;
  opts.ClientAuth = true;
  BRINMOR_TRY_ASSIGN(tls::KeyPair pair, tls::CreateSelfSigned(opts));
  BRINMOR_TRY_ASSIGN(std::string key_pem, pair.Key.PEM());
  EphemeralIdentity id;
  id.CertificatePEM = pair.Leaf().PEM();
  id.KeyPEM = std::move(key_pem);
  id.CertificateDER = pair.Leaf().DER();
  return id;
}

Result<std::string> CertificateDERToPEM(const std::vector<uint8_t>& der) {
  BRINMOR_TRY_ASSIGN(tls::Certificate cert, tls::Certificate::ParseDER(der));
  return cert.PEM();
}

}  // namespace brinmor::plugin::framework
