#pragma once

// What the agent and a plug-in process agree on before they speak gRPC: the environment the
// agent sets, the one line the plug-in prints on its standard output once it serves, and the
// ephemeral certificates of the mutual TLS link. Both sides include this.
//
// The line: "brinmor-plugin 1 unix:/abs/path/plugin.sock <base64 of the plug-in's certificate, DER>".
// Only certificates ever pass between the two; each side keeps its private key to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::plugin::framework {

// The cookie: a process started without it (or with another value) is not started by the agent.
inline constexpr std::string_view kCookieKey = "QUARN_BRINMOR_PLUGIN";
inline constexpr std::string_view kCookieValue = "6f0c2d9e-4b7a-4e15-9c3d-8a21f5e07b64";
// The one handshake protocol version there is, also passed in kVersionKey.
inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kVersionKey = "QUARN_BRINMOR_PLUGIN_PROTOCOL_VERSION";
// The agent's ephemeral certificate (base64 of its DER): the only client the plug-in accepts.
inline constexpr std::string_view kClientCertKey = "QUARN_BRINMOR_PLUGIN_CLIENT_CERT";
// The fresh 0700 directory in which the plug-in makes its Unix socket.
inline constexpr std::string_view kSocketDirKey = "QUARN_BRINMOR_PLUGIN_SOCKET_DIR";

// The first word of the line.
inline constexpr std::string_view kHandshakeWord = "brinmor-plugin";
// The longest line accepted, its newline included.
inline constexpr size_t kMaxHandshakeLine = 4096;
// The name the plug-in's certificate is issued for, and the name the agent's channel checks.
inline constexpr std::string_view kServerName = "brinmor-plugin";
// How long an ephemeral certificate is valid: it lives as long as one process.
inline constexpr Duration kCertificateValidity = 24 * Hour;

struct Handshake {
  int Version = 0;                       // kProtocolVersion
  std::string SocketPath;                // absolute path of the plug-in's Unix socket
  std::vector<uint8_t> CertificateDER;   // the plug-in's ephemeral certificate
};

// The line for h, with its newline.
std::string FormatHandshake(const Handshake& h);
// One line (its newline already cut off). Every field is checked: the word, the version, an
// absolute socket path behind "unix:", and a certificate that parses.
Result<Handshake> ParseHandshake(std::string_view line);

// An ephemeral identity: an EC P-256 key and a self-signed CA certificate for it, so that the
// certificate can be the peer's only root.
struct EphemeralIdentity {
  std::string CertificatePEM;
  std::string KeyPEM;
  std::vector<uint8_t> CertificateDER;
};
// Makes one, for kServerName. Key generation blocks briefly: not on a loop.
Result<EphemeralIdentity> GenerateIdentity();

// Standard base64 with padding; Decode refuses anything else (line breaks, missing padding,
// bytes outside the alphabet).
std::string EncodeBase64(const std::vector<uint8_t>& bytes);
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

// A "CERTIFICATE" PEM block for DER bytes, after checking that they are one certificate.
Result<std::string> CertificateDERToPEM(const std::vector<uint8_t>& der);

}  // namespace brinmor::plugin::framework
