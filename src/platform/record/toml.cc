#include "platform/record/toml.h"

// The reader's tables are hash maps unless told otherwise; sorted keys keep the output stable.
#define CPPTOML_USE_MAP
#include <cpptoml.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/base/format.h"

namespace brinmor::platform::record {
namespace {

using nlohmann::ordered_json;

// The deepest nesting of brackets and braces, and the most dots in one table name or key, outside
// strings and comments. The reader and its tables recurse as deep as these go, so they are checked
// before parsing.
struct Nesting {
  size_t Depth = 0;
  int Line = 0;
};

Nesting DeepestNesting(std::string_view text) {
  Nesting deepest;
  size_t depth = 0;
  size_t dots = 0;        // dots in the current line's key or table name so far
  bool in_key = true;     // before the line's "=" (or inside a table header)
  int line = 1;
  auto note = [&](size_t d) {
    if (d > deepest.Depth) deepest = Nesting{d, line};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      bool multi = text.substr(i, 3) == std::string_view(std::string(3, c));
      std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
      size_t j = i + close.size();
      for (; j < text.size(); ++j) {
        if (text[j] == '\n') ++line;
        if (c == '"' && text[j] == '\\') {
          ++j;
          continue;
        }
        if (text.substr(j, close.size()) == close) break;
      }
      i = j + close.size() - 1;
      continue;
    }
    switch (c) {
      case '#':
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        break;
      case '\n':
        ++line;
        dots = 0;
        if (depth == 0) in_key = true;
        break;
      case '=':
        in_key = false;
        break;
      case '.':
        if (in_key) note(++dots);
        break;
      case '[':
      case '{':
        note(++depth);
        if (c == '{') in_key = true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth > 0) dots = 0;
        break;
      default:
        break;
    }
  }
  return deepest;
}

template <class T>
std::string TextOf(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

ordered_json Convert(const cpptoml::base& node);

ordered_json ConvertTable(const cpptoml::table& table) {
  ordered_json out = ordered_json::object();
  auto& object = out.get_ref<ordered_json::object_t&>();
  // The table's keys are unique: appending skips the object's own look-up, which walks every
  // key before it and made large tables quadratic.
  for (const auto& [key, value] : table) object.ordered_json::object_t::Container::emplace_back(key, Convert(*value));
  return out;
}

ordered_json Convert(const cpptoml::base& node) {
  if (node.is_table()) return ConvertTable(static_cast<const cpptoml::table&>(node));
  if (node.is_table_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& t : static_cast<const cpptoml::table_array&>(node)) out.push_back(ConvertTable(*t));
    return out;
  }
  if (node.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& v : static_cast<const cpptoml::array&>(node)) out.push_back(Convert(*v));
    return out;
  }
  auto& base = const_cast<cpptoml::base&>(node);
  if (auto v = base.as<std::string>()) return v->get();
  if (auto v = base.as<int64_t>()) return v->get();
  if (auto v = base.as<double>()) return v->get();
  if (auto v = base.as<bool>()) return v->get();
  if (auto v = base.as<cpptoml::offset_datetime>()) return TextOf(v->get());
  if (auto v = base.as<cpptoml::local_datetime>()) return TextOf(v->get());
  if (auto v = base.as<cpptoml::local_date>()) return TextOf(v->get());
  if (auto v = base.as<cpptoml::local_time>()) return TextOf(v->get());
  return nullptr;
}

}  // namespace

Result<ordered_json> ParseToml(std::string_view text) {
  if (Nesting n = DeepestNesting(text); n.Depth > kMaxTomlDepth)
    return Errorf("toml: line %d: nested deeper than %d levels", n.Line, kMaxTomlDepth);
  std::istringstream in{std::string(text)};
  try {
    cpptoml::parser parser(in);
    std::shared_ptr<cpptoml::table> table = parser.parse();
    return ConvertTable(*table);
  } catch (const std::exception& e) {
    return Errorf("toml: %s", e.what());
  }
}

}  // namespace brinmor::platform::record
