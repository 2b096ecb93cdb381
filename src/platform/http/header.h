#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/strings.h"

namespace brinmor::platform::http {

// The canonical form of a header name: each hyphen-separated word with an upper-case first
// letter and the rest in lower case ("x-request-id" is "X-Request-Id"). A name holding a blank or
// another character that header names may not hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty token (the characters a header name or method may hold).
bool ValidHeaderName(std::string_view name);
// True when value may go on the wire as a field value: it holds no CR, LF or NUL, any of which
// would end the line (or the head) where the sender of the value chose.
bool ValidHeaderValue(std::string_view value);

// Header fields, matched without regard to case. Names are stored in canonical form by Add and
// Set; the lines keep their order, so repeated fields go on the wire as they were added.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or empty.
  std::string Get(std::string_view name) const;
  // Every value of the field in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string value);
  // Appends a value.
  void Add(std::string_view name, std::string value);
  // Removes every value of the field.
  void Del(std::string_view name);
  // Removes every field.
  void Clear() { fields_.clear(); }

  // Appends a field exactly as named (no canonical form); the parsers use it.
  void AddRaw(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

  bool operator==(const Header&) const = default;

 private:
  std::vector<Field> fields_;
};

// Calls fn with each non-empty element of a comma-separated field value ("close, Upgrade"),
// blanks around it trimmed.
template <class Fn>
void ForEachToken(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma), " \t");
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Whether a comma-separated field value lists token, in any letter case.
bool HasToken(std::string_view list, std::string_view token);

// The reason phrase of a status code ("Not Found"), or empty for an unknown code.
std::string_view StatusText(int code);

}  // namespace brinmor::platform::http
