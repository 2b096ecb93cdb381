#include "platform/record/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/format.h"

namespace brinmor::platform::record {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An integer of the core schema, or nothing. Values beyond 64 bits become floats.
std::optional<ordered_json> ResolveInt(std::string_view s) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.starts_with("0o") && AllOf(s.substr(2), IsOct)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x") && AllOf(s.substr(2), IsHex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!AllOf(digits, IsDec)) return std::nullopt;
  }
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    if (!negative) {
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return ordered_json(static_cast<int64_t>(u));
      return ordered_json(u);
    }
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return ordered_json(static_cast<int64_t>(0 - u));
  }
  // Too large for 64 bits: keep the magnitude as a float.
  double d = 0;
  for (char c : digits) d = d * base + (IsDec(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
  return ordered_json(negative ? -d : d);
}

// A float of the core schema, or nothing.
std::optional<ordered_json> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return ordered_json(negative ? -inf : inf);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return ordered_json(std::numeric_limits<double>::quiet_NaN());
  // ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0, n = body.size();
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && IsDec(body[i])) ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && IsDec(body[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  std::string text(s);
  return ordered_json(std::strtod(text.c_str(), nullptr));
}

std::optional<bool> ResolveBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool IsNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The value of a plain (untagged, unquoted) scalar.
ordered_json ResolvePlain(const std::string& s) {
  if (IsNull(s)) return nullptr;
  if (auto b = ResolveBool(s)) return *b;
  if (auto i = ResolveInt(s)) return *i;
  if (auto f = ResolveFloat(s)) return *f;
  return s;
}

Error At(const YAML::Mark& mark, std::string_view message) {
  if (mark.line < 0) return Error(std::string(message));
  return Errorf("yaml: line %d: %s", mark.line + 1, message);
}

Result<ordered_json> Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return ordered_json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      if (tag == "?") return ResolvePlain(text);
      if (!std::string_view(tag).starts_with(kTagPrefix)) return ordered_json(text);  // quoted, block
      std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
      if (kind == "null" && IsNull(text)) return ordered_json(nullptr);
      if (kind == "bool") {
        if (auto b = ResolveBool(text)) return ordered_json(*b);
      } else if (kind == "int") {
        if (auto i = ResolveInt(text)) return *i;
      } else if (kind == "float") {
        if (auto f = ResolveFloat(text)) return *f;
        if (auto i = ResolveInt(text)) return ordered_json(i->get<double>());
      } else {
        return ordered_json(text);
      }
      return At(node.Mark(), Sprintf("cannot decode %q as !!%s", text, kind));
    }
    case YAML::NodeType::Sequence: {
      ordered_json out = ordered_json::array();
      for (const YAML::Node& item : node) {
        BRINMOR_TRY_ASSIGN(ordered_json v, Convert(item));
        out.push_back(std::move(v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      ordered_json out = ordered_json::object();
      for (const auto& kv : node) {
        const YAML::Node& key = kv.first;
        if (!key.IsScalar() && !key.IsNull())
          return At(key.Mark(), "mapping keys must be scalars");
        std::string name = key.IsNull() ? std::string() : key.Scalar();
        if (out.contains(name)) return At(key.Mark(), Sprintf("mapping key %q already defined", name));
        BRINMOR_TRY_ASSIGN(ordered_json v, Convert(kv.second));
        out[name] = std::move(v);
      }
      return out;
    }
  }
  return ordered_json(nullptr);
}

}  // namespace

Result<ordered_json> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return At(e.mark, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  try {
    return Convert(root);
  } catch (const YAML::Exception& e) {
    return At(e.mark, e.msg);
  }
}

Result<ordered_json> ReadYamlFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return ParseYaml(buf.str());
}

}  // namespace brinmor::platform::record
