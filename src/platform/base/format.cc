/*
 * Turns a printf-style format and a list of type-erased arguments into text appended to one output
 * string. FormatTo walks the format left to right: small readers collect flags, width, precision
 * and verb into a Spec, then the argument's own Append pointer leads to the formatter for its
 * type. The formatters build their text first and hand it to Pad, which applies the width.
 * Problems such as a missing argument leave a "%!" note in the output instead of stopping. The
 * readers advance one shared position, so they must run in the order in which the format is
 * written.
 */
#include "platform/base/format.h"

#include "platform/base/format_reader.h"
#include "platform/base/strings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace brinmor {
namespace fmt_internal {

namespace {

// Needs i < s.size(). Judges by bit patterns: the lead byte gives the length, and each following
// byte must look like 10xxxxxx. For 0xC3 0xA9, 0xC3 >> 5 is 6, so len becomes 2. On false, len is
// left as it was.
bool ValidUtf8At(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return true;
  }
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
  len = n;
  return true;
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Reading through unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside
  // the digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

void AppendRune(std::string& out, unsigned long long r) {
  // The range is tested before narrowing, since a value such as 0x100000041 would otherwise be cut
  // to 0x41 and print as 'A'.
  AppendUtf8(out, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r));
}

std::string UnsignedDigits(unsigned long long v, int base, bool upper) {
  // Base 2 is the longest case, 64 digits for a 64-bit value, so to_chars always has room here.
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, end);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Width counts bytes, and text that already fills it is never cut. Minus wins over Zero, and zeros
// are used only for numeric text.
void Pad(std::string& out, const Spec& spec, std::string_view s, bool numeric) {
  size_t width = spec.Width < 0 ? 0 : static_cast<size_t>(spec.Width);
  if (s.size() >= width) {
    out += s;
    return;
  }
  size_t fill = width - s.size();
  if (spec.Minus) {
    out += s;
    out.append(fill, ' ');
  } else if (spec.Zero && numeric) {
    // Zeros go between the sign and the digits: -42 under %06d gives "-00042".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, sign);
    out.append(fill, '0');
    out += s.substr(sign);
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

void AppendString(std::string& out, const Spec& spec, std::string_view s) {
  switch (spec.Verb) {
    case 's':
    case 'v':
    case 'w':
      // Precision cuts the text to that many bytes before padding, so %5.2s of "abc" gives three
      // spaces and "ab". The quoted and hex forms ignore it.
      if (spec.Precision >= 0 && static_cast<size_t>(spec.Precision) < s.size()) s = s.substr(0, spec.Precision);
      Pad(out, spec, s, false);
      return;
    case 'q':
      Pad(out, spec, Quote(s), false);
      return;
    case 'x':
    case 'X': {
      std::string hex;
      AppendHexBytes(hex, s, spec.Verb == 'X');
      Pad(out, spec, hex, false);
      return;
    }
    default:
      out += "%!";
      out += spec.Verb;
      out += "(string=";
      out += s;
      out += ')';
  }
}

void AppendSigned(std::string& out, const Spec& spec, long long v) {
  if (spec.Verb == 'c' || spec.Verb == 'q' || spec.Verb == 'U' || spec.Verb == 'x' || spec.Verb == 'X' ||
      spec.Verb == 'o' || spec.Verb == 'b') {
    if (v < 0 && (spec.Verb == 'x' || spec.Verb == 'X' || spec.Verb == 'o' || spec.Verb == 'b')) {
      std::string s = "-";
      Spec abs = spec;
      // The inner call must not pad, or the fill would land between this '-' and the digits; Pad
      // below sees the whole text, sign included.
      abs.Width = -1;
      // Subtracting in unsigned arithmetic gives the magnitude even for the lowest long long,
      // whose negation would overflow as a signed value.
      AppendUnsigned(s, abs, 0ULL - static_cast<unsigned long long>(v));
      Pad(out, spec, s, true);
      return;
    }
    AppendUnsigned(out, spec, static_cast<unsigned long long>(v));
    return;
  }
  if (spec.Verb != 'd' && spec.Verb != 'v') {
    out += "%!";
    out += spec.Verb;
    out += "(int=" + std::to_string(v) + ")";
    return;
  }
  std::string s = std::to_string(v);
  if (v >= 0 && spec.Plus) s.insert(0, "+");
  else if (v >= 0 && spec.Space) s.insert(0, " ");
  Pad(out, spec, s, true);
}

void AppendUnsigned(std::string& out, const Spec& spec, unsigned long long v) {
  std::string s;
  switch (spec.Verb) {
    case 'x':
      s = (spec.Sharp ? "0x" : "") + UnsignedDigits(v, 16, false);
      break;
    case 'X':
      s = (spec.Sharp ? "0X" : "") + UnsignedDigits(v, 16, true);
      break;
    case 'o':
      s = (spec.Sharp ? "0" : "") + UnsignedDigits(v, 8, false);
      break;
    case 'b':
      s = UnsignedDigits(v, 2, false);
      break;
    case 'c':
      AppendRune(s, v);
      // Characters are padded as text, so the '0' flag still fills with spaces.
      Pad(out, spec, s, false);
      return;
    case 'q': {
      std::string r;
      AppendRune(r, v);
      s = "'" + (r == "'" ? std::string("\\'") : r) + "'";
      Pad(out, spec, s, false);
      return;
    }
    case 'U':
      // At least four hex digits follow "U+": 0x41 starts as "U+41" and gets two zeros at index 2,
      // giving "U+0041".
      s = "U+" + UnsignedDigits(v, 16, true);
      while (s.size() < 6) s.insert(2, "0");
      break;
    case 'd':
    case 'v':
      s = std::to_string(v);
      if (spec.Plus) s.insert(0, "+");
      break;
    default:
      out += "%!";
      out += spec.Verb;
      out += "(uint=" + std::to_string(v) + ")";
      return;
  }
  Pad(out, spec, s, true);
}

void AppendDouble(std::string& out, const Spec& spec, double v) {
  char buf[512];
  std::string s;
  auto chars = [&](std::chars_format form, int precision) {
    auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v, form, precision);
    return std::string(buf, e);
  };
  // NaN and infinities are settled before the verb is looked at, because the shortest-form branch
  // relies on finding an 'e' in the text.
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? (spec.Plus ? "+Inf" : "+Inf") : "-Inf";
  } else {
    switch (spec.Verb) {
      case 'v':
      case 'g':
      case 'G':
        if (spec.Precision < 0) {
          // Shortest form; scientific when the exponent is below -4 or at least max(6, digits).
          auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
          std::string_view sci(buf, e - buf);
          auto epos = sci.find('e');
          int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
          int digits = 0;
          for (char c : sci.substr(0, epos))
            if (c >= '0' && c <= '9') ++digits;
          int eprec = 6;
          // Lowering eprec here still leads to the fixed form, as digits >= exp + 1 means exp is
          // below it: 12.5 has 3 digits and exponent 1. With eprec at 6, 100000 (exponent 5) stays
          // fixed while 1000000 (exponent 6) becomes "1e+06".
          if (eprec > digits && digits >= exp + 1) eprec = digits;
          if (exp < -4 || exp >= eprec) {
            s = std::string(sci);
          } else {
            // This overwrites buf, which sci still views, so sci must not be read after this
            // point.
            auto [f, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
            s.assign(buf, f);
          }
        } else {
          s = chars(std::chars_format::general, spec.Precision);
        }
        break;
      case 'e':
      case 'E':
        s = chars(std::chars_format::scientific, spec.Precision < 0 ? 6 : spec.Precision);
        break;
      case 'f':
      case 'F':
        s = chars(std::chars_format::fixed, spec.Precision < 0 ? 6 : spec.Precision);
        break;
      // The note is written straight to out and returns before Pad, so a width has no effect on
      // it.
      case 'd': {
        s = "%!d(float64=";
        auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v);
        s.append(buf, e);
        s += ')';
        out += s;
        return;
      }
      default: {
        // Other verbs fall back to 'g' with the same flags, width and precision. The recursion
        // ends there, as 'g' has its own case.
        Spec g = spec;
        g.Verb = 'g';
        AppendDouble(out, g, v);
        return;
      }
    }
    if (spec.Verb == 'G' || spec.Verb == 'E')
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (v >= 0 && spec.Plus) s.insert(0, "+");
  }
  Pad(out, spec, s, true);
}

void AppendBool(std::string& out, const Spec& spec, bool v) { Pad(out, spec, v ? "true" : "false", false); }

void AppendPointer(std::string& out, const Spec& spec, const void* p) {
  // Passed as non-numeric so that the '0' flag cannot put zeros in front of "0x".
  Pad(out, spec, "0x" + UnsignedDigits(reinterpret_cast<uintptr_t>(p), 16, false), false);
}

size_t AppendLiteral(std::string& out, std::string_view f, size_t i) {
  size_t j = f.find('%', i);
  if (j == std::string_view::npos) j = f.size();
  out.append(f.substr(i, j - i));
  return j;
}

Spec ReadFlags(std::string_view f, size_t& i) {
  Spec spec;
  ++i;
  // Flags may come in any order and repeat. A leading '0' is taken here, so "%05d" yields Zero and
  // width 5, while in "%10d" the '1' ends the loop and the width is 10.
  for (; i < f.size(); ++i) {
    char fl = f[i];
    if (fl == '-') spec.Minus = true;
    else if (fl == '+') spec.Plus = true;
    else if (fl == '#') spec.Sharp = true;
    else if (fl == ' ') spec.Space = true;
    else if (fl == '0') spec.Zero = true;
    else break;
  }
  return spec;
}

int ReadDigits(std::string_view f, size_t& i) {
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') n = n * 10 + (f[i++] - '0');
  return n;
}

VerbRead ReadVerb(std::string& out, std::string_view f, size_t i, Spec& spec) {
  if (i >= f.size()) {
    out += "%!(NOVERB)";
    return VerbRead::kEnd;
  }
  spec.Verb = f[i];
  if (spec.Verb != '%') return VerbRead::kVerb;
  out += '%';
  return VerbRead::kPercent;
}

void AppendBadVerb(std::string& out, char verb, std::string_view what) {
  out += "%!";
  out += verb;
  out += '(';
  out += what;
  out += ')';
}

void FormatTo(std::string& out, std::string_view f, std::span<const Arg> args, std::vector<Error>* causes) {
  size_t next = 0;
  out.reserve(out.size() + f.size() + 16 * args.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      // AppendLiteral stops on the next '%' or at the end; stepping back one lets the loop's ++i
      // land there. It has moved at least one character, so i cannot drop below zero.
      i = AppendLiteral(out, f, i) - 1;
      continue;
    }
    Spec spec = ReadFlags(f, i);
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') spec.Width = ReadDigits(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' with no digits gives precision 0, not the -1 that means none was written.
      spec.Precision = ReadDigits(f, i);
    }
    const VerbRead read = ReadVerb(out, f, i, spec);
    if (read == VerbRead::kEnd) break;
    // "%%" uses up no argument, and any flags or width read for it are dropped with spec.
    if (read == VerbRead::kPercent) continue;
    // Compile-time checked formats have one verb per argument; a RuntimeFormat can run short. The
    // rest of the format is still written.
    if (next >= args.size()) {
      AppendBadVerb(out, spec.Verb, "MISSING");
      continue;
    }
    const Arg& a = args[next++];
    if (spec.Verb == 'T') {
      Pad(out, spec, a.TypeName, false);
      continue;
    }
    if (spec.Verb == 'w') {
      // Sprintf passes no causes, so there %w only prints. Errorf collects the Error, or an Error
      // built from the Sentinel; other argument types add no cause.
      if (causes != nullptr) {
        if (a.Error != nullptr) causes->push_back(*a.Error);
        else if (a.Sentinel != nullptr) causes->push_back(Error(*a.Sentinel));
      }
      spec.Verb = 'v';
    }
    a.Append(out, spec, a.Value);
  }
  // Arguments left without a verb are listed by type and value with a default Spec: a spare int 3
  // gives "%!(EXTRA int=3)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].TypeName;
      out += '=';
      args[k].Append(out, Spec{}, args[k].Value);
    }
    out += ')';
  }
}

void FormatVerbCountMismatch() {}

}  // namespace fmt_internal

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The header has no increment because every branch moves i itself, by one byte or by a whole
  // UTF-8 sequence.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (fmt_internal::ValidUtf8At(s, i, len)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the offending byte is escaped and skipped, so reading resumes at the very next one:
      // 0xC3 followed by '(' gives \xc3 and then a plain '('.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace brinmor
