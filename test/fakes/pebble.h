#pragma once

// Debian's pebble (a test ACME authority) as a child process on 127.0.0.1, with an API
// certificate the runner writes and ports the test chooses for the validations it makes:
//
//   if (!fakes::Pebble::Installed()) BRINMOR_PEER_MISSING() << "pebble is not installed";
//   auto ca = fakes::Pebble::Start({.TlsPort = 5001, .DnsServer = dns->Address()});
//   ... directory (*ca)->DirectoryURL(), trusted through (*ca)->ClientTLS() ...

#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/tls/config.h"

namespace brinmor::test::fakes {

struct PebbleOptions {
  int TlsPort = 0;   // where TLS-ALPN-01 validations connect
  int HttpPort = 0;  // where HTTP-01 validations connect (0: a free port)
  std::string DnsServer;  // "127.0.0.1:<port>": every look-up of the validations goes there
  // Percentage of good nonces refused as "badNonce" (pebble's default is 5).
  int NonceReject = 5;
  Duration StartTimeout = 20 * Second;
};

class Pebble {
 public:
  // Whether a pebble program is on PATH.
  static bool Installed();
  static Result<std::unique_ptr<Pebble>> Start(PebbleOptions options);
  // Ends the process and removes its folder.
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // "https://127.0.0.1:<port>/dir".
  const std::string& DirectoryURL() const { return directory_url_; }
  // Trusts the API certificate (and nothing else).
  const std::shared_ptr<const platform::tls::ClientContext>& ClientTLS() const { return client_tls_; }
  // What pebble printed so far.
  std::string Output() const;

  struct State;

 private:
  // One start; fails with kPortLost when the process ended after it named its address (another
  // process took a port between their choice and its listen).
  static Result<std::unique_ptr<Pebble>> StartAttempt(const PebbleOptions& options);
  Pebble() = default;
  std::shared_ptr<State> state_;
  std::string directory_url_;
  std::shared_ptr<const platform::tls::ClientContext> client_tls_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<int> FreeLoopbackPort();

}  // namespace brinmor::test::fakes
