#pragma once

#include <string>
#include <vector>

#include "platform/jose/jwt.h"

namespace brinmor::auth::mapper {

// Grants roles from a caller's claims.
class Mapper {
 public:
  virtual ~Mapper() = default;
  virtual std::vector<std::string> MapRoles(const platform::jose::ClaimsMap& claims) const = 0;
};

}  // namespace brinmor::auth::mapper
