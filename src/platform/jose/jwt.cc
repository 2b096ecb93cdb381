/*
 * Validates a token in a fixed order: parse, algorithm, keys, signature, then claims. NewValidator
 * checks the options that JWTValidator later relies on, and Validate suspends only when the key
 * provider has no cached set to give. Claims reads the registered members in one scan, turns them
 * into typed values with the small helpers, and applies the issuer, audience and time checks.
 * Custom claims are made last. The two context functions store and find the result under one
 * shared key.
 */
#include "platform/jose/jwt.h"

#include <cmath>
#include <limits>

#include "platform/base/format.h"
#include "platform/http/url.h"
#include "platform/jose/json_scan.h"
#include "platform/jose/jws.h"

namespace brinmor::platform::jose {

namespace {

constexpr ContextKey<std::any> kValidatedTokenKey{"validated token"};

using internal::Member;

// Absent and null both read as empty text, so a token without "iss" fails the comparison with a
// configured issuer without a check of its own.
Result<std::string> StringClaim(const Member& m, const char* name) {
  if (m.Kind == Member::kAbsent || m.Kind == Member::kNull) return std::string();
  if (m.Kind != Member::kString) return Error(Sprintf("jose: claim %q is not a string", name));
  return m.Text;
}

// A NumericDate: seconds, possibly with a fraction; none when absent.
Result<std::optional<double>> TimeClaim(const Member& m, const char* name) {
  // The optional keeps "absent" apart from a claim of 0, which is a real time.
  if (m.Kind == Member::kAbsent || m.Kind == Member::kNull) return std::optional<double>();
  if (m.Kind != Member::kNumber || !std::isfinite(m.Number))
    return Error(Sprintf("jose: claim %q is not a number", name));
  return std::optional<double>(m.Number);
}

// Moves the text out of m, so a member can be read this way once. No claim and an empty list both
// give an empty audience, which Claims refuses later.
Result<std::vector<std::string>> AudienceClaim(Member& m) {
  std::vector<std::string> out;
  switch (m.Kind) {
    case Member::kAbsent:
    case Member::kNull: return out;
    case Member::kString: out.push_back(std::move(m.Text)); return out;
    case Member::kArray:
      if (!m.OnlyStrings) return Error("jose: claim \"aud\" holds a non-string");
      return std::move(m.Strings);
    default: return Error("jose: claim \"aud\" is neither a string nor a list");
  }
}

// Times beyond the range of int64_t seconds (any finite number is a valid claim) are clamped:
// converting them would be undefined.
int64_t WholeSeconds(const std::optional<double>& t) {
  // Absence is lost here, so the checks that depend on it use the optional and not this result.
  if (!t) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double s = std::floor(*t);
  // The largest int64_t is 2^63 - 1, which a double cannot hold, so 2^63 itself must already be
  // clamped. The lower end, -2^63, is exact and converts as it is, hence the strict comparison
  // below.
  if (s >= kLimit) return std::numeric_limits<int64_t>::max();
  if (s < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(s);
}

class JWTValidator final : public Validator {
 public:
  // Settles the skew and the clock once, so that the checks can use both without testing them.
  explicit JWTValidator(ValidatorOptions options) : options_(std::move(options)) {
    if (options_.AllowedClockSkew < Duration()) options_.AllowedClockSkew = Duration();
    if (!options_.Now) options_.Now = [] { return std::chrono::system_clock::now(); };
  }

  asio::awaitable<Result<ValidatedClaimsPtr>> Validate(Context ctx, std::string token) const override {
    // The parsed token keeps a view into this text. As a by-value parameter it lives in the
    // coroutine frame, so the view still holds after the wait for keys; a reference would depend
    // on the caller.
    BRINMOR_CO_TRY_ASSIGN(CompactJWS jws, ParseCompact(token));
    // Comes before the key lookup, so a token with an unaccepted algorithm never causes a fetch.
    if (!Accepts(jws.Alg)) co_return Error(Sprintf("jose: algorithm %s is not accepted", AlgorithmName(jws.Alg)));
    KeySetPtr keys = options_.Keys->Cached(jws.KeyID);
    if (!keys) {
      auto fetched = co_await options_.Keys->Keys(ctx, jws.KeyID);
      if (!fetched) co_return fetched.error();
      keys = std::move(*fetched);
    }
    // The payload is not interpreted until its signature has been verified.
    BRINMOR_CO_TRY(VerifyWith(*keys, jws));
    co_return Claims(jws.Payload);
  }

 private:
  bool Accepts(Algorithm alg) const {
    for (Algorithm a : options_.Algorithms)
      if (a == alg) return true;
    return false;
  }

  // The kid names the key; without one, every key that fits the algorithm is tried.
  static Status VerifyWith(const KeySet& keys, const CompactJWS& jws) {
    // Tells the two failures apart: no key fits the kid and algorithm, or some did and none
    // verified. A failed key does not end the loop, as another may share its kid.
    bool candidate = false;
    for (const Key& key : keys.Keys) {
      if (!jws.KeyID.empty() && key.ID() != jws.KeyID) continue;
      if (!key.CheckAlgorithm(jws.Alg)) continue;
      candidate = true;
      if (VerifyCompact(jws, key)) return Ok();
    }
    if (!candidate) return Error(Sprintf("jose: no key for kid %q and %s", jws.KeyID, AlgorithmName(jws.Alg)));
    return Error("jose: signature is invalid");
  }

  Result<ValidatedClaimsPtr> Claims(const std::string& payload_text) const {
    static constexpr std::string_view kKeys[] = {"iss", "sub", "jti", "aud", "exp", "nbf", "iat"};
    // m[i] answers kKeys[i], so the names, the array size and the indexes below must change
    // together.
    Member m[7];
    if (!internal::ScanObject(payload_text, kKeys, m)) return Error("jose: token payload is not a JSON object");
    auto claims = std::make_shared<ValidatedClaims>();
    RegisteredClaims& rc = claims->RegisteredClaims;
    BRINMOR_TRY_ASSIGN(rc.Issuer, StringClaim(m[0], "iss"));
    BRINMOR_TRY_ASSIGN(rc.Subject, StringClaim(m[1], "sub"));
    BRINMOR_TRY_ASSIGN(rc.ID, StringClaim(m[2], "jti"));
    BRINMOR_TRY_ASSIGN(rc.Audience, AudienceClaim(m[3]));
    BRINMOR_TRY_ASSIGN(auto exp, TimeClaim(m[4], "exp"));
    BRINMOR_TRY_ASSIGN(auto nbf, TimeClaim(m[5], "nbf"));
    BRINMOR_TRY_ASSIGN(auto iat, TimeClaim(m[6], "iat"));
    // Whole seconds are for the caller; the checks below compare the unrounded values.
    rc.Expiry = WholeSeconds(exp);
    rc.NotBefore = WholeSeconds(nbf);
    rc.IssuedAt = WholeSeconds(iat);

    if (options_.AcceptIssuer) {
      if (!options_.AcceptIssuer(rc.Issuer)) return Error(Sprintf("jose: token issuer %q is not accepted", rc.Issuer));
    } else if (rc.Issuer != options_.Issuer) {
      // The comparison is exact: a trailing slash makes another issuer.
      return Error(Sprintf("jose: token issuer %q is not %q", rc.Issuer, options_.Issuer));
    }
    bool audience = false;
    for (const auto& a : rc.Audience)
      for (const auto& want : options_.Audiences)
        if (a == want) audience = true;
    if (!audience) return Error("jose: token is not for an accepted audience");

    const double now = std::chrono::duration<double>(options_.Now().time_since_epoch()).count();
    const double skew = options_.AllowedClockSkew.Seconds();
    // A token without an expiry would be good for ever.
    if (!exp) return Error("jose: token has no expiry");
    // Both limits are inclusive. With a skew of 60, an "exp" of 1000 is good up to 1060, and an
    // "nbf" of 1000 from 940 on.
    if (now > *exp + skew) return Error("jose: token has expired");
    if (nbf && now < *nbf - skew) return Error("jose: token is not valid yet");
    if (iat && now < *iat - skew) return Error("jose: token was issued in the future");

    if (options_.CustomClaims) {
      // Runs after every other check, so the callback sees only payloads of tokens that passed
      // them; its error refuses the token.
      BRINMOR_TRY_ASSIGN(claims->CustomClaims, options_.CustomClaims(payload_text));
    }
    return ValidatedClaimsPtr(std::move(claims));
  }

  ValidatorOptions options_;
};

}  // namespace

// Validate dereferences Keys without a test, so a null provider has to be stopped here. The issuer
// must be a URL only when it is the one compared, that is, without AcceptIssuer.
Result<std::unique_ptr<Validator>> NewValidator(ValidatorOptions options) {
  if (!options.Keys) return Error("jose: a validator needs a key provider");
  if (!options.AcceptIssuer) {
    auto url = http::URL::Parse(options.Issuer);
    if (!url || (url->Scheme != "https" && url->Scheme != "http") || url->Host.empty())
      return Error(Sprintf("jose: issuer %q is not an http or https URL", options.Issuer));
  }
  if (options.Audiences.empty()) return Error("jose: a validator needs at least one audience");
  if (options.Algorithms.empty()) return Error("jose: a validator needs at least one algorithm");
  return std::unique_ptr<Validator>(std::make_unique<JWTValidator>(std::move(options)));
}

// Readers must any_cast the entry to the exact type stored here.
Context ContextWithValidatedToken(Context ctx, std::any claims) {
  return WithValue(std::move(ctx), kValidatedTokenKey, std::move(claims));
}

const std::any* ValidatedTokenFromContext(Context ctx) { return ctx.Value(kValidatedTokenKey); }

}  // namespace brinmor::platform::jose
