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
  std::string NewNonce;  // "newNonce": a HEAD here gives a fresh Replay-Nonce
  std::string NewAccount;  // "newAccount"
  std::string NewOrder;  // "newOrder"
  std::string TermsOfService;  // meta.termsOfService; may be empty
};

struct Challenge {
  std::string Type;  // "tls-alpn-01", "dns-01", "http-01"
  std::string URL;  // "url": where Accept posts
  std::string Token;  // "token": the challenge's random value, for KeyAuthorization
  std::string Status;  // "status": "pending", "processing", "valid" or "invalid"
  std::optional<Problem> Error;  // "error": why the challenge failed; absent unless it did
};

struct Authorization {
  std::string URL;  // the URL it was fetched from (it has no "url" member)
  std::string Status;  // "pending", "valid", "invalid", ...
  Identifier Ident;  // "identifier": the name without any "*." (see Wildcard)
  bool Wildcard = false;  // "wildcard": the order asked for "*." and Ident
  std::vector<Challenge> Challenges;  // "challenges": one of them, done, validates the authorization
};

struct Order {
  std::string URL;  // the order's URL: its Location; empty after Finalize if none was sent
  std::string Status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<Identifier> Identifiers;  // "identifiers": the names the order is for
  std::vector<std::string> Authorizations;  // "authorizations": URLs, one per identifier
  std::string Finalize;  // "finalize": where the CSR goes once the order is "ready"
  std::string Certificate;  // "certificate": URL of the chain; empty until "valid"
  std::optional<Problem> Error;  // "error": why the order failed; absent unless it did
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
