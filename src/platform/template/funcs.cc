/*
 * Provides the values and built-in functions of a template language that works on JSON and prints
 * much as Go does. A Value points at a JSON node, either borrowed or kept alive by a shared owner;
 * the functions take a span of Values and return a new one or an error. FindBuiltin finds a
 * function by name, and the functions rely on their caller for the argument counts in the table.
 * Printing meets in FormatOne: FormatValues parses a printf format and calls it for a verb, while
 * AppendNatural calls it with a plain %v. Formatting mistakes do not fail but show up in the text.
 */
#include "platform/template/funcs.h"

#include "platform/base/strings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/format_reader.h"

namespace brinmor::platform::tmpl {

// Borrows data without owning it: the document must outlive this Value and every Value derived
// from it through Child.
Value Value::Of(const Json& data) {
  Value v;
  v.ref_ = &data;
  return v;
}
// The JSON moves into shared heap storage, so ref_ stays right when the Value is copied or moved,
// and the last holder frees it.
Value Value::Own(Json j) {
  Value v;
  v.owner_ = std::make_shared<const Json>(std::move(j));
  v.ref_ = v.owner_.get();
  return v;
}
Value Value::Int(int64_t i) { return Own(Json(i)); }
Value Value::Bool(bool b) { return Own(Json(b)); }
Value Value::String(std::string s) { return Own(Json(std::move(s))); }

// Copies the parent's owner, so one element keeps the whole owned document alive; under a borrowed
// parent there is no owner and the document's own lifetime still rules. boxed_ marks a value taken
// out of a container, which TypeName reports as interface {} whatever is inside.
Value Value::Child(const Json& element) const {
  Value v;
  v.ref_ = &element;
  v.owner_ = owner_;
  v.boxed_ = true;
  return v;
}

// Drops the box mark but shares the same node and owner. A JSON null turns into an empty Value, so
// after this call null and missing can no longer be told apart.
Value Value::Unwrapped() const {
  if (Missing() || ref_->is_null()) return Value();
  Value v = *this;
  v.boxed_ = false;
  return v;
}

namespace {

using fmt_internal::Spec;

// Integers that fit int64 are the language's int; only larger ones are uint64.
bool IsInt(const Json& j) {
  // The JSON library stores parsed non-negative integers as unsigned, so the stored form alone
  // does not decide: 9223372036854775807 is an int, 9223372036854775808 a uint64.
  return j.is_number_integer() && (!j.is_number_unsigned() ||
                                   j.get_ref<const Json::number_unsigned_t&>() <= static_cast<uint64_t>(INT64_MAX));
}
bool IsBigUint(const Json& j) { return j.is_number_unsigned() && !IsInt(j); }
// Call it when IsInt holds; a larger unsigned value would not survive the cast. get_ref needs the
// exact stored type and throws on another, hence the two branches here and the three in FloatOf.
int64_t IntOf(const Json& j) {
  if (j.is_number_unsigned()) return static_cast<int64_t>(j.get_ref<const Json::number_unsigned_t&>());
  return j.get_ref<const Json::number_integer_t&>();
}
uint64_t UintOf(const Json& j) { return j.get_ref<const Json::number_unsigned_t&>(); }
double FloatOf(const Json& j) {
  if (j.is_number_float()) return j.get_ref<const Json::number_float_t&>();
  if (j.is_number_unsigned()) return static_cast<double>(UintOf(j));
  return static_cast<double>(j.get_ref<const Json::number_integer_t&>());
}
const std::string& StringOf(const Json& j) { return j.get_ref<const std::string&>(); }

// The entries of a map in key order, as the language prints and ranges over maps.
std::vector<std::pair<const std::string*, const Json*>> SortedItems(const Json& object) {
  // The result points into object, so it is good while object lives unchanged. Keys compare byte
  // by byte, whatever order the object itself keeps.
  std::vector<std::pair<const std::string*, const Json*>> items;
  items.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) items.emplace_back(&it.key(), &it.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return items;
}

void FormatOne(std::string& out, const Spec& spec, const Json& j);

// Decodes the multi-byte UTF-8 character at s[i]. An ASCII byte gives false, so callers handle
// bytes below 0x80 first. On false len is untouched but r may already be overwritten, which is why
// QuoteText goes back to s[i].
bool DecodeRune(std::string_view s, size_t i, uint32_t& r, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length, and 0x7F >> n keeps its payload. For C3 A9, n is 2:
  // C3 & 1F = 3, then (3 << 6) | 29 = E9, which is é.
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return false;
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return false;
    r = (r << 6) | (d & 0x3F);
  }
  len = n;
  return true;
}

// Characters outside ASCII that do not print: C1 controls and format characters.
bool IsNonPrinting(uint32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) || r == 0x2028 ||
         r == 0x2029 || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB);
}

// Appends r in UTF-8; r is a valid code point.
void AppendRune(std::string& out, uint64_t r) { AppendUtf8(out, static_cast<uint32_t>(r)); }

// Whether the language's printf and js print r as it is rather than escaping it: graphic characters
// and the ASCII space. Unassigned code points other than noncharacters count as printable.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) || IsNonPrinting(r)) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000)
    return false;  // spaces other than ' '
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  return true;
}

void AppendHex(std::string& out, uint64_t v, int digits, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

// One character of a quoted literal, escaped as the language's quoting does.
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2, false);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) || r < 0x10000) {
    out += "\\u";
    AppendHex(out, r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) ? 0xFFFD : r, 4, false);
  } else {
    out += "\\U";
    AppendHex(out, r, 8, false);
  }
}

// A double-quoted literal of s; bytes that are not UTF-8 are written as \xNN.
std::string QuoteText(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    // A broken sequence costs one byte, and decoding starts anew at the next: the byte C3 followed
    // by ( gives \xc3( in the literal.
    if (r >= 0x80 && !DecodeRune(s, i, r, len)) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2, false);
      ++i;
      continue;
    }
    AppendEscapedRune(out, r, '"', ascii_only);
    i += len;
  }
  out += '"';
  return out;
}

// Whether s can be written between back quotes as it is.
bool CanBackquote(std::string_view s) {
  // Back quotes allow no escapes, so a control character other than tab, DEL, a back quote, a byte
  // order mark or broken UTF-8 rules them out, and AppendText falls back to double quotes.
  for (size_t i = 0; i < s.size();) {
    uint32_t r = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (r >= 0x80) {
      if (!DecodeRune(s, i, r, len) || r == 0xFEFF) return false;
    } else if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) {
      return false;
    }
    i += len;
  }
  return true;
}

// Pads `text` with spaces to the width, counted in characters.
void PadChars(std::string& out, const Spec& spec, std::string_view text);

// An integer under d v b o x X c q U, as the language's printf writes it: the precision is the
// least number of digits, zero padding goes after the sign and the 0x prefix, '#' adds 0b, 0 or 0x.
void AppendInteger(std::string& out, const Spec& spec, bool negative, uint64_t u) {
  // u is the magnitude and the sign comes apart from it. Under c, -1 wraps to the largest 64-bit
  // value, which is no code point, and prints as U+FFFD.
  const uint64_t as_unsigned = negative ? 0 - u : u;  // c, q and U read the two's complement
  switch (spec.Verb) {
    case 'c':
    case 'q': {
      uint32_t r = as_unsigned > 0x10FFFF || (as_unsigned >= 0xD800 && as_unsigned <= 0xDFFF)
                       ? 0xFFFD
                       : static_cast<uint32_t>(as_unsigned);
      std::string text;
      if (spec.Verb == 'c') {
        AppendRune(text, r);
      } else {
        text = "'";
        AppendEscapedRune(text, r, '\'', spec.Plus);
        text += '\'';
      }
      PadChars(out, spec, text);
      return;
    }
    case 'U': {
      std::string digits;
      AppendHex(digits, as_unsigned, 16, true);
      const size_t least = spec.Precision > 4 ? static_cast<size_t>(spec.Precision) : 4;
      // All 16 digits were written, and now the leading zeros are cut, keeping one digit for 0.
      // The rest is filled up to four digits or the precision: E9 gives U+00E9, 1F600 gives
      // U+1F600, and # adds the character itself when it is printable.
      size_t first = digits.find_first_not_of('0');
      if (first == std::string::npos) first = digits.size() - 1;
      std::string text = "U+";
      if (digits.size() - first < least) text.append(least - (digits.size() - first), '0');
      text.append(digits, first);
      if (spec.Sharp && as_unsigned <= 0x10FFFF && IsPrintRune(static_cast<uint32_t>(as_unsigned))) {
        text += " '";
        AppendRune(text, as_unsigned);
        text += '\'';
      }
      PadChars(out, spec, text);
      return;
    }
    default:
      break;
  }
  int base = 10;
  bool upper = false;
  if (spec.Verb == 'b') base = 2;
  if (spec.Verb == 'o') base = 8;
  if (spec.Verb == 'x' || spec.Verb == 'X') base = 16, upper = spec.Verb == 'X';
  const bool has_width = spec.Width >= 0;
  if (spec.Precision == 0 && u == 0) {
    PadChars(out, spec, "");  // nothing but the padding
    return;
  }
  size_t least = 0;
  if (spec.Precision > 0) {
    // A precision takes the place of zero padding: %08.3d of 7 gives 007 after five spaces.
    least = static_cast<size_t>(spec.Precision);
  } else if (spec.Zero && !spec.Minus && has_width) {
    least = static_cast<size_t>(spec.Width);
    if (negative || spec.Plus || spec.Space) --least;
  }
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, end);
  if (upper)
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (digits.size() < least) digits.insert(0, least - digits.size(), '0');
  std::string text;
  if (negative) text += '-';
  else if (spec.Plus) text += '+';
  else if (spec.Space) text += ' ';
  if (spec.Sharp) {
    if (base == 2) text += "0b";
    // Leading zeros from the precision or the width already mark octal, so no second one is added.
    // The 0x prefix comes on top of zero padding: %#06x of 255 has six digits and gives 0x0000ff.
    if (base == 8 && digits[0] != '0') text += '0';
    if (base == 16) text += upper ? "0X" : "0x";
  }
  text += digits;
  PadChars(out, spec, text);
}

// The bytes of the first `n` characters of s (UTF-8; a stray byte counts as one character).
size_t CharPrefix(std::string_view s, size_t n) {
  // Takes one byte and then the continuation bytes after it as one character: the first two
  // characters of aéb are three bytes.
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void PadChars(std::string& out, const Spec& spec, std::string_view text) {
  // Longer text is not cut, and an unset width, -1, pads nothing. The fill is spaces even with the
  // 0 flag; AppendInteger has put its zeros into the text by then.
  const size_t chars = CharCount(text);
  const size_t width = spec.Width > 0 ? static_cast<size_t>(spec.Width) : 0;
  const size_t fill = width > chars ? width - chars : 0;
  if (!spec.Minus) out.append(fill, ' ');
  out += text;
  if (spec.Minus) out.append(fill, ' ');
}

// Text under %x and %X: two digits a byte, a space between bytes with ' ', 0x in front with '#'
// (before each byte when both are given); the precision counts bytes of the input.
std::string HexText(const Spec& spec, std::string_view s) {
  if (spec.Precision >= 0) s = s.substr(0, std::min(s.size(), static_cast<size_t>(spec.Precision)));
  const bool upper = spec.Verb == 'X';
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 0 || spec.Space) {
      if (i > 0) out += ' ';
      if (spec.Sharp) out += upper ? "0X" : "0x";
    }
    AppendHex(out, static_cast<unsigned char>(s[i]), 2, upper);
  }
  return out;
}

// Text under %s %v %q %x %X. Width and precision count characters, as the language's printf does;
// only under %x and %X does the precision count bytes of the input.
void AppendText(std::string& out, const Spec& spec, std::string_view s) {
  if (spec.Verb == 'x' || spec.Verb == 'X') {
    PadChars(out, spec, HexText(spec, s));
    return;
  }
  if (spec.Precision >= 0) s = s.substr(0, CharPrefix(s, static_cast<size_t>(spec.Precision)));
  if (spec.Verb != 'q') {
    PadChars(out, spec, s);
  } else if (spec.Sharp && CanBackquote(s)) {
    PadChars(out, spec, "`" + std::string(s) + "`");
  } else {
    PadChars(out, spec, QuoteText(s, spec.Plus));
  }
}

// Writes the mistake into the output instead of failing: the string hi under %d gives
// %!d(string=hi).
void BadVerb(std::string& out, char verb, const Json& j) {
  out += "%!";
  out += verb;
  out += '(';
  if (j.is_null()) {
    out += "<nil>";
  } else {
    out += ConcreteTypeName(j);
    out += '=';
    AppendNatural(out, j);
  }
  out += ')';
}

// Prints one JSON value under one verb. Lists and maps print their brackets and recurse with the
// same spec, so verb, width and precision apply to the elements: %3d of [1,2] gives [  1   2]. A
// type that does not suit the verb goes to BadVerb.
void FormatOne(std::string& out, const Spec& spec, const Json& j) {
  char verb = spec.Verb;
  if (verb == 'v' && (spec.Plus || spec.Sharp)) {
    // Under %v, '+' and '#' ask for field names and Go syntax; values here print in their natural form.
    Spec plain = spec;
    plain.Plus = plain.Sharp = false;
    FormatOne(out, plain, j);
    return;
  }
  if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out += ' ';
      FormatOne(out, spec, j[i]);
    }
    out += ']';
    return;
  }
  if (j.is_object()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : SortedItems(j)) {
      if (!first) out += ' ';
      first = false;
      // Keys are formatted as strings under the same verb, so %d on {"a":1} gives
      // map[%!d(string=a):1].
      FormatOne(out, spec, Json(*k));
      out += ':';
      FormatOne(out, spec, *v);
    }
    out += ']';
    return;
  }
  if (j.is_null()) {
    if (verb == 'v')
      fmt_internal::Pad(out, spec, "<nil>", false);
    else
      BadVerb(out, verb, j);
    return;
  }
  if (j.is_boolean()) {
    if (verb == 'v' || verb == 't')
      fmt_internal::Pad(out, spec, j.get<bool>() ? "true" : "false", false);
    else
      BadVerb(out, verb, j);
    return;
  }
  if (j.is_string()) {
    if (std::string_view("svqxX").find(verb) != std::string_view::npos)
      AppendText(out, spec, StringOf(j));
    else
      BadVerb(out, verb, j);
    return;
  }
  constexpr std::string_view kIntVerbs = "vdbcoqxXU";
  constexpr std::string_view kFloatVerbs = "eEfFgG";
  if (j.is_number_integer()) {
    if (kIntVerbs.find(verb) != std::string_view::npos) {
      if (IsInt(j)) {
        const int64_t v = IntOf(j);
        // The magnitude is taken in unsigned arithmetic, because negating the smallest int64 as a
        // signed number would overflow.
        AppendInteger(out, spec, v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
      } else {
        AppendInteger(out, spec, false, UintOf(j));
      }
    } else if (kFloatVerbs.find(verb) != std::string_view::npos) {
      // Our numbers are JSON numbers: an integer formats under a float verb too.
      fmt_internal::AppendDouble(out, spec, FloatOf(j));
    } else {
      BadVerb(out, verb, j);
    }
    return;
  }
  if (j.is_number_float()) {
    // Under %d the limit of 9.2e18 keeps the float within int64, so the cast is defined; 5.5, an
    // infinity or a NaN is reported as a bad verb instead.
    double f = FloatOf(j);
    if (verb == 'v' || kFloatVerbs.find(verb) != std::string_view::npos) {
      fmt_internal::AppendDouble(out, spec, f);
    } else if (verb == 'd' && std::isfinite(f) && std::trunc(f) == f && std::fabs(f) < 9.2e18) {
      // A whole number read as a float, such as 5.0, formats under %d.
      const auto v = static_cast<int64_t>(f);
      AppendInteger(out, spec, v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    } else {
      BadVerb(out, verb, j);
    }
    return;
  }
  BadVerb(out, verb, j);
}

bool IsString(const Value& v) { return !v.Missing() && v.J().is_string(); }

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A space goes between two neighbours when neither is a string: 1, 2, "a", 3 gives 1 2a3.
    if (i > 0 && !IsString(args[i]) && !IsString(args[i - 1])) out += ' ';
    if (args[i].Missing())
      out += "<nil>";
    else
      AppendNatural(out, args[i].J());
  }
  return out;
}

// The text that html, js and urlquery escape: one string as it is, otherwise the values printed
// together, a nil one as "<no value>".
std::string ArgsText(std::span<const Value> args) {
  if (args.size() == 1 && IsString(args[0])) return StringOf(args[0].J());
  std::vector<Value> printable;
  printable.reserve(args.size());
  for (const Value& a : args)
    printable.push_back(a.Missing() || a.J().is_null() ? Value::String("<no value>") : a);
  return Sprint(printable);
}


std::string JsEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
        default: break;
      }
      if (c < ' ') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    uint32_t r;
    size_t len;
    if (!DecodeRune(s, i, r, len)) {
      out += static_cast<char>(c);  // as it is, like the replacement character it stands for
      continue;
    }
    if (!IsPrintRune(r)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", r);
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len - 1;
  }
  return out;
}

std::string UrlQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, so é becomes %C3%A9. A space turns into + and a real + into %2B, so the two
  // stay apart.
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Kinds for comparison.
enum class Kind { kInvalid, kBool, kNumber, kString, kOther };

// Missing and JSON null are one kind, and all numbers are one kind, so 1 and 1.0 can be compared.
Kind KindOf(const Value& v) {
  if (v.Missing() || v.J().is_null()) return Kind::kInvalid;
  const Json& j = v.J();
  if (j.is_boolean()) return Kind::kBool;
  if (j.is_number()) return Kind::kNumber;
  if (j.is_string()) return Kind::kString;
  return Kind::kOther;
}

// -1, 0 or 1; numbers are compared by value whatever their JSON form. NaN compares as unordered (2).
int CompareNumbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Signs are settled first, because a negative number cast to unsigned would look huge. With
    // equal signs both numbers fit one type, so the comparison is exact over the whole range of
    // int64 and uint64.
    bool a_neg = IsInt(a) && IntOf(a) < 0;
    bool b_neg = IsInt(b) && IntOf(b) < 0;
    if (a_neg != b_neg) return a_neg ? -1 : 1;
    if (a_neg) {
      int64_t x = IntOf(a), y = IntOf(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    uint64_t x = IsInt(a) ? static_cast<uint64_t>(IntOf(a)) : UintOf(a);
    uint64_t y = IsInt(b) ? static_cast<uint64_t>(IntOf(b)) : UintOf(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  auto as_long_double = [](const Json& j) -> long double {
    if (j.is_number_float()) return j.get_ref<const Json::number_float_t&>();
    if (j.is_number_unsigned()) return static_cast<long double>(UintOf(j));
    return static_cast<long double>(j.get_ref<const Json::number_integer_t&>());
  };
  long double x = as_long_double(a), y = as_long_double(b);
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  // 2 is neither 0 nor -1, so Equal and Less both answer false for NaN.
  return 2;
}

const Error kErrBadComparisonType("invalid type for comparison");
const Error kErrBadComparison("incompatible types for comparison");
const Error kErrNoComparison("missing argument for comparison");

// Nil against anything else is simply unequal and nil against nil is equal, while a string against
// a number is an error. Two lists or maps cannot be compared, not even one with itself; the
// message names b's value and type.
Result<bool> Equal(const Value& a, const Value& b) {
  Kind k1 = KindOf(a), k2 = KindOf(b);
  if (k1 == Kind::kNumber && k2 == Kind::kNumber) return CompareNumbers(a.J(), b.J()) == 0;
  if (k1 != k2) {
    if (k1 == Kind::kInvalid || k2 == Kind::kInvalid) return false;
    return kErrBadComparison;
  }
  switch (k1) {
    case Kind::kInvalid: return true;
    case Kind::kBool: return a.J().get<bool>() == b.J().get<bool>();
    case Kind::kString: return StringOf(a.J()) == StringOf(b.J());
    default: {
      std::string text;
      AppendNatural(text, b.J());
      return Error(Sprintf("non-comparable type %s: %s", text, ConcreteTypeName(b.J())));
    }
  }
}

// The order of the checks picks the message: nil, lists and maps give the first error even when
// the kinds differ too. Booleans pass it, and two of them end in the default, as they have no
// order. Strings compare by bytes.
Result<bool> Less(const Value& a, const Value& b) {
  Kind k1 = KindOf(a), k2 = KindOf(b);
  if (k1 == Kind::kInvalid || k1 == Kind::kOther || k2 == Kind::kInvalid || k2 == Kind::kOther)
    return kErrBadComparisonType;
  if (k1 != k2) return kErrBadComparison;
  switch (k1) {
    case Kind::kNumber: return CompareNumbers(a.J(), b.J()) == -1;
    case Kind::kString: return StringOf(a.J()) < StringOf(b.J());
    default: return kErrBadComparisonType;
  }
}

Result<Value> FnEq(std::span<const Value> args) {
  if (args.size() < 2) return kErrNoComparison;
  // Compares the first argument with the others in turn and stops at the first match. So eq 1 1
  // "a" is true, while eq 1 "a" 1 meets the string first and fails.
  for (size_t i = 1; i < args.size(); ++i) {
    BRINMOR_TRY_ASSIGN(bool eq, Equal(args[0], args[i]));
    if (eq) return Value::Bool(true);
  }
  return Value::Bool(false);
}
Result<Value> FnNe(std::span<const Value> args) {
  BRINMOR_TRY_ASSIGN(bool eq, Equal(args[0], args[1]));
  return Value::Bool(!eq);
}
// An error in Less, such as nil on either side, returns here before Equal is asked, though Equal
// alone would accept nil.
Result<bool> LessOrEqual(const Value& a, const Value& b) {
  BRINMOR_TRY_ASSIGN(bool lt, Less(a, b));
  if (lt) return true;
  return Equal(a, b);
}
Result<Value> FnLt(std::span<const Value> args) {
  BRINMOR_TRY_ASSIGN(bool r, Less(args[0], args[1]));
  return Value::Bool(r);
}
Result<Value> FnLe(std::span<const Value> args) {
  BRINMOR_TRY_ASSIGN(bool r, LessOrEqual(args[0], args[1]));
  return Value::Bool(r);
}
Result<Value> FnGt(std::span<const Value> args) {
  BRINMOR_TRY_ASSIGN(bool r, LessOrEqual(args[0], args[1]));
  return Value::Bool(!r);
}
Result<Value> FnGe(std::span<const Value> args) {
  BRINMOR_TRY_ASSIGN(bool r, Less(args[0], args[1]));
  return Value::Bool(!r);
}

Result<Value> FnNot(std::span<const Value> args) { return Value::Bool(!Truth(args[0])); }

Result<Value> FnLen(std::span<const Value> args) {
  const Value& v = args[0];
  if (v.Missing() || v.J().is_null()) return Error("len of nil pointer");
  const Json& j = v.J();
  if (j.is_string()) return Value::Int(static_cast<int64_t>(StringOf(j).size()));
  if (j.is_array() || j.is_object()) return Value::Int(static_cast<int64_t>(j.size()));
  return Error("len of type " + ConcreteTypeName(j));
}

// An index into a list or string of `cap` elements: 0 to cap.
Result<int64_t> IndexArg(const Value& index, size_t cap) {
  // cap itself passes, because a slice may end right after the last element; FnIndex refuses it
  // separately. A float is refused even when whole, such as 1.0.
  if (index.Missing() || index.J().is_null()) return Error("cannot index slice/array with nil");
  const Json& j = index.J();
  if (!j.is_number_integer()) return Error("cannot index slice/array with type " + ConcreteTypeName(j));
  if (IsBigUint(j)) return Error(Sprintf("index out of range: %d", UintOf(j)));
  int64_t x = IntOf(j);
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Error(Sprintf("index out of range: %d", x));
  return x;
}

Result<Value> FnIndex(std::span<const Value> args) {
  Value item = args[0];
  if (item.Missing() || item.J().is_null()) return Error("index of untyped nil");
  // Each index goes one level deeper: item is replaced by the element found, and the next index
  // applies to that. Without indexes the item comes back as it is.
  for (const Value& index : args.subspan(1)) {
    if (item.J().is_null()) return Error("index of nil pointer");
    const Json& j = item.J();
    if (j.is_array() || j.is_string()) {
      size_t len = j.is_array() ? j.size() : StringOf(j).size();
      BRINMOR_TRY_ASSIGN(int64_t x, IndexArg(index, len));
      if (static_cast<size_t>(x) == len) return Error(Sprintf("index out of range: %d", x));
      // An element of a list keeps the list's owner through Child, while a byte of a string is
      // returned as a number: index "abc" 1 gives 98.
      if (j.is_array())
        item = item.Child(j[static_cast<size_t>(x)]);
      else
        item = Value::Int(static_cast<unsigned char>(StringOf(j)[static_cast<size_t>(x)]));
    } else if (j.is_object()) {
      if (index.Missing() || index.J().is_null()) return Error("value is nil; should be of type string");
      if (!index.J().is_string())
        return Error(Sprintf("value has type %s; should be string", ConcreteTypeName(index.J())));
      // A key that is absent gives null, not an error; a further index on that null then fails
      // with "index of nil pointer".
      auto it = j.find(StringOf(index.J()));
      if (it != j.end())
        item = item.Child(*it);
      else
        item = Value::Own(Json());  // the zero value of the map's elements
    } else {
      return Error("can't index item of type " + ConcreteTypeName(j));
    }
  }
  return item;
}

Result<Value> FnSlice(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.Missing() || item.J().is_null()) return Error("slice of untyped nil");
  auto indexes = args.subspan(1);
  if (indexes.size() > 3) return Error(Sprintf("too many slice indexes: %d", indexes.size()));
  const Json& j = item.J();
  size_t len;
  if (j.is_string()) {
    if (indexes.size() == 3) return Error("cannot 3-index slice a string");
    len = StringOf(j).size();
  } else if (j.is_array()) {
    len = j.size();
  } else {
    return Error("can't slice item of type " + ConcreteTypeName(j));
  }
  // The defaults cover the whole item, and given indexes overwrite them in order: slice "abcd" 1
  // leaves 1 and 4 and gives bcd, and slice "abcd" 1 3 gives bc. The third index is checked
  // against the second but does not change the result.
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 0; i < indexes.size(); ++i) {
    BRINMOR_TRY_ASSIGN(idx[i], IndexArg(indexes[i], len));
  }
  if (idx[0] > idx[1]) return Error(Sprintf("invalid slice index: %d > %d", idx[0], idx[1]));
  if (indexes.size() == 3 && idx[1] > idx[2]) return Error(Sprintf("invalid slice index: %d > %d", idx[1], idx[2]));
  if (j.is_string())
    return Value::String(StringOf(j).substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  Json out = Json::array();
  for (int64_t i = idx[0]; i < idx[1]; ++i) out.push_back(j[static_cast<size_t>(i)]);
  return Value::Own(std::move(out));
}

Result<Value> FnPrint(std::span<const Value> args) { return Value::String(Sprint(args)); }

Result<Value> FnPrintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (args[i].Missing())
      out += "<nil>";
    else
      AppendNatural(out, args[i].J());
  }
  out += '\n';
  return Value::String(std::move(out));
}

// The executor has checked that the format is a string.
Result<Value> FnPrintf(std::span<const Value> args) {
  return Value::String(FormatValues(StringOf(args[0].J()), args.subspan(1)));
}

Result<Value> FnHtml(std::span<const Value> args) { return Value::String(HtmlEscape(ArgsText(args))); }
Result<Value> FnJs(std::span<const Value> args) { return Value::String(JsEscape(ArgsText(args))); }
Result<Value> FnUrlquery(std::span<const Value> args) { return Value::String(UrlQueryEscape(ArgsText(args))); }

// The count and the flag for further arguments must agree with what the functions read unchecked:
// FnNe takes args[1], FnLen args[0]. The entries and, or and call have no function here, so a
// caller has to test the pointer before using it.
constexpr BuiltinInfo kBuiltins[] = {
    {"and", 1, true, nullptr},       {"or", 1, true, nullptr},        {"call", 1, true, nullptr},
    {"not", 1, false, FnNot},
    {"len", 1, false, FnLen},        {"index", 1, true, FnIndex},     {"slice", 1, true, FnSlice},
    {"eq", 1, true, FnEq},           {"ne", 2, false, FnNe},          {"lt", 2, false, FnLt},
    {"le", 2, false, FnLe},          {"gt", 2, false, FnGt},          {"ge", 2, false, FnGe},
    {"print", 0, true, FnPrint},     {"printf", 1, true, FnPrintf},   {"println", 0, true, FnPrintln},
    {"html", 0, true, FnHtml},       {"js", 0, true, FnJs},           {"urlquery", 0, true, FnUrlquery},
};

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the & of an entity just written is not escaped again. NUL becomes
  // U+FFFD in UTF-8.
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ConcreteTypeName(const Json& j) {
  if (j.is_null()) return "<nil>";
  if (j.is_boolean()) return "bool";
  if (j.is_number_integer()) return IsInt(j) ? "int" : "uint64";
  if (j.is_number_float()) return "float64";
  if (j.is_string()) return "string";
  if (j.is_array()) return "[]interface {}";
  if (j.is_object()) return "map[string]interface {}";
  return "[]uint8";
}

std::string TypeName(const Value& v) {
  if (v.Missing()) return "<nil>";
  if (v.Boxed()) return "interface {}";
  return ConcreteTypeName(v.J());
}

void AppendNatural(std::string& out, const Json& j) {
  if (j.is_string()) {
    out += StringOf(j);
    return;
  }
  Spec spec;
  spec.Verb = 'v';
  FormatOne(out, spec, j);
}

// Missing prints as <no value>, but a JSON null as <nil>.
std::string PrintText(const Value& v) {
  if (v.Missing()) return "<no value>";
  std::string out;
  AppendNatural(out, v.J());
  return out;
}

// Zero, null, missing and an empty string, list or map count as false. Text is judged by its
// length alone, so "false" and "0" are true.
bool Truth(const Value& v) {
  if (v.Missing()) return false;
  const Json& j = v.J();
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get_ref<const Json::number_integer_t&>() != 0;
    case Json::value_t::number_unsigned: return UintOf(j) != 0;
    case Json::value_t::number_float: return j.get_ref<const Json::number_float_t&>() != 0;
    case Json::value_t::string: return !StringOf(j).empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return true;
  }
}

const BuiltinInfo* FindBuiltin(std::string_view name) {
  for (const auto& b : kBuiltins)
    if (b.Name == name) return &b;
  return nullptr;
}

std::span<const BuiltinInfo> Builtins() { return kBuiltins; }

// Fills a printf format from args, left to right. A directive is read in a fixed order: flags,
// [n], width, point, [n], precision, [n], verb. arg is the next argument to use, moved by *, by
// [n] and by the verb itself. Mistakes are written into the text, and the rest of the format is
// still processed.
std::string FormatValues(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t arg = 0;
  bool reordered = false;
  // An int argument for '*'; false when it is not one.
  auto int_arg = [&](int& v) {
    if (arg >= args.size()) return false;
    // arg moves on even when the value is refused, so the verb does not take the bad width as its
    // own value.
    const Value& a = args[arg++];
    if (a.Missing() || !IsInt(a.J())) return false;
    int64_t x = IntOf(a.J());
    if (x > 1000000 || x < -1000000) return false;
    v = static_cast<int>(x);
    return true;
  };
  // "[n]" before a width, precision or verb picks argument n.
  auto arg_index = [&](size_t& i, bool& bad) {
    if (i >= f.size() || f[i] != '[') return;
    // Set even for a bad index: once a format picks arguments by number, unused ones are no longer
    // reported as EXTRA.
    reordered = true;
    size_t close = f.find(']', i);
    size_t n = 0;
    bool ok = close != std::string_view::npos && close > i + 1;
    for (size_t k = i + 1; ok && k < close; ++k) {
      if (f[k] < '0' || f[k] > '9') ok = false;
      else n = n * 10 + static_cast<size_t>(f[k] - '0');
    }
    // After a bad index the scan skips past the bracket, or to the end when it is not closed, and
    // the flag waits until the verb is known for the BADINDEX text.
    if (!ok || n < 1 || n > args.size()) {
      bad = true;
      i = close == std::string_view::npos ? f.size() : close + 1;
      return;
    }
    // Numbers count from 1, and later verbs go on from here: %[2]d %d prints the second argument,
    // then the third.
    arg = n - 1;
    i = close + 1;
  };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      i = fmt_internal::AppendLiteral(out, f, i) - 1;
      continue;
    }
    Spec spec = fmt_internal::ReadFlags(f, i);
    bool bad_index = false;
    arg_index(i, bad_index);
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (!int_arg(spec.Width)) {
        out += "%!(BADWIDTH)";
        spec.Width = -1;
      } else if (spec.Width < 0) {
        // A negative width from * means left-aligned: -5 with 42 gives 42 and three spaces.
        spec.Minus = true;
        spec.Width = -spec.Width;
      }
    } else if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      spec.Width = fmt_internal::ReadDigits(f, i);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      arg_index(i, bad_index);
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (!int_arg(spec.Precision)) {
          out += "%!(BADPREC)";
          spec.Precision = -1;
        } else if (spec.Precision < 0) {
          spec.Precision = -1;
        }
      } else {
        spec.Precision = fmt_internal::ReadDigits(f, i);
      }
    }
    arg_index(i, bad_index);
    const fmt_internal::VerbRead read = fmt_internal::ReadVerb(out, f, i, spec);
    // A format that ends early stops the loop, though the check for extra arguments still runs; %%
    // uses up no argument.
    if (read == fmt_internal::VerbRead::kEnd) break;
    if (read == fmt_internal::VerbRead::kPercent) continue;
    if (bad_index) {
      fmt_internal::AppendBadVerb(out, spec.Verb, "BADINDEX");
      continue;
    }
    if (arg >= args.size()) {
      fmt_internal::AppendBadVerb(out, spec.Verb, "MISSING");
      continue;
    }
    const Value& a = args[arg++];
    static const Json kNull;
    const Json& j = a.Missing() ? kNull : a.J();
    if (spec.Verb == 'T') {
      fmt_internal::Pad(out, spec, ConcreteTypeName(j), false);
      continue;
    }
    FormatOne(out, spec, j);
  }
  // One value too many, such as 1 and "x" for %d, gives 1%!(EXTRA string=x).
  if (!reordered && arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      if (args[k].Missing() || args[k].J().is_null()) {
        out += "<nil>";
        continue;
      }
      out += ConcreteTypeName(args[k].J());
      out += '=';
      AppendNatural(out, args[k].J());
    }
    out += ')';
  }
  return out;
}

}  // namespace brinmor::platform::tmpl
