#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/x509.h"

namespace brinmor::platform::tls {

namespace asio = boost::asio;

enum class Version : uint16_t { kTLS10 = 0x0301, kTLS11 = 0x0302, kTLS12 = 0x0303, kTLS13 = 0x0304 };

// How a server treats client certificates.
enum class ClientAuth {
  kNone,              // none asked for
  kRequest,           // asked for, not required, not verified
  kRequireAny,        // required, not verified
  kVerifyIfGiven,     // verified when one is sent
  kRequireAndVerify,  // required and verified
};

// What a server knows of the client's hello when it picks a certificate.
struct ClientHello {
  std::string ServerName;             // the SNI name, empty when none was sent
  std::vector<std::string> Protocols;  // the ALPN offers, in the client's order
};

// Picks the certificate for a handshake. A null pick falls back to ServerConfig::certificates;
// an error fails the handshake.
using GetCertificateFunc = std::function<Result<KeyPairPtr>(const ClientHello&)>;
// The same for a pick that has to wait (a certificate obtained during the handshake). It runs
// on the connection's executor.
using GetCertificateAsyncFunc = std::function<asio::awaitable<Result<KeyPairPtr>>(ClientHello)>;

struct ServerConfig {
  // Chosen by the SNI name among their subject alternative names; the first when none fits
  // or when the client sent no name.
  std::vector<KeyPairPtr> Certificates;
  // Asked first when set (the asynchronous one wins when both are).
  GetCertificateFunc GetCertificate;
  GetCertificateAsyncFunc GetCertificateAsync;
  Version MinVersion = Version::kTLS12;
  std::optional<Version> MaxVersion;
  // ALPN protocols in preference order. None is offered unless listed here ("h2" included);
  // a client that offers protocols of which none is listed is refused.
  std::vector<std::string> NextProtos;
  tls::ClientAuth ClientAuth = ClientAuth::kNone;
  // Verifies client certificates; each certificate in it is trusted as an anchor.
  CertPool ClientCas;
};

// A built server configuration, shared by every connection that uses it. Thread-safe.
class ServerContext {
 public:
  static Result<std::shared_ptr<const ServerContext>> New(ServerConfig config);
  ~ServerContext();
  const ServerConfig& Config() const;

  struct Impl;
  const Impl& Internal() const { return *impl_; }

 private:
  ServerContext();
  std::unique_ptr<Impl> impl_;
};

struct ClientConfig {
  // The name the server's certificate must hold, also sent as SNI (not when it is an IP
  // address); a connection may name its own. Required unless verification is skipped.
  std::string ServerName;
  // Trusted roots; the system's roots when none. Each certificate in it is trusted as an anchor.
  std::optional<CertPool> RootCas;
  // Accepts any server certificate. For tests and explicit operator choice only.
  bool InsecureSkipVerify = false;
  // Sent when the server asks for a client certificate.
  KeyPairPtr Certificate;
  // ALPN protocols offered, in preference order; none when empty.
  std::vector<std::string> NextProtos;
  Version MinVersion = Version::kTLS12;
  std::optional<Version> MaxVersion;
};

// A built client configuration, shared by every connection that uses it. Thread-safe.
class ClientContext {
 public:
  static Result<std::shared_ptr<const ClientContext>> New(ClientConfig config);
  // One context per setting: the one built for an equal configuration while it is still in use,
  // else a new one. Equal: the same server name, versions, protocols, verification switch, roots
  // (the system's, or the same certificates) and client certificate. Each context holds its own
  // trust store, tens of KiB, so callers that make one per connection share it this way.
  static Result<std::shared_ptr<const ClientContext>> Shared(ClientConfig config);
  // Client contexts that exist in the process.
  static size_t Live();
  // Client contexts built so far in the process (sharing shows as a count that stays put).
  static size_t Built();
  ~ClientContext();
  const ClientConfig& Config() const;

  struct Impl;
  const Impl& Internal() const { return *impl_; }

 private:
  ClientContext();
  std::unique_ptr<Impl> impl_;
};

// "TLSv1.2" and the like, as ConnectionState::version writes them.
std::string VersionName(Version v);

}  // namespace brinmor::platform::tls
