#include "plugin/manifest/json_text.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"

namespace brinmor::plugin::manifest::internal {

namespace {

namespace record = platform::record;
using nlohmann::ordered_json;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One reader failure as a line: the member path first, and unknown members called so.
std::string FailureText(const record::DecodeFailure& f) {
  std::string message = f.Message;
  if (message.starts_with(record::kInvalidKeysPrefix))
    message = "unknown fields: " + message.substr(record::kInvalidKeysPrefix.size());
  return f.Path.empty() ? message : f.Path + ": " + message;
}

// The length of the UTF-8 sequence at s[i], or 0 when none starts there.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t& rune) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    rune = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    rune = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    rune = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t n = Utf8SequenceLength(s, i, rune);
    if (n == 0) {
      // Bytes that are no UTF-8 are written as the replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (rune < 0x20 || rune == '<' || rune == '>' || rune == '&') {
          out += "\\u00";
          out += kHex[rune >> 4];
          out += kHex[rune & 15];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

void AppendIndented(std::string& out, const ordered_json& v, int depth) {
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      AppendQuoted(out, it.key());
      out += ": ";
      AppendIndented(out, it.value(), depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const ordered_json& e : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      AppendIndented(out, e, depth + 1);
    }
    newline(depth);
    out += ']';
  } else if (v.is_string()) {
    AppendQuoted(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}

}  // namespace

std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return text;
  const char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char d = text[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return text.substr(0, i + 1);
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return text.substr(0, i + 1);
      }
    }
    return text;
  }
  // A number or a literal ends where a character of neither begins.
  while (i < text.size() && !IsJsonSpace(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
         text[i] != '{' && text[i] != '[' && text[i] != '"')
    ++i;
  return text.substr(0, i);
}

Status DecodeStrictJson(std::string_view text, const record::TypeInfo& type, void* out) {
  Result<ordered_json> doc = record::ParseJson(FirstJsonValue(text));
  if (!doc) return doc.error();
  Status s = record::DecodeValue(*doc, type, out, record::DecodeOptions{.ErrorUnused = true, .Json = true});
  if (s) return Ok();
  const auto* failures = s.error().As<record::DecodeError>();
  if (failures == nullptr) return s.error();
  std::string message;
  for (const record::DecodeFailure& f : failures->Failures()) {
    if (!message.empty()) message += "; ";
    message += FailureText(f);
  }
  return Error(std::move(message));
}

std::string IndentedJson(const record::TypeInfo& type, const void* value) {
  std::string out;
  AppendIndented(out, record::ToJsonValue(type, value), 0);
  out += '\n';
  return out;
}

}  // namespace brinmor::plugin::manifest::internal
