/*
 * Swaps environment variables for the life of an object and builds unsigned tokens for tests; the
 * environment belongs to the whole process, so other threads see the change too.
 */
#include "auth/oidc/testing/env.h"

#include <cstdlib>

#include "platform/jose/base64url.h"

namespace brinmor::auth::oidc::testing {

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
  for (auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Copied before setenv runs, which may invalidate the pointer from getenv; nullopt records
    // that the variable was unset.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

std::string UnsignedJWT(const std::string& payload_json) {
  return platform::jose::Base64URLEncode(R"({"alg":"RS256"})") + "." + platform::jose::Base64URLEncode(payload_json) +
         ".c2ln";
}

}  // namespace brinmor::auth::oidc::testing
