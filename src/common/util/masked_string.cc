#include "common/util/masked_string.h"

#include <openssl/rand.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace brinmor::common::util {

namespace internal {

uint64_t MaskedStringLength(std::string_view value) {
  uint64_t bound = static_cast<uint64_t>(static_cast<float>(value.size()) * 1.5f);
  if (bound == 0) bound = 8;
  // Rejection sampling keeps the draw uniform over [0, bound).
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return bound / 2;
    if (r < limit) return r % bound;
  }
}

}  // namespace internal

namespace {
const std::string kEmpty;
const MaskedConfig kZeroConfig;
}  // namespace

MaskedString::MaskedString(std::string value, MaskedConfig config)
    : state_(std::make_shared<const State>(State{std::move(value), std::move(config)})) {}

Result<MaskedString> MaskedString::Parse(std::string_view text) { return NewMaskedString(std::string(text)); }

MaskedString NewMaskedString(std::string value) {
  MaskedConfig config;
  config.ObfuscateLength = true;
  config.ObfuscatedLength = internal::MaskedStringLength(value);
  return MaskedString(std::move(value), std::move(config));
}

const std::string& MaskedString::UnmaskedString() const { return state_ ? state_->Value : kEmpty; }

const MaskedConfig& MaskedString::Config() const { return state_ ? state_->Config : kZeroConfig; }

bool MaskedString::operator==(const MaskedString& other) const {
  if (!state_ || !other.state_) return state_ == other.state_;
  return state_->Value == other.state_->Value && state_->Config == other.state_->Config;
}

std::string MaskedString::String() const {
  const std::string& value = UnmaskedString();
  const MaskedConfig& c = Config();
  const uint64_t n = value.size();
  const uint64_t shown = c.ObfuscateLength ? c.ObfuscatedLength : n;
  uint64_t p = shown < c.PrefixCount ? 0 : c.PrefixCount;
  uint64_t s = shown < c.SuffixCount ? 0 : c.SuffixCount;
  // Prefix and suffix are dropped when they would crowd out the minimum mask, meet or overlap in
  // the value, or (with an obfuscated length) exceed the length shown: the clear part never
  // outgrows what the masked form pretends.
  if (p + s > shown || (c.MinMask > 0 && shown - (p + s) < c.MinMask) || n <= p + s) p = s = 0;
  const std::string_view mask = c.Mask.empty() ? std::string_view("*") : std::string_view(c.Mask);
  const uint64_t count = shown - p - s;
  std::string out;
  out.reserve(p + s + count * mask.size());
  out.append(value, 0, p);
  for (uint64_t i = 0; i < count; ++i) out += mask;
  out.append(value, n - s, s);
  return out;
}

// Counts are in bytes, so the clear prefix or suffix may cut a character in two; such bytes
// become U+FFFD rather than making the JSON text invalid (or the encoder throw).
std::string MaskedString::MarshalJSON() const {
  return nlohmann::json(String()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void MaskedString::ToJson(nlohmann::ordered_json& out) const { out = nlohmann::ordered_json::parse(MarshalJSON()); }

Status MaskedString::FromJson(const nlohmann::ordered_json& in) {
  if (!in.is_string())
    return Errorf("json: cannot unmarshal %s into a masked string", std::string(in.type_name()));
  MaskedConfig config = Config();
  *this = MaskedString(in.get<std::string>(), std::move(config));
  return Ok();
}

Status MaskedString::UnmarshalJSON(std::string_view data) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(data, nullptr, false);
  if (parsed.is_discarded()) return Error("json: invalid JSON text");
  return FromJson(parsed);
}

void to_json(nlohmann::json& out, const MaskedString& m) { out = nlohmann::json::parse(m.MarshalJSON()); }
void to_json(nlohmann::ordered_json& out, const MaskedString& m) { m.ToJson(out); }

}  // namespace brinmor::common::util
