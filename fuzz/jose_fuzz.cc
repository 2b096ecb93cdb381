// Tokens and keys from outside: compact JWS tokens as bearers present them, the claims in their
// payload as the validator reads them, and JWK sets as an issuer serves them.
//
// Properties: a token never validates against a secret it was not signed with; a validated
// token carries "exp", the issuer, an accepted audience, and times within the skew; a parsed
// token's signing input is the text before its last dot; a public key read from a set writes
// itself out and reads back to the same key.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "harness.h"
#include "platform/base/context.h"
#include "platform/jose/jws.h"
#include "platform/jose/jwt.h"
#include "platform/jose/key.h"
#include "platform/jose/key_set_cache.h"

namespace brinmor::fuzz {
namespace {

namespace jose = platform::jose;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kSkewSeconds = 60;
constexpr std::string_view kIssuer = "https://issuer.example.test";

// The validator's secret; the fuzzer is given only tokens signed with it, never the secret.
const jose::Key& SigningKey() {
  static const jose::Key key = jose::NewHMACKey("a secret the inputs never see, 32b", "k1");
  return key;
}

const jose::Validator& TheValidator() {
  static const std::unique_ptr<jose::Validator> validator = [] {
    jose::ValidatorOptions options;
    options.Keys = jose::NewStaticKeyProvider(jose::KeySet{{SigningKey()}, {}});
    options.Issuer = std::string(kIssuer);
    options.Audiences = {"api"};
    options.Algorithms = {jose::Algorithm::HS256, jose::Algorithm::RS256, jose::Algorithm::ES256};
    options.AllowedClockSkew = kSkewSeconds * Second;
    options.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    Result<std::unique_ptr<jose::Validator>> v = jose::NewValidator(std::move(options));
    BRINMOR_FUZZ_CHECK(v.has_value());
    return std::move(*v);
  }();
  return *validator;
}

asio::awaitable<void> Validate(std::string token, bool signed_here) {
  Result<jose::ValidatedClaimsPtr> claims = co_await TheValidator().Validate(Background(), token);
  if (!claims) co_return;
  BRINMOR_FUZZ_CHECK(signed_here);
  const jose::RegisteredClaims& r = (*claims)->RegisteredClaims;
  BRINMOR_FUZZ_CHECK(r.Issuer == kIssuer);
  BRINMOR_FUZZ_CHECK(std::find(r.Audience.begin(), r.Audience.end(), "api") != r.Audience.end());
  // The times are whole seconds, rounded down.
  BRINMOR_FUZZ_CHECK(r.Expiry >= kNow - kSkewSeconds);
  BRINMOR_FUZZ_CHECK(r.NotBefore <= kNow + kSkewSeconds);
  BRINMOR_FUZZ_CHECK(r.IssuedAt <= kNow + kSkewSeconds);
}

void FuzzToken(std::string_view text) {
  Result<jose::CompactJWS> jws = jose::ParseCompact(text);
  if (jws) {
    size_t last_dot = text.rfind('.');
    BRINMOR_FUZZ_CHECK(last_dot != std::string_view::npos && jws->SigningInput == text.substr(0, last_dot));
    BRINMOR_FUZZ_CHECK(jws->SigningInput.data() == text.data());
    BRINMOR_FUZZ_CHECK(!jose::VerifyCompact(*jws, SigningKey()).has_value());
  }
  Run([token = std::string(text)] { return Validate(token, false); });
}

void FuzzClaims(std::string_view payload) {
  Result<std::string> token = jose::SignCompact(SigningKey(), jose::Algorithm::HS256, payload);
  BRINMOR_FUZZ_CHECK(token.has_value());
  Run([token = *token] { return Validate(token, true); });
}

void FuzzKeySet(std::string_view text) {
  Result<jose::KeySet> set = jose::ParseJWKSetText(text);
  if (!set) return;
  for (const jose::Key& key : set->Keys) {
    BRINMOR_FUZZ_CHECK(key.IsValid());
    Result<nlohmann::ordered_json> jwk = key.PublicJWK();
    if (!jwk) continue;  // "oct" keys have no public form
    Result<jose::Key> again = jose::ParseJWK(*jwk);
    BRINMOR_FUZZ_CHECK(again.has_value());
    BRINMOR_FUZZ_CHECK(again->Type() == key.Type() && again->ID() == key.ID() && again->Bits() == key.Bits());
    Result<nlohmann::ordered_json> jwk_again = again->PublicJWK();
    BRINMOR_FUZZ_CHECK(jwk_again.has_value() && *jwk_again == *jwk);
  }
}

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brinmor::fuzz;
  // Longer tokens are refused before any parsing; sets are read with the same bound here.
  if (size > brinmor::platform::jose::kMaxCompactSize + 1) return -1;
  Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: FuzzToken(in.RestText()); break;
    case 1: FuzzClaims(in.RestText()); break;
    case 2: FuzzKeySet(in.RestText()); break;
  }
  return 0;
}
