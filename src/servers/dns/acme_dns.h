#pragma once

// The acme-dns update operation over the agent's challenge store: an ACME client outside the
// agent (above all the supervised mail server) posts its DNS-01 value to "/update" with an
// account's user name and key, and the agent's DNS servers then answer it. Accounts come from
// the configuration or from Account; none is registered over HTTP, and their passwords live in
// memory only.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/maddy/acme_dns_accounts.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "servers/dns/challenge_store.h"

namespace brinmor::servers::dns {

namespace asio = boost::asio;

// One configured account.
struct ACMEDNSAccount {
  std::string Username;   // the X-Api-User it authenticates with
  std::string Subdomain;  // what its requests must name, byte for byte
  std::string Domain;     // whose _acme-challenge name its values are published under
};

// The most of an update body that is read; a larger body is answered 413.
inline constexpr size_t kACMEDNSMaxBody = 64 * 1024;

// Fills the span with random bytes or fails.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
// The operating system's cryptographic source, through OpenSSL.
Status CryptoRandom(std::span<uint8_t> out);

// 24 random bytes as 48 lower-case hexadecimal digits; the source's error as it is.
Result<std::string> GenerateACMEDNSPassword(const RandomSource& random);

// "_acme-challenge." + domain without one trailing "." + ".".
std::string ACMEChallengeFQDN(std::string_view domain);

class ACMEDNSResource final : public agent::exec::maddy::ACMEDNSAccounts,
                              public std::enable_shared_from_this<ACMEDNSResource> {
 public:
  // One known account, by user name.
  struct AccountState {
    std::string Password;   // 48 hexadecimal digits, never written anywhere
    std::string Subdomain;  // as configured
    std::string Domain;     // as configured
  };
  using Accounts = std::map<std::string, AccountState, std::less<>>;

  // Use NewACMEDNSResource.
  ACMEDNSResource(std::shared_ptr<ChallengeStore> store, RandomSource random, Accounts accounts);

  // Under the write lock for the whole call: the stored password when the user name is held
  // for exactly this subdomain and domain, a new account when the user name is new.
  Result<std::string> Account(std::string_view username, std::string_view subdomain,
                              std::string_view domain) override;

  // The update: POST only, then the user name and key, then the body (at most kACMEDNSMaxBody
  // bytes, a JSON object with "subdomain" and "txt"); an accepted value is published under the
  // account's domain, the name's oldest value displaced once it holds two.
  asio::awaitable<void> ServeUpdate(platform::http::ResponseWriter& w, platform::http::Request& r);
  // ServeUpdate as a handler that keeps the resource alive.
  platform::http::HandlerPtr UpdateHandler();

 private:
  std::shared_ptr<ChallengeStore> store_;
  RandomSource random_;
  mutable std::shared_mutex mu_;
  Accounts accounts_;
};

// The resource with one account per configured one, in order, each named by its position from
// 0 in its error: "acme-dns account %d: username, subdomain and domain are all required",
// "acme-dns account %d: duplicate username %q", "acme-dns account %d: failed to generate
// password: %w". The first failure ends construction.
Result<std::shared_ptr<ACMEDNSResource>> NewACMEDNSResource(std::shared_ptr<ChallengeStore> store,
                                                            const std::vector<ACMEDNSAccount>& accounts,
                                                            RandomSource random = CryptoRandom);

}  // namespace brinmor::servers::dns
