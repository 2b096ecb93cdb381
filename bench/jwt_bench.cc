// Token validations per second with cached keys, through the validator the bearer middleware
// uses (parsing, key look-up, signature, claims), next to bare OpenSSL verification of the same
// tokens' signatures with the same keys. The ratio of the two is what parsing, claims and key
// look-up cost.
//
//   build/bench/jwt_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth/jwt/validator.h"
#include "platform/jose/base64url.h"
#include "platform/jose/jws.h"

namespace {

namespace asio = boost::asio;
namespace jose = brinmor::platform::jose;
namespace jwt = brinmor::auth::jwt;

// Make generates a key, signs one token with it and prepares from them a validator and the raw
// inputs for EVP_DigestVerify. RS256() and ES256() each keep one such Fixture for the process, so
// both benchmarks of an algorithm check the same token. Validate runs a coroutine on its own
// io_context, while BareOpenSSL calls OpenSSL directly. A failed check ends the run with an error
// instead of a rate.
constexpr char kIssuer[] = "https://issuer.bench";

struct Fixture {
  jose::Key Key;
  std::string Token;
  std::shared_ptr<jwt::TokenValidator> Validator;
  // For bare OpenSSL: the signing input and the signature as OpenSSL takes it (DER for ES256).
  std::string Input;
  std::string Signature;
  const EVP_MD* Md;
};

// Splits the raw signature into two 32-byte big-endian integers, r then s, and encodes them in
// DER; raw must hold at least 64 bytes. The result's length varies: with the top bit set in both
// halves it is 2 + 2 * (2 + 33) = 72 bytes.
std::string ToDER(const std::string& raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // sig takes ownership of both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is why OPENSSL_free must release it.
  int n = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

Fixture Make(jose::Algorithm alg) {
  Fixture f;
  f.Key = *jose::GenerateKey(alg, "bench");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // iss and aud must match the config below. The token is made once and expires an hour later, so
  // a process has to finish validating within that time.
  std::string payload = R"({"iss":")" + std::string(kIssuer) + R"(","sub":"alice","aud":"api","iat":)" +
                        std::to_string(now) + R"(,"exp":)" + std::to_string(now + 3600) +
                        R"(,"email":"alice@example.com","groups":["dev","ops"]})";
  f.Token = *jose::SignCompact(f.Key, alg, payload);
  auto jws = jose::ParseCompact(f.Token);
  f.Input = std::string(jws->SigningInput);
  f.Signature = alg == jose::Algorithm::ES256 ? ToDER(jws->Signature) : jws->Signature;
  f.Md = EVP_sha256();

  // The issuer's published key, as the key-set cache would hold it.
  jose::KeySet set;
  set.Keys.push_back(*jose::ParseJWK(*f.Key.PublicJWK()));
  jwt::ValidatorConfig config;
  config.Issuer = kIssuer;
  config.Audiences = {"api"};
  config.SignatureAlgorithms = {"RS256", "ES256"};
  jwt::ValidatorOptions options;
  options.KeyProvider = jose::NewStaticKeyProvider(std::move(set));
  f.Validator = std::move(*jwt::NewValidatorFromConfigWithOptions(&config, options));
  return f;
}

// Built on the first call, before the timed loop starts, and reused when the library calls a
// benchmark again to settle its iteration count.
const Fixture& RS256() {
  static Fixture f = Make(jose::Algorithm::RS256);
  return f;
}
const Fixture& ES256() {
  static Fixture f = Make(jose::Algorithm::ES256);
  return f;
}

asio::awaitable<void> ValidateLoop(const Fixture* f, benchmark::State* state) {
  for (auto _ : *state) {
    auto claims = co_await f->Validator->ValidateToken(brinmor::Background(), f->Token);
    if (!claims) {
      state->SkipWithError(claims.error().Message().c_str());
      co_return;
    }
    benchmark::DoNotOptimize(claims);
  }
}

void Validate(benchmark::State& state, const Fixture& f) {
  asio::io_context io(1);
  // The coroutine holds plain pointers to f and state; io.run() returns only once it has finished,
  // so both outlive it.
  asio::co_spawn(io, ValidateLoop(&f, &state), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void BareOpenSSL(benchmark::State& state, const Fixture& f) {
  EVP_PKEY* pkey = f.Key.Native();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Compared with 1 because an error can be a negative value, which a plain truth test would
    // take as success.
    int ok = EVP_DigestVerifyInit(ctx, nullptr, f.Md, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.Signature.data()), f.Signature.size(),
                              reinterpret_cast<const unsigned char*>(f.Input.data()), f.Input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("verification failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Validate_RS256(benchmark::State& state) { Validate(state, RS256()); }
void BM_BareOpenSSL_RS256(benchmark::State& state) { BareOpenSSL(state, RS256()); }
void BM_Validate_ES256(benchmark::State& state) { Validate(state, ES256()); }
void BM_BareOpenSSL_ES256(benchmark::State& state) { BareOpenSSL(state, ES256()); }

BENCHMARK(BM_BareOpenSSL_RS256);
BENCHMARK(BM_Validate_RS256);
BENCHMARK(BM_BareOpenSSL_ES256);
BENCHMARK(BM_Validate_ES256);

}  // namespace

BENCHMARK_MAIN();
