/*
 * Converts single values such as numbers, bools, durations and enum names to and from text, for
 * fields known only by a TypeInfo and an untyped pointer. ParseScalarText picks a parser by kind;
 * integer text is split into a sign and a 64-bit magnitude, checked against the field's width and
 * only then stored. ScalarText goes the other way, loading at that same width. The pointer must
 * address an object of exactly the described type, since nothing here can check it. QuoteShown and
 * Describe give values a short readable form.
 */
#include "platform/record/scalar.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::platform::record::internal {

// Accepts just these spellings: "yes", "on", "tRUE" and the empty string give nullopt, which
// callers must keep apart from a parsed false.
std::optional<bool> ParseBoolText(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

namespace {

// Splits an optional sign and a base prefix; digits must follow.
bool SplitNumber(std::string_view text, bool& negative, int& base, std::string_view& digits) {
  negative = false;
  base = 10;
  digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A prefix counts only when something follows it, so "0x" stays base 10 and fails later at the
  // x. A leading zero alone does not mean octal: "010" is ten, "0o10" is eight.
  if (digits.size() > 2 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  return !digits.empty();
}

// Parses the magnitude; false when the digits are not a number of the base, `overflow` when it
// does not fit 64 bits.
bool ParseMagnitude(std::string_view digits, int base, uint64_t& out, bool& overflow) {
  overflow = false;
  // Parsing into an unsigned type makes from_chars refuse a minus sign, so a second sign, as in
  // "--5" or "+-5", is an error.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  // Tested before the range, because from_chars moves ptr past all matching digits even on
  // overflow. Too many digits followed by a stray letter is therefore malformed text, not a number
  // out of range.
  if (ptr != digits.data() + digits.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves out unchanged here, so the caller must look at overflow before using the
    // value.
    overflow = true;
    return true;
  }
  return ec == std::errc();
}

Error CannotParse(std::string_view text, const TypeInfo& type) {
  return Errorf("cannot parse %q as %s", text, type.Name);
}

}  // namespace

Status CheckSigned(int64_t v, const TypeInfo& type) {
  // Returning early for 8 bytes also keeps the shift below within the width of int64_t. For one
  // byte, max is (1 << 7) - 1 = 127 and the lowest value allowed is -127 - 1 = -128.
  if (type.Size >= 8) return Ok();
  int64_t max = (int64_t{1} << (type.Size * 8 - 1)) - 1;
  if (v > max || v < -max - 1) return Errorf("value %d is out of range for %s", v, type.Name);
  return Ok();
}

Status CheckUnsigned(uint64_t v, const TypeInfo& type) {
  // A shift by 64 would be undefined, so 8-byte fields leave here; every uint64_t fits them
  // anyway. For two bytes, max is 65535.
  if (type.Size >= 8) return Ok();
  uint64_t max = (uint64_t{1} << (type.Size * 8)) - 1;
  if (v > max) return Errorf("value %d is out of range for %s", v, type.Name);
  return Ok();
}

namespace {

// An integer's sign and magnitude as written.
struct Magnitude {
  bool Negative = false;  // a leading '-'
  uint64_t Value = 0;     // the digits' value, in their base
  bool Overflow = false;  // the digits do not fit 64 bits
};

Result<Magnitude> ReadMagnitude(std::string_view text, const TypeInfo& type) {
  Magnitude m;
  int base;
  std::string_view digits;
  // An empty text or a lone sign fails in SplitNumber. Overflow is not an error at this point: it
  // travels in the result so that the callers can report a range error instead of a parse error.
  if (!SplitNumber(text, m.Negative, base, digits) || !ParseMagnitude(digits, base, m.Value, m.Overflow))
    return CannotParse(text, type);
  return m;
}

}  // namespace

Result<int64_t> ParseSigned(std::string_view text, const TypeInfo& type) {
  BRINMOR_TRY_ASSIGN(Magnitude m, ReadMagnitude(text, type));
  // The negative side reaches one further: 9223372036854775808 is allowed with a minus sign and
  // refused without one.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (m.Negative ? 1 : 0);
  if (m.Overflow || m.Value > limit) return Errorf("value %s is out of range for %s", text, type.Name);
  // Negating in unsigned arithmetic avoids signed overflow for the lowest int64_t, whose magnitude
  // has no positive int64_t counterpart.
  int64_t v = m.Negative ? static_cast<int64_t>(0 - m.Value) : static_cast<int64_t>(m.Value);
  if (Status s = CheckSigned(v, type); !s) return s.error();
  return v;
}

Result<uint64_t> ParseUnsigned(std::string_view text, const TypeInfo& type) {
  BRINMOR_TRY_ASSIGN(Magnitude m, ReadMagnitude(text, type));
  // "-0" is accepted as zero, while "-1" is well-formed text and so gets the range error.
  if (m.Overflow || (m.Negative && m.Value != 0)) return Errorf("value %s is out of range for %s", text, type.Name);
  if (Status s = CheckUnsigned(m.Value, type); !s) return s.error();
  return m.Value;
}

Result<double> ParseFloat(std::string_view text, const TypeInfo& type) {
  std::string s(text);
  // strtod skips leading white space and would accept " 1", so that is refused first.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return CannotParse(text, type);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x", or text with a NUL inside, ends
  // short of the full size.
  if (end != s.c_str() + s.size()) return CannotParse(text, type);
  // ERANGE is also possible on underflow, where the tiny or zero result is kept. The word "inf"
  // does not set it and passes as an infinity.
  if (errno == ERANGE && std::isinf(v)) return Errorf("value %s is out of range for %s", text, type.Name);
  // A finite double such as 1e39 is beyond float and is refused here, before StoreFloat narrows
  // it. Infinities and NaN go through.
  if (type.Size == 4 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
    return Errorf("value %s is out of range for %s", text, type.Name);
  return v;
}

namespace {

// Integers of 1, 2, 4 or 8 bytes, of the signedness of Wide: stored narrowed to the field's width
// (truncating, as a cast does) and loaded widened back.
template <class Wide, class Unsigned>
using SameSign = std::conditional_t<std::is_signed_v<Wide>, std::make_signed_t<Unsigned>, Unsigned>;

template <class Wide, class Narrow>
void StoreAs(void* out, Wide v) {
  Narrow x = static_cast<Narrow>(v);
  // Copying bytes avoids naming the field's own type, which may be a different integer type of the
  // same width, such as long against long long.
  std::memcpy(out, &x, sizeof x);
}

template <class Wide, class Narrow>
Wide LoadAs(const void* in) {
  Narrow x;
  std::memcpy(&x, in, sizeof x);
  return x;
}

// Does no range check: 300 stored into one byte becomes 44. The parsers above run CheckSigned or
// CheckUnsigned first.
template <class Wide>
void StoreInteger(void* out, uint8_t size, Wide v) {
  switch (size) {
    case 1: return StoreAs<Wide, SameSign<Wide, uint8_t>>(out, v);
    case 2: return StoreAs<Wide, SameSign<Wide, uint16_t>>(out, v);
    case 4: return StoreAs<Wide, SameSign<Wide, uint32_t>>(out, v);
    default: return StoreAs<Wide, Wide>(out, v);
  }
}

// The narrow type has the sign of Wide, so the byte 0xFF loads as -1 for int64_t and as 255 for
// uint64_t.
template <class Wide>
Wide LoadInteger(const void* in, uint8_t size) {
  switch (size) {
    case 1: return LoadAs<Wide, SameSign<Wide, uint8_t>>(in);
    case 2: return LoadAs<Wide, SameSign<Wide, uint16_t>>(in);
    case 4: return LoadAs<Wide, SameSign<Wide, uint32_t>>(in);
    default: return LoadAs<Wide, Wide>(in);
  }
}

}  // namespace

void StoreSigned(void* out, uint8_t size, int64_t v) { StoreInteger(out, size, v); }

void StoreUnsigned(void* out, uint8_t size, uint64_t v) { StoreInteger(out, size, v); }

void StoreFloat(void* out, uint8_t size, double v) {
  if (size == 4) {
    float f = static_cast<float>(v);
    std::memcpy(out, &f, 4);
  } else {
    std::memcpy(out, &v, 8);
  }
}

int64_t LoadSigned(const void* in, uint8_t size) { return LoadInteger<int64_t>(in, size); }

uint64_t LoadUnsigned(const void* in, uint8_t size) { return LoadInteger<uint64_t>(in, size); }

double LoadFloat(const void* in, uint8_t size) {
  if (size == 4) {
    float f;
    std::memcpy(&f, in, 4);
    return f;
  }
  double d;
  std::memcpy(&d, in, 8);
  return d;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation of the largest double takes 309 digits and of the smallest ones a little over
  // 320 characters, so the buffer must not be cut down to a usual number size.
  char buf[512];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, and
  // never an exponent: 1e21 becomes a 1 with 21 zeros.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return Sprintf("%g", v);
  return std::string(buf, ptr);
}

std::optional<int64_t> EnumByName(const TypeInfo& type, std::string_view name) {
  auto names = type.EnumNames();
  for (const EnumName& n : names)
    if (n.Name == name) return n.Value;
  // A second pass, so that an exact spelling always wins over an earlier entry that only matches
  // by EqualFold.
  for (const EnumName& n : names)
    if (EqualFold(n.Name, name)) return n.Value;
  return std::nullopt;
}

std::optional<std::string_view> EnumNameOf(const TypeInfo& type, int64_t v) {
  // When several names share one value, the first in the table is the one written, so table order
  // decides the output spelling.
  for (const EnumName& n : type.EnumNames())
    if (n.Value == v) return n.Name;
  return std::nullopt;
}

Error UnknownEnum(const TypeInfo& type, std::string_view name) {
  std::string want;
  for (const EnumName& n : type.EnumNames()) {
    if (!want.empty()) want += ", ";
    want += n.Name;
  }
  return Errorf("unknown value %s (want one of %s)", QuoteShown(name), want);
}

// Must list the same kinds that ParseScalarText and ScalarText handle; a kind added to one belongs
// in all three.
bool IsScalar(Kind kind) {
  switch (kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString:
    case Kind::kDuration:
    case Kind::kText:
    case Kind::kEnum:
      return true;
    default:
      return false;
  }
}

// The value is written only after parsing has succeeded, so a failure leaves the old one in place.
// This holds for text types too, as ParseText assigns only a good result.
Status ParseScalarText(std::string_view text, const TypeInfo& type, void* out) {
  switch (type.Kind) {
    case Kind::kBool: {
      auto b = ParseBoolText(text);
      if (!b) return CannotParse(text, type);
      *static_cast<bool*>(out) = *b;
      return Ok();
    }
    case Kind::kInt: {
      BRINMOR_TRY_ASSIGN(int64_t v, ParseSigned(text, type));
      StoreSigned(out, type.Size, v);
      return Ok();
    }
    case Kind::kUint: {
      BRINMOR_TRY_ASSIGN(uint64_t v, ParseUnsigned(text, type));
      StoreUnsigned(out, type.Size, v);
      return Ok();
    }
    case Kind::kFloat: {
      BRINMOR_TRY_ASSIGN(double v, ParseFloat(text, type));
      StoreFloat(out, type.Size, v);
      return Ok();
    }
    case Kind::kString:
      *static_cast<std::string*>(out) = std::string(text);
      return Ok();
    case Kind::kDuration: {
      BRINMOR_TRY_ASSIGN(Duration d, ParseDuration(text));
      *static_cast<Duration*>(out) = d;
      return Ok();
    }
    case Kind::kText:
      return type.Parse(text, out);
    case Kind::kEnum: {
      auto v = EnumByName(type, text);
      if (!v) return UnknownEnum(type, text);
      type.EnumSet(out, *v);
      return Ok();
    }
    default:
      return Errorf("a %s cannot be set from text", type.Name);
  }
}

// The clear argument matters only for text types, where it selects ClearText over Text.
std::string ScalarText(const TypeInfo& type, const void* value, bool clear) {
  switch (type.Kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(value) ? "true" : "false";
    case Kind::kInt:
      return std::to_string(LoadSigned(value, type.Size));
    case Kind::kUint:
      return std::to_string(LoadUnsigned(value, type.Size));
    case Kind::kFloat:
      return FormatFloat(LoadFloat(value, type.Size));
    case Kind::kString:
      return *static_cast<const std::string*>(value);
    case Kind::kDuration:
      return static_cast<const Duration*>(value)->String();
    case Kind::kText:
      return clear ? type.ClearText(value) : type.Text(value);
    case Kind::kEnum: {
      int64_t v = type.EnumGet(value);
      if (auto n = EnumNameOf(type, v)) return std::string(*n);
      // An enum can hold an integer that has no name in its table; it is shown as that number.
      return std::to_string(v);
    }
    default:
      return {};
  }
}

std::string QuoteShown(std::string_view s) {
  if (s.size() <= kMaxShownBytes) return Quote(s);
  // CutLength chooses where to cut. The note after the closing quote gives the size of the whole
  // string, not of the part shown.
  return Quote(s.substr(0, CutLength(s, kMaxShownBytes))) + "... (" + std::to_string(s.size()) + " bytes)";
}

std::string Describe(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      return "string " + QuoteShown(v.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::boolean:
      return v.get<bool>() ? "bool true" : "bool false";
    case nlohmann::ordered_json::value_t::number_integer:
      return "number " + std::to_string(v.get<int64_t>());
    // Kept apart from the signed case because values above the int64_t maximum would come out
    // wrong if read as int64_t.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "number " + std::to_string(v.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return "number " + FormatFloat(v.get<double>());
    case nlohmann::ordered_json::value_t::array:
      return "list";
    case nlohmann::ordered_json::value_t::object:
      return "map";
    default:
      return "null";
  }
}

}  // namespace brinmor::platform::record::internal
