/*
 * Turns compact tokens into decoded parts and back. ParseCompact checks size and shape, decodes
 * all three parts and then reads the header, but says nothing about the signature; VerifyCompact
 * hands the parsed algorithm, the received text and the signature to a key. In the other direction
 * SignCompact builds a header and SignCompactWithHeader encodes, signs and joins.
 */
#include "platform/jose/jws.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/jose/base64url.h"
#include "platform/jose/json_scan.h"

namespace brinmor::platform::jose {

using json = nlohmann::ordered_json;

namespace {

Result<std::string> DecodePart(std::string_view part, const char* what) {
  auto bytes = Base64URLDecode(part);
  if (!bytes) return Error(Sprintf("jose: token %s is not base64url", what));
  return std::move(*bytes);
}

}  // namespace

Result<CompactJWS> ParseCompact(std::string_view token) {
  if (token.size() > kMaxCompactSize) return Error("jose: token is too long");
  size_t first = token.find('.');
  if (first == std::string_view::npos) return Error("jose: token is not three parts");
  size_t second = token.find('.', first + 1);
  // Exactly two dots are needed, but a part may be empty here: "a.b." passes with an empty
  // signature.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Error("jose: token is not three parts");
  CompactJWS out;
  BRINMOR_TRY_ASSIGN(std::string header_text, DecodePart(token.substr(0, first), "header"));
  BRINMOR_TRY_ASSIGN(out.Payload, DecodePart(token.substr(first + 1, second - first - 1), "payload"));
  BRINMOR_TRY_ASSIGN(out.Signature, DecodePart(token.substr(second + 1), "signature"));
  // The signature covers the text as received, including the dot between the parts: for "aa.bb.cc"
  // second is 5 and this is "aa.bb".
  out.SigningInput = token.substr(0, second);

  static constexpr std::string_view kKeys[] = {"alg", "kid", "typ", "crit"};
  internal::Member m[4];
  if (!internal::ScanObject(header_text, kKeys, m)) return Error("jose: token header is not a JSON object");
  const auto& [alg, kid, typ, crit] = m;
  if (alg.Kind != internal::Member::kString) return Error("jose: token header has no \"alg\"");
  auto parsed = AlgorithmFromName(alg.Text);
  if (!parsed) {
    // The name lookup has already failed, so both branches refuse; the match that ignores case
    // only picks the message.
    if (EqualFold(alg.Text, "none")) return Error("jose: unsigned tokens are refused");
    return Error(Sprintf("jose: unsupported algorithm %q", alg.Text));
  }
  out.Alg = *parsed;
  if (crit.Kind != internal::Member::kAbsent) return Error("jose: token header has critical extensions");
  // A null "kid" is present but not a string, so it is refused too, whereas a "typ" of another
  // kind just leaves Type empty.
  if (kid.Kind == internal::Member::kString) {
    out.KeyID = kid.Text;
  } else if (kid.Kind != internal::Member::kAbsent) {
    return Error("jose: token header \"kid\" is not a string");
  }
  if (typ.Kind == internal::Member::kString) out.Type = typ.Text;
  return out;
}

Status VerifyCompact(const CompactJWS& jws, const Key& key) {
  return key.Verify(jws.Alg, jws.SigningInput, jws.Signature);
}

Result<std::string> SignCompactWithHeader(const Key& key, Algorithm alg, const json& header, std::string_view payload) {
  // The same string is signed and sent, so the receiver checks exactly the bytes that were signed.
  std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(payload);
  BRINMOR_TRY_ASSIGN(auto sig, key.Sign(alg, input));
  return input + "." + Base64URLEncode(sig);
}

Result<std::string> SignCompact(const Key& key, Algorithm alg, std::string_view payload) {
  json header = {{"alg", AlgorithmName(alg)}, {"typ", "JWT"}};
  if (!key.ID().empty()) header["kid"] = key.ID();
  return SignCompactWithHeader(key, alg, header, payload);
}

}  // namespace brinmor::platform::jose
