#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/client.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/tls/key.h"

namespace brinmor::platform::acme {

// Proves control of identifiers with one challenge type.
class Solver {
 public:
  virtual ~Solver() = default;
  // "tls-alpn-01", "dns-01".
  virtual std::string Type() const = 0;
  // Makes the challenge answerable, and returns once the authority can see it.
  virtual asio::awaitable<Status> Present(Context ctx, std::string domain, std::string token,
                                          std::string key_authorization) = 0;
  // Removes what Present made.
  virtual asio::awaitable<Status> CleanUp(Context ctx, std::string domain, std::string token,
                                          std::string key_authorization) = 0;
};

struct ObtainRequest {
  std::vector<std::string> Domains;  // ASCII names; the first is the common name
  tls::PrivateKey CertificateKey;    // the key the certificate is for
  // How long the authority may take to issue once the order is finalized.
  Duration IssueTimeout = 120 * Second;
};

// Orders a certificate for the domains with a registered client, proves each pending
// authorization through the solver, finalizes with a CSR and downloads the chain (PEM, leaf
// first). Every challenge presented is cleaned up, whatever the outcome.
asio::awaitable<Result<std::string>> ObtainCertificate(Context ctx, Client client, ObtainRequest request,
                                                       std::shared_ptr<Solver> solver);

}  // namespace brinmor::platform::acme
