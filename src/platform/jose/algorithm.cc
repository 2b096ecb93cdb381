/*
 * Maps signature algorithms to their JWS header names and back. The switch is the one list of
 * names: the reverse lookup runs kAllAlgorithms through it, so a new algorithm needs an entry in
 * both places to be found by name.
 */
#include "platform/jose/algorithm.h"

namespace brinmor::platform::jose {

std::string_view AlgorithmName(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256: return "HS256";
    case Algorithm::HS384: return "HS384";
    case Algorithm::HS512: return "HS512";
    case Algorithm::RS256: return "RS256";
    case Algorithm::RS384: return "RS384";
    case Algorithm::RS512: return "RS512";
    case Algorithm::PS256: return "PS256";
    case Algorithm::PS384: return "PS384";
    case Algorithm::PS512: return "PS512";
    case Algorithm::ES256: return "ES256";
    case Algorithm::ES384: return "ES384";
    case Algorithm::ES512: return "ES512";
    case Algorithm::ES256K: return "ES256K";
    case Algorithm::EdDSA: return "EdDSA";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  for (Algorithm a : kAllAlgorithms)
    if (AlgorithmName(a) == name) return a;
  return std::nullopt;
}

}  // namespace brinmor::platform::jose
