#pragma once

#include <optional>
#include <string_view>

namespace brinmor::platform::jose {

// The JWS signature algorithms we verify and sign with. "none" is not one of them.
enum class Algorithm {
  HS256, HS384, HS512,
  RS256, RS384, RS512,
  PS256, PS384, PS512,
  ES256, ES384, ES512, ES256K,
  EdDSA,
};

inline constexpr Algorithm kAllAlgorithms[] = {
    Algorithm::HS256, Algorithm::HS384, Algorithm::HS512, Algorithm::RS256, Algorithm::RS384,
    Algorithm::RS512, Algorithm::PS256, Algorithm::PS384, Algorithm::PS512, Algorithm::ES256,
    Algorithm::ES384, Algorithm::ES512, Algorithm::ES256K, Algorithm::EdDSA,
};

// The name as it appears in a JWS header ("RS256", "EdDSA").
std::string_view AlgorithmName(Algorithm alg);
// The algorithm of a header name, matched exactly; none for anything else ("none" included).
std::optional<Algorithm> AlgorithmFromName(std::string_view name);

}  // namespace brinmor::platform::jose
