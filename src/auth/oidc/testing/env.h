#pragma once

// The process environment as the machine-identity sources read it, set for one test.

#include <map>
#include <optional>
#include <string>

namespace brinmor::auth::oidc::testing {

// Sets (or, for none, unsets) variables and puts back what was there when it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// An unsigned token ("x.<payload>.y") whose payload is the JSON text given.
std::string UnsignedJWT(const std::string& payload_json);

}  // namespace brinmor::auth::oidc::testing
