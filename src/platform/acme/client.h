#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/problem.h"
#include "platform/acme/transport.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/tls/key.h"

namespace brinmor::platform::acme {

// The production directory of Let's Encrypt: where an empty directory setting points.
inline constexpr std::string_view kLetsEncryptURL = "https://acme-v02.api.letsencrypt.org/directory";

struct Directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  std::string TermsOfService;  // meta.termsOfService; may be empty
};

struct Challenge {
  std::string Type;  // "tls-alpn-01", "dns-01", "http-01"
  std::string URL;
  std::string Token;
  std::string Status;
  std::optional<Problem> Error;
};

struct Authorization {
  std::string URL;
  std::string Status;  // "pending", "valid", "invalid", ...
  Identifier Ident;
  bool Wildcard = false;
  std::vector<Challenge> Challenges;
};

struct Order {
  std::string URL;
  std::string Status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<Identifier> Identifiers;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::optional<Problem> Error;
};

struct ClientOptions {
  std::string DirectoryURL;  // empty: kLetsEncryptURL
  TransportPtr Transport;    // null: a direct HTTP client
  // The account key; every request is signed with it (ES256 for P-256 keys, RS256 for RSA).
  tls::PrivateKey AccountKey;
  // Times a request is signed again after a "badNonce" answer.
  int BadNonceRetries = 5;
  // Longest wait between two looks at an order or an authorization, whatever Retry-After says.
  Duration MaxPollInterval = 10 * Second;
};

// An RFC 8555 client: one account key, the directory's nonces, and the account URL once known.
// Copies share their state; safe to use from several tasks at once.
class Client {
 public:
  explicit Client(ClientOptions options);

  asio::awaitable<Result<Directory>> Discover(Context ctx);
  // Registers the account key with contact URIs ("mailto:...") and, when terms_agreed, the terms
  // of service accepted; an existing account of the key is found instead. The account URL.
  asio::awaitable<Result<std::string>> Register(Context ctx, std::vector<std::string> contact, bool terms_agreed);
  // A new order for DNS identifiers.
  asio::awaitable<Result<Order>> NewOrder(Context ctx, std::vector<std::string> dns_names);
  asio::awaitable<Result<Order>> GetOrder(Context ctx, std::string url);
  asio::awaitable<Result<Authorization>> GetAuthorization(Context ctx, std::string url);
  // Tells the authority the challenge is ready to be validated.
  asio::awaitable<Result<Challenge>> Accept(Context ctx, std::string challenge_url);
  // Looks at the authorization until it is valid (or invalid: its challenge's problem).
  asio::awaitable<Result<Authorization>> WaitAuthorization(Context ctx, std::string url);
  // Sends the CSR (DER) to the order's finalize URL.
  asio::awaitable<Result<Order>> Finalize(Context ctx, std::string finalize_url, std::vector<uint8_t> csr_der);
  // Looks at the order until it is valid (or invalid: its problem).
  asio::awaitable<Result<Order>> WaitOrder(Context ctx, std::string url);
  // The certificate chain in PEM, leaf first.
  asio::awaitable<Result<std::string>> FetchCertificate(Context ctx, std::string url);

  // token "." base64url(SHA-256 thumbprint of the account key's JWK) (RFC 8555 8.1).
  Result<std::string> KeyAuthorization(std::string_view token) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brinmor::platform::acme
