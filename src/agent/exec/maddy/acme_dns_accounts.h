#pragma once

// What the mail server's supervisor needs of the agent's acme-dns update API: the password of
// the account its ACME client posts challenge values with.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::agent::exec::maddy {

class ACMEDNSAccounts {
 public:
  virtual ~ACMEDNSAccounts() = default;
  // The password of the account for these three values, the account made when the user name is
  // new; a user name held for another subdomain or domain is refused.
  virtual Result<std::string> Account(std::string_view username, std::string_view subdomain,
                                      std::string_view domain) = 0;
};

using ACMEDNSAccountsPtr = std::shared_ptr<ACMEDNSAccounts>;

}  // namespace brinmor::agent::exec::maddy
