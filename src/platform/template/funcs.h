#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

namespace brinmor::platform::tmpl {

using Json = nlohmann::ordered_json;

// A value while a template runs: missing (an absent map key, or nil data: it prints "<no value>"),
// or a JSON value borrowed from the data or from a computed value it shares. A value taken out of
// a list or map is "boxed" as the language's interface values are, which shows in the type named by
// some errors ("interface {}") until a pipeline hands it on.
class Value {
 public:
  Value() = default;  // missing
  static Value Of(const Json& data);  // borrowed; the data outlives the execution
  static Value Own(Json j);
  static Value Int(int64_t v);
  static Value Bool(bool v);
  static Value String(std::string s);

  bool Missing() const { return ref_ == nullptr; }
  const Json& J() const { return *ref_; }
  bool Boxed() const { return boxed_; }
  // An element of this value's list or map.
  Value Child(const Json& element) const;
  // As a pipeline hands it on: unboxed, and nil becomes missing.
  Value Unwrapped() const;

 private:
  const Json* ref_ = nullptr;
  std::shared_ptr<const Json> owner_;
  bool boxed_ = false;
};

// Type names as the language's messages print them: string, int, float64, bool, []interface {},
// map[string]interface {}; a boxed value is an interface {}.
std::string TypeName(const Value& v);
std::string ConcreteTypeName(const Json& j);

// The natural form (%v) of a value: [a b] for a list, map[k:v] for a map in key order, <nil>.
void AppendNatural(std::string& out, const Json& j);
// The text an action prints.
std::string PrintText(const Value& v);

bool Truth(const Value& v);

// The built-in functions other than and, or and call. Missing values arrive as nil.
using Builtin = Result<Value> (*)(std::span<const Value> args);
struct BuiltinInfo {
  std::string_view Name;  // as templates call it ("printf")
  size_t MinArgs;  // the exact count, or the least one when Variadic
  bool Variadic;  // takes MinArgs or more arguments
  Builtin Fn;  // null for and, or (evaluated lazily) and call, which the executor handles
};
// The built-in function of that name, or null.
const BuiltinInfo* FindBuiltin(std::string_view name);
std::span<const BuiltinInfo> Builtins();

// The text with & < > " ' escaped as HTML entities and NUL replaced by U+FFFD (the html function).
std::string HtmlEscape(std::string_view s);

// printf over template values, with the verbs of the language's printf.
std::string FormatValues(std::string_view format, std::span<const Value> args);

}  // namespace brinmor::platform::tmpl
