#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/jose/algorithm.h"
#include "platform/jose/key.h"

namespace brinmor::platform::jose {

// Longer compact tokens are refused before any decoding.
inline constexpr size_t kMaxCompactSize = 64 << 10;

// A JWS in compact form, split and decoded. SigningInput points into the text that was parsed.
struct CompactJWS {
  Algorithm Alg = Algorithm::RS256;  // "alg"; never "none": unsigned tokens fail to parse
  std::string KeyID;        // "kid"; empty when absent
  std::string Type;         // "typ"; empty when absent
  std::string Payload;      // decoded bytes
  std::string Signature;    // decoded bytes
  std::string_view SigningInput;  // "<header>.<payload>" as received
};

// Splits header.payload.signature and reads the protected header. Refused: anything but three
// strict base64url parts, a header that is not a JSON object, an "alg" that is missing, "none" or
// unknown, and any "crit" member (no extension is understood).
Result<CompactJWS> ParseCompact(std::string_view token);

// Parses and checks the signature with key.
Status VerifyCompact(const CompactJWS& jws, const Key& key);

// Signs payload with a header {"alg", "typ": "JWT", "kid" when the key has one}.
Result<std::string> SignCompact(const Key& key, Algorithm alg, std::string_view payload);
// Signs payload under the header given, as it is (its "alg" is not checked against alg).
Result<std::string> SignCompactWithHeader(const Key& key, Algorithm alg, const nlohmann::ordered_json& header,
                                          std::string_view payload);

}  // namespace brinmor::platform::jose
