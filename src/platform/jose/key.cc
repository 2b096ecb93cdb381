/*
 * Turns JWKs, shared secrets and OpenSSL private keys into immutable Key objects, and uses them to
 * sign, verify and publish. Each way of making a key fills a fresh Impl and hands it over as a
 * shared const pointer, so copies of a Key can share it. Info ties an algorithm to its key type,
 * digest, curve and padding, and signing and verifying both read it, so the two agree. Verify runs
 * CheckAlgorithm before it touches key material, while Sign tests type, curve and private material
 * itself. EC signatures change form at this border: fixed-size r||s outside, DER inside OpenSSL.
 */
#include "platform/jose/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/format.h"
#include "platform/jose/base64url.h"
#include "platform/tls/openssl_internal.h"

namespace brinmor::platform::jose {

using json = nlohmann::ordered_json;

namespace {

using tls::internal::BignumPtr;
using tls::internal::BioPtr;
using tls::internal::Deleter;
using tls::internal::OpenSSLError;
using tls::internal::PkeyCtxPtr;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// What each algorithm needs.
struct AlgInfo {
  KeyType Type;
  const EVP_MD* (*md)();  // null for EdDSA
  const char* Curve;      // the JWK "crv" an ES* key must have
  int CoordBytes;        // ES*: bytes of r and of s
  bool Pss;
};

// The digest is kept as a function to call, so a row costs nothing until info.md() is used. A row
// with a Curve also has CoordBytes, half the signature length: 66 for ES512 means a signature of
// 132 bytes.
AlgInfo Info(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256: return {KeyType::kOct, EVP_sha256, nullptr, 0, false};
    case Algorithm::HS384: return {KeyType::kOct, EVP_sha384, nullptr, 0, false};
    case Algorithm::HS512: return {KeyType::kOct, EVP_sha512, nullptr, 0, false};
    case Algorithm::RS256: return {KeyType::kRSA, EVP_sha256, nullptr, 0, false};
    case Algorithm::RS384: return {KeyType::kRSA, EVP_sha384, nullptr, 0, false};
    case Algorithm::RS512: return {KeyType::kRSA, EVP_sha512, nullptr, 0, false};
    case Algorithm::PS256: return {KeyType::kRSA, EVP_sha256, nullptr, 0, true};
    case Algorithm::PS384: return {KeyType::kRSA, EVP_sha384, nullptr, 0, true};
    case Algorithm::PS512: return {KeyType::kRSA, EVP_sha512, nullptr, 0, true};
    case Algorithm::ES256: return {KeyType::kEC, EVP_sha256, "P-256", 32, false};
    case Algorithm::ES384: return {KeyType::kEC, EVP_sha384, "P-384", 48, false};
    case Algorithm::ES512: return {KeyType::kEC, EVP_sha512, "P-521", 66, false};
    case Algorithm::ES256K: return {KeyType::kEC, EVP_sha256, "secp256k1", 32, false};
    case Algorithm::EdDSA: return {KeyType::kOKP, nullptr, nullptr, 0, false};
  }
  return {KeyType::kOct, nullptr, nullptr, 0, false};
}

struct Curve {
  const char* Jwk;  // "crv"
  const char* Openssl;
  int Bytes;  // of one coordinate
};
// Bytes is the field size rounded up to whole bytes: P-521 has 521 bits, which takes 66 bytes, not
// 65. Every curve that Info names must have a row here, because GenerateKey, KeyFromPrivate and
// PublicJWK use the lookup's result without a null test.
constexpr Curve kECCurves[] = {
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
    {"secp256k1", "secp256k1", 32},
};
// Here Bytes is the length of the whole raw public key, as these keys have a single "x" and no
// "y".
constexpr Curve kOKPCurves[] = {
    {"Ed25519", "ED25519", 32},
    {"Ed448", "ED448", 57},
};

// Compares whole names, case included, so "p-256" finds nothing. The result points into a constant
// table and stays valid; null means the curve is not supported.
const Curve* FindCurve(std::span<const Curve> curves, std::string_view name, bool by_openssl_name) {
  for (const Curve& c : curves)
    if ((by_openssl_name ? c.Openssl : c.Jwk) == name) return &c;
  return nullptr;
}

// Restores the leading zeros that a bignum drops. A 31-byte P-256 coordinate gets one zero byte in
// front; input already at or over size comes back unchanged.
std::string PadLeft(std::string bytes, size_t size) {
  if (bytes.size() < size) bytes.insert(0, size - bytes.size(), '\0');
  return bytes;
}

// Gives the shortest big-endian form: 65537 becomes the three bytes 01 00 01, and zero becomes an
// empty string. Callers that need a fixed width must pad the result.
std::string BignumBytes(const BIGNUM* bn) {
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> GetBignumParam(EVP_PKEY* pkey, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so it belongs to this function; owned
  // frees it once the bytes have been copied out.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return OpenSSLError(Sprintf("jose: reading %s", name));
  BignumPtr owned(bn);
  return BignumBytes(bn);
}

}  // namespace

// The state behind a Key. Exactly one kind of material is used: Secret for kOct, Pkey for the
// other types, where Pkey stays null for kOct. Fields are set while the key is being built and are
// read through a const pointer from then on.
struct Key::Impl {
  KeyType Type = KeyType::kOct;
  std::string Kid;
  std::string Crv;
  std::string Use;
  std::string Alg;
  // Absent and empty differ: without a value there is no restriction, while an empty list permits
  // nothing, so CheckAlgorithm refuses the key.
  std::optional<std::vector<std::string>> KeyOps;
  std::shared_ptr<EVP_PKEY> Pkey;  // asymmetric keys
  std::string Secret;              // "oct"
  bool HasPrivate = false;
  int Bits = 0;
};

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRSA: return "RSA";
    case KeyType::kEC: return "EC";
    case KeyType::kOKP: return "OKP";
    case KeyType::kOct: return "oct";
  }
  return "";
}

namespace {
// The getters return references, so a Key without an impl_ needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

KeyType Key::Type() const { return impl_ ? impl_->Type : KeyType::kOct; }
const std::string& Key::ID() const { return impl_ ? impl_->Kid : kEmpty; }
const std::string& Key::Curve() const { return impl_ ? impl_->Crv : kEmpty; }
const std::string& Key::Use() const { return impl_ ? impl_->Use : kEmpty; }
const std::string& Key::DeclaredAlgorithm() const { return impl_ ? impl_->Alg : kEmpty; }
int Key::Bits() const { return impl_ ? impl_->Bits : 0; }
bool Key::HasPrivate() const { return impl_ && impl_->HasPrivate; }
evp_pkey_st* Key::Native() const { return impl_ ? impl_->Pkey.get() : nullptr; }

// The tests run from what the key is to what its owner allows, and the first that fails gives the
// error text. Passing also proves impl_ is set, which Verify relies on.
Status Key::CheckAlgorithm(Algorithm alg) const {
  if (!impl_) return Error("jose: no key");
  const AlgInfo info = Info(alg);
  const std::string_view name = AlgorithmName(alg);
  if (impl_->Type != info.Type)
    return Error(Sprintf("jose: a key of type %s cannot be used with %s", KeyTypeName(impl_->Type), name));
  // Only the ES* rows name a curve. Sizes could not replace this test: P-256 and secp256k1 both
  // have 32-byte coordinates and both go with SHA-256, so only the name tells ES256 from ES256K.
  if (info.Curve && impl_->Crv != info.Curve)
    return Error(Sprintf("jose: a key on curve %s cannot be used with %s", impl_->Crv, name));
  // EdDSA names no single curve, so its row in Info leaves Curve null and either Edwards curve in
  // the table is accepted here.
  if (alg == Algorithm::EdDSA && !FindCurve(kOKPCurves, impl_->Crv, false))
    return Error(Sprintf("jose: a key on curve %s cannot be used with %s", impl_->Crv, name));
  if (impl_->Type == KeyType::kRSA && impl_->Bits < 2048)
    return Error(Sprintf("jose: an RSA key of %d bits is too small for %s", impl_->Bits, name));
  if (!impl_->Use.empty() && impl_->Use != "sig")
    return Error(Sprintf("jose: a key for use %q cannot check signatures", impl_->Use));
  // The match is exact, so a key declared for RS256 refuses RS512 and also PS256, although the
  // same RSA numbers could serve all three.
  if (!impl_->Alg.empty() && impl_->Alg != name)
    return Error(Sprintf("jose: a key for %s cannot be used with %s", impl_->Alg, name));
  if (impl_->KeyOps) {
    const auto& ops = *impl_->KeyOps;
    if (std::find(ops.begin(), ops.end(), "verify") == ops.end())
      return Error("jose: the key's operations leave out verify");
  }
  return Ok();
}

namespace {

// ES* signatures are r||s of fixed size in JWS and DER in OpenSSL.
Result<std::string> RawToDER(std::string_view sig, int coord) {
  // The length must be exact because both halves are read by position below: 64 bytes for ES256,
  // 96 for ES384.
  if (sig.size() != static_cast<size_t>(2 * coord)) return Error("jose: signature has the wrong length");
  auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  EcdsaSigPtr s(ECDSA_SIG_new());
  // A null last argument makes BN_bin2bn allocate. ECDSA_SIG_set0 takes over both numbers only
  // when it succeeds, so on failure they are still owned here and must be freed by hand; BN_free
  // accepts null.
  BIGNUM* r = BN_bin2bn(p, coord, nullptr);
  BIGNUM* t = BN_bin2bn(p + coord, coord, nullptr);
  if (!s || !r || !t || ECDSA_SIG_set0(s.get(), r, t) != 1) {
    BN_free(r);
    BN_free(t);
    return OpenSSLError("jose: signature");
  }
  // With der null, i2d_ECDSA_SIG allocates the buffer itself, so it has to be copied and then
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s.get(), &der);
  if (n <= 0) return OpenSSLError("jose: signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The reverse of RawToDER, used on what OpenSSL signed. DER stores each integer at its shortest
// length, so the halves must be widened again to give the fixed size that RawToDER demands.
Result<std::string> DERToRaw(std::string_view der, int coord) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!s) return OpenSSLError("jose: signature");
  // get0 lends the numbers: they belong to s and must not be freed here.
  const BIGNUM* r = ECDSA_SIG_get0_r(s.get());
  const BIGNUM* t = ECDSA_SIG_get0_s(s.get());
  std::string out(static_cast<size_t>(2 * coord), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad fills the front with zeros up to coord bytes and returns -1 when the number is
  // larger. For ES256, r lands in bytes 0 to 31 and s in bytes 32 to 63.
  if (BN_bn2binpad(r, o, coord) != coord || BN_bn2binpad(t, o + coord, coord) != coord)
    return Error("jose: signature does not fit the curve");
  return out;
}

// Computes the whole tag without truncation, 32 bytes for SHA-256. Sign returns it and Verify
// recomputes it to compare.
std::string Hmac(const EVP_MD* md, std::string_view secret, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Prepares md_ctx for alg's padding and digest, to sign or to verify.
Status InitDigest(EVP_MD_CTX* md_ctx, Algorithm alg, EVP_PKEY* pkey, bool sign) {
  const AlgInfo info = Info(alg);
  // pctx is set by the init call and belongs to md_ctx, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // EdDSA hashes inside its own scheme, and OpenSSL expects a null digest for it.
  const EVP_MD* md = info.md ? info.md() : nullptr;
  int rc = sign ? EVP_DigestSignInit(md_ctx, &pctx, md, nullptr, pkey)
                : EVP_DigestVerifyInit(md_ctx, &pctx, md, nullptr, pkey);
  if (rc != 1) return OpenSSLError("jose: digest");
  if (info.Pss) {
    // The padding mode comes first, since OpenSSL accepts a salt length only once PSS is chosen.
    // The salt is as long as the digest, 32 bytes for PS256, and when verifying that length is
    // required rather than detected. MGF1 uses the same digest as the message.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)
      return OpenSSLError("jose: PSS padding");
  }
  return Ok();
}

}  // namespace

// A mismatch is an error Status, not a false value. HMAC keys recompute the tag and compare; the
// others go through OpenSSL's one-shot verify, with ES* signatures turned into DER first.
Status Key::Verify(Algorithm alg, std::string_view data, std::string_view signature) const {
  BRINMOR_TRY(CheckAlgorithm(alg));
  const AlgInfo info = Info(alg);
  if (impl_->Type == KeyType::kOct) {
    std::string want = Hmac(info.md(), impl_->Secret, data);
    // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. Its
    // running time does not depend on where the bytes differ, unlike that of an ordinary
    // comparison.
    if (signature.size() != want.size() || CRYPTO_memcmp(want.data(), signature.data(), want.size()) != 0)
      return Error("jose: signature is invalid");
    return Ok();
  }
  // Declared outside the branch because signature is a view that is pointed at this buffer; it
  // must live until EVP_DigestVerify has read it.
  std::string der;
  if (impl_->Type == KeyType::kEC) {
    BRINMOR_TRY_ASSIGN(der, RawToDER(signature, info.CoordBytes));
    signature = der;
  }
  MdCtxPtr md_ctx(EVP_MD_CTX_new());
  if (!md_ctx) return OpenSSLError("jose: digest");
  BRINMOR_TRY(InitDigest(md_ctx.get(), alg, impl_->Pkey.get(), false));
  // The one-shot call serves every asymmetric type; Ed25519 and Ed448 cannot be fed in pieces with
  // update calls.
  int rc = EVP_DigestVerify(md_ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (rc != 1) {
    // Both a plain mismatch and an OpenSSL failure end here with the same message. Emptying the
    // thread's error queue keeps these entries from turning up in the report of a later, unrelated
    // call.
    ERR_clear_error();
    return Error("jose: signature is invalid");
  }
  return Ok();
}

Result<std::string> Key::Sign(Algorithm alg, std::string_view data) const {
  if (!impl_) return Error("jose: no key");
  const AlgInfo info = Info(alg);
  if (impl_->Type != info.Type || (info.Curve && impl_->Crv != info.Curve))
    return Error(Sprintf("jose: a key of type %s cannot sign %s", KeyTypeName(impl_->Type), AlgorithmName(alg)));
  // A secret has no separate private half, so this branch comes before the HasPrivate test.
  if (impl_->Type == KeyType::kOct) return Hmac(info.md(), impl_->Secret, data);
  if (!impl_->HasPrivate) return Error("jose: signing needs a private key");
  MdCtxPtr md_ctx(EVP_MD_CTX_new());
  if (!md_ctx) return OpenSSLError("jose: digest");
  BRINMOR_TRY(InitDigest(md_ctx.get(), alg, impl_->Pkey.get(), true));
  size_t n = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // Called without a buffer, EVP_DigestSign reports only the largest size the signature may take.
  if (EVP_DigestSign(md_ctx.get(), nullptr, &n, in, data.size()) != 1) return OpenSSLError("jose: sign");
  std::string sig(n, '\0');
  if (EVP_DigestSign(md_ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size()) != 1)
    return OpenSSLError("jose: sign");
  // The second call stores the real length in n. A DER signature varies with its integers, so an
  // ES256 one may be shorter than the 72 bytes reserved, and the unused tail must go before
  // DERToRaw parses it.
  sig.resize(n);
  if (impl_->Type == KeyType::kEC) return DERToRaw(sig, info.CoordBytes);
  return sig;
}

// Builds the JWK from the OpenSSL key, not from the text it was parsed from, so generated and
// imported keys work alike. Private members and key_ops are not written.
Result<json> Key::PublicJWK() const {
  if (!impl_) return Error("jose: no key");
  json jwk = json::object();
  jwk["kty"] = KeyTypeName(impl_->Type);
  if (!impl_->Kid.empty()) jwk["kid"] = impl_->Kid;
  if (!impl_->Use.empty()) jwk["use"] = impl_->Use;
  if (!impl_->Alg.empty()) jwk["alg"] = impl_->Alg;
  EVP_PKEY* pkey = impl_->Pkey.get();
  switch (impl_->Type) {
    case KeyType::kOct:
      return Error("jose: a shared secret has no public form");
    case KeyType::kRSA: {
      BRINMOR_TRY_ASSIGN(auto n, GetBignumParam(pkey, OSSL_PKEY_PARAM_RSA_N));
      BRINMOR_TRY_ASSIGN(auto e, GetBignumParam(pkey, OSSL_PKEY_PARAM_RSA_E));
      // RSA numbers are written at their shortest length, so the bytes 01 00 01 of a 65537
      // exponent become "AQAB".
      jwk["n"] = Base64URLEncode(n);
      jwk["e"] = Base64URLEncode(e);
      break;
    }
    case KeyType::kEC: {
      // Not null here: ParseJWK rejects an EC key whose curve is not in the table, and the other
      // makers take the name from Info.
      const auto* curve = FindCurve(kECCurves, impl_->Crv, false);
      BRINMOR_TRY_ASSIGN(auto x, GetBignumParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X));
      BRINMOR_TRY_ASSIGN(auto y, GetBignumParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y));
      jwk["crv"] = impl_->Crv;
      // Without padding, a coordinate that begins with a zero byte would be written short, and
      // ECFromJWK would refuse this key when reading it back.
      jwk["x"] = Base64URLEncode(PadLeft(x, static_cast<size_t>(curve->Bytes)));
      jwk["y"] = Base64URLEncode(PadLeft(y, static_cast<size_t>(curve->Bytes)));
      break;
    }
    case KeyType::kOKP: {
      // The first call only asks for the length, the second fills x.
      size_t n = 0;
      if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &n) != 1) return OpenSSLError("jose: public key");
      std::string x(n, '\0');
      if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(x.data()), &n) != 1)
        return OpenSSLError("jose: public key");
      jwk["crv"] = impl_->Crv;
      jwk["x"] = Base64URLEncode(x);
      break;
    }
  }
  return jwk;
}

// A key without Pkey, which includes every "oct" key, is refused here.
Result<std::string> Key::PublicKeyPEM() const {
  if (!impl_ || !impl_->Pkey) return Error("jose: no public key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->Pkey.get()) != 1) return OpenSSLError("jose: public key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the memory of bio and has no terminating zero, so it is copied by length
  // before bio is freed.
  return std::string(data, static_cast<size_t>(n));
}

namespace {

// Tells three cases apart: an absent member is an empty optional, a string is returned, and
// anything else, JSON null included, is an error.
Result<std::optional<std::string>> OptionalString(const json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end()) return std::optional<std::string>();
  if (!it->is_string()) return Error(Sprintf("jose: JWK member %q is not a string", name));
  return std::optional<std::string>(it->get<std::string>());
}

// An empty string counts as missing, so callers get at least one character of text to decode, and
// a decoding failure is reported under the member's name.
Result<std::string> RequiredBytes(const json& jwk, const char* name) {
  BRINMOR_TRY_ASSIGN(auto text, OptionalString(jwk, name));
  if (!text || text->empty()) return Error(Sprintf("jose: JWK member %q is missing", name));
  auto bytes = Base64URLDecode(*text);
  if (!bytes) return Error(Sprintf("jose: JWK member %q is not base64url", name));
  return *bytes;
}

// Shared last step for RSA and EC. The builder may hold pointers to pushed values until
// OSSL_PARAM_BLD_to_param copies them, so the caller's numbers and strings must outlive this call.
// The caller still owns bld.
Result<std::shared_ptr<EVP_PKEY>> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  // The tests run left to right, so nothing is used before it is known to exist, and pkey is set
  // only when the import succeeds.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return OpenSSLError("jose: invalid key");
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// Only the modulus and exponent are read. A "d" in the JWK is ignored and the resulting key can
// verify but not sign.
Result<std::shared_ptr<EVP_PKEY>> RSAFromJWK(const json& jwk) {
  BRINMOR_TRY_ASSIGN(auto n, RequiredBytes(jwk, "n"));
  BRINMOR_TRY_ASSIGN(auto e, RequiredBytes(jwk, "e"));
  BignumPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  BignumPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return OpenSSLError("jose: invalid RSA key");
  return FromParams("RSA", bld.get());
}

Result<std::shared_ptr<EVP_PKEY>> ECFromJWK(const json& jwk, const struct Curve& curve) {
  BRINMOR_TRY_ASSIGN(auto x, RequiredBytes(jwk, "x"));
  BRINMOR_TRY_ASSIGN(auto y, RequiredBytes(jwk, "y"));
  // Both coordinates must have full width, leading zeros included, because the joined point below
  // has no separators to show where x ends.
  if (x.size() != static_cast<size_t>(curve.Bytes) || y.size() != static_cast<size_t>(curve.Bytes))
    return Error(Sprintf("jose: EC coordinates of the wrong size for %s", curve.Jwk));
  // The byte 04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes for
  // P-256.
  std::string point = "\x04" + x + y;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.Openssl, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return OpenSSLError("jose: invalid EC key");
  // Importing checks that the point lies on the curve.
  return FromParams("EC", bld.get());
}

Result<std::shared_ptr<EVP_PKEY>> OKPFromJWK(const json& jwk, const struct Curve& curve) {
  BRINMOR_TRY_ASSIGN(auto x, RequiredBytes(jwk, "x"));
  if (x.size() != static_cast<size_t>(curve.Bytes))
    return Error(Sprintf("jose: public key of the wrong size for %s", curve.Jwk));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key_ex(nullptr, curve.Openssl, nullptr,
                                                  reinterpret_cast<const unsigned char*>(x.data()), x.size());
  if (!pkey) return OpenSSLError("jose: invalid OKP key");
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

}  // namespace

// Reads the common members first, then lets "kty" decide which material is needed. Any error drops
// the half-filled Impl, so a Key is returned only when complete.
Result<Key> ParseJWK(const json& jwk) {
  if (!jwk.is_object()) return Error("jose: a JWK is a JSON object");
  auto impl = std::make_shared<Key::Impl>();
  BRINMOR_TRY_ASSIGN(auto kty, OptionalString(jwk, "kty"));
  if (!kty) return Error("jose: JWK member \"kty\" is missing");
  BRINMOR_TRY_ASSIGN(auto kid, OptionalString(jwk, "kid"));
  BRINMOR_TRY_ASSIGN(auto use, OptionalString(jwk, "use"));
  BRINMOR_TRY_ASSIGN(auto alg, OptionalString(jwk, "alg"));
  BRINMOR_TRY_ASSIGN(auto crv, OptionalString(jwk, "crv"));
  // From here on an absent member and an empty string look the same, and CheckAlgorithm treats
  // both as no restriction.
  impl->Kid = kid.value_or("");
  impl->Use = use.value_or("");
  impl->Alg = alg.value_or("");
  impl->Crv = crv.value_or("");
  if (auto ops = jwk.find("key_ops"); ops != jwk.end()) {
    if (!ops->is_array()) return Error("jose: JWK member \"key_ops\" is not a list");
    // Set before the loop so that an empty list still counts as present.
    impl->KeyOps.emplace();
    for (const auto& op : *ops) {
      if (!op.is_string()) return Error("jose: JWK member \"key_ops\" holds a non-string");
      impl->KeyOps->push_back(op.get<std::string>());
    }
  }
  if (*kty == "RSA") {
    impl->Type = KeyType::kRSA;
    // A stray "crv" on an RSA key is dropped, which keeps Curve() empty for keys that have none.
    impl->Crv.clear();
    BRINMOR_TRY_ASSIGN(impl->Pkey, RSAFromJWK(jwk));
  } else if (*kty == "EC") {
    impl->Type = KeyType::kEC;
    const auto* curve = FindCurve(kECCurves, impl->Crv, false);
    if (!curve) return Error(Sprintf("jose: unsupported EC curve %q", impl->Crv));
    BRINMOR_TRY_ASSIGN(impl->Pkey, ECFromJWK(jwk, *curve));
  } else if (*kty == "OKP") {
    impl->Type = KeyType::kOKP;
    const auto* curve = FindCurve(kOKPCurves, impl->Crv, false);
    if (!curve) return Error(Sprintf("jose: unsupported OKP curve %q", impl->Crv));
    BRINMOR_TRY_ASSIGN(impl->Pkey, OKPFromJWK(jwk, *curve));
  } else if (*kty == "oct") {
    impl->Type = KeyType::kOct;
    impl->Crv.clear();
    BRINMOR_TRY_ASSIGN(impl->Secret, RequiredBytes(jwk, "k"));
    // The secret that verifies also signs. For the other types the flag stays false, since only
    // their public members were imported.
    impl->HasPrivate = true;
    impl->Bits = static_cast<int>(impl->Secret.size() * 8);
    // Returns early because there is no Pkey to ask for its size below.
    return Key(std::move(impl));
  } else {
    return Error(Sprintf("jose: unsupported key type %q", *kty));
  }
  impl->Bits = EVP_PKEY_get_bits(impl->Pkey.get());
  return Key(std::move(impl));
}

Result<Key> ParseJWKText(std::string_view text) {
  // The last argument turns exceptions off; bad input then gives a discarded value, tested next.
  json jwk = json::parse(text.begin(), text.end(), nullptr, false);
  if (jwk.is_discarded()) return Error("jose: a JWK is not valid JSON");
  return ParseJWK(jwk);
}

Key NewHMACKey(std::string secret, std::string kid) {
  auto impl = std::make_shared<Key::Impl>();
  impl->Type = KeyType::kOct;
  impl->Kid = std::move(kid);
  // The size is taken before secret is moved from. Use and Alg stay empty, so the key passes
  // CheckAlgorithm for HS256, HS384 and HS512 alike.
  impl->Bits = static_cast<int>(secret.size() * 8);
  impl->Secret = std::move(secret);
  impl->HasPrivate = true;
  return Key(std::move(impl));
}

namespace {

// The members of a private signing key for alg, without its material.
std::shared_ptr<Key::Impl> SigningImpl(const AlgInfo& info, Algorithm alg, std::string kid) {
  auto impl = std::make_shared<Key::Impl>();
  impl->Type = info.Type;
  impl->Kid = std::move(kid);
  impl->Use = "sig";
  impl->Alg = AlgorithmName(alg);
  impl->HasPrivate = true;
  return impl;
}

}  // namespace

Result<Key> GenerateKey(Algorithm alg, std::string kid) {
  const AlgInfo info = Info(alg);
  auto impl = SigningImpl(info, alg, std::move(kid));
  EVP_PKEY* pkey = nullptr;
  switch (info.Type) {
    case KeyType::kOct: {
      // As long as the digest's output: 32 bytes for HS256, so Bits becomes 256.
      impl->Secret.resize(static_cast<size_t>(EVP_MD_get_size(info.md())));
      if (RAND_bytes(reinterpret_cast<unsigned char*>(impl->Secret.data()), static_cast<int>(impl->Secret.size())) != 1)
        return OpenSSLError("jose: random secret");
      impl->Bits = static_cast<int>(impl->Secret.size() * 8);
      return Key(std::move(impl));
    }
    case KeyType::kRSA:
      // The size is passed through C variadic arguments and read back as size_t, so a plain int
      // literal would have the wrong type.
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case KeyType::kEC:
      impl->Crv = info.Curve;
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", FindCurve(kECCurves, info.Curve, false)->Openssl);
      break;
    case KeyType::kOKP:
      // EdDSA alone does not pick a curve; new keys take Ed25519, while ParseJWK also accepts
      // Ed448.
      impl->Crv = "Ed25519";
      pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  // One test covers the three generators above, as each returns null on failure.
  if (!pkey) return OpenSSLError("jose: key generation");
  impl->Pkey = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  impl->Bits = EVP_PKEY_get_bits(pkey);
  return Key(std::move(impl));
}

// Compares the key's kind, and for EC its group, with what alg needs before taking a reference.
// The caller keeps its own reference and still has to release it.
Result<Key> KeyFromPrivate(EVP_PKEY* pkey, Algorithm alg, std::string kid) {
  if (pkey == nullptr) return Error("jose: no key");
  const AlgInfo info = Info(alg);
  auto impl = SigningImpl(info, alg, std::move(kid));
  bool fits = false;
  switch (info.Type) {
    case KeyType::kRSA: fits = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA; break;
    case KeyType::kEC: {
      char group[64] = {0};
      size_t len = 0;
      // The order matters: group and len hold a name only after the two calls before the
      // comparison succeed. The name is OpenSSL's, so a P-256 key is compared with "prime256v1".
      fits = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC &&
             EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
             std::string_view(group, len) == FindCurve(kECCurves, info.Curve, false)->Openssl;
      impl->Crv = info.Curve;
      break;
    }
    case KeyType::kOKP: fits = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519; impl->Crv = "Ed25519"; break;
    // fits stays false, so HS* algorithms are refused: an EVP_PKEY is not taken as a shared secret
    // here.
    case KeyType::kOct: break;
  }
  if (!fits) return Error(Sprintf("jose: the key does not fit %s", AlgorithmName(alg)));
  // Balances the EVP_PKEY_free that the shared_ptr runs when the last copy of the Key goes.
  EVP_PKEY_up_ref(pkey);
  impl->Pkey = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  impl->Bits = EVP_PKEY_get_bits(pkey);
  return Key(std::move(impl));
}

// One bad entry does not fail the set. A set whose entries are all refused still succeeds, with
// Keys empty and a reason for each in Skipped.
Result<KeySet> ParseJWKSet(const json& set) {
  if (!set.is_object()) return Error("jose: a JWK set is a JSON object");
  auto keys = set.find("keys");
  if (keys == set.end() || !keys->is_array()) return Error("jose: a JWK set has a \"keys\" list");
  KeySet out;
  size_t i = 0;
  for (const auto& jwk : *keys) {
    auto key = ParseJWK(jwk);
    if (key) out.Keys.push_back(std::move(*key));
    else out.Skipped.push_back(Sprintf("keys[%d]: %s", i, key.error().Message()));
    // Counts skipped entries too, so "keys[2]" is the place in the document and not in Keys.
    ++i;
  }
  return out;
}

Result<KeySet> ParseJWKSetText(std::string_view text) {
  json set = json::parse(text.begin(), text.end(), nullptr, false);
  if (set.is_discarded()) return Error("jose: a JWK set is not valid JSON");
  return ParseJWKSet(set);
}

json PublicJWKSet(const std::vector<Key>& keys) {
  json list = json::array();
  for (const Key& k : keys)
    if (auto jwk = k.PublicJWK()) list.push_back(std::move(*jwk));
  return json{{"keys", std::move(list)}};
}

}  // namespace brinmor::platform::jose
