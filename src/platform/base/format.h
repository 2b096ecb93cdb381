#pragma once

// Sprintf and Errorf: printf-style formatting with the verbs the system's messages are written in.
//   %s %d %x %X %o %b %c %t %f %g %e %%  as usual
//   %v  the value's natural form (a list prints [a b], a map map[k:v], a duration 1m30s)
//   %q  a double-quoted, escaped string
//   %T  the value's type name
//   %w  (Errorf) an error whose text is inserted and which is kept as a cause
// Flags "-+# 0", a width and a precision may stand between "%" and the verb. The number of verbs
// is checked against the number of arguments at compile time.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"

namespace brinmor {

namespace fmt_internal {

struct Spec {
  // the flags "-", "+", "#", " " and "0", in that order
  bool Minus = false, Plus = false, Sharp = false, Space = false, Zero = false;
  int Width = -1;  // -1 when the verb gives none
  int Precision = -1;  // digits after "."; -1 when there is no "."
  char Verb = 'v';  // the conversion letter, as after "%"
};

using AppendFn = void (*)(std::string& out, const Spec& spec, const void* value);

struct Arg {
  const void* Value;  // the caller's argument, alive only for the call
  AppendFn Append;  // formats Value, knowing its type
  std::string_view TypeName;  // what %T prints
  const brinmor::Error* Error = nullptr;      // set when the argument is an Error (for %w)
  const brinmor::Sentinel* Sentinel = nullptr;  // set when the argument is a Sentinel (for %w)
};

// Number of verbs in a format, or -1 when it is malformed.
consteval int CountVerbs(std::string_view f) {
  int n = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && (f[i] == '-' || f[i] == '+' || f[i] == '#' || f[i] == ' ' || f[i] == '0')) ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i < f.size() && f[i] == '.') {
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    }
    if (i >= f.size()) return -1;
    if (f[i] == '%') continue;
    if (std::string_view("vsdqxXobctTwfFgGeEpU").find(f[i]) == std::string_view::npos) return -1;
    ++n;
  }
  return n;
}

void FormatVerbCountMismatch();  // not constexpr: calling it in a constant expression fails the build

template <class T>
constexpr std::string_view RawTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ") + 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

// Appends a string under a string verb (%s %v %q %x), with width and precision.
void AppendString(std::string& out, const Spec& spec, std::string_view s);
void AppendSigned(std::string& out, const Spec& spec, long long v);
void AppendUnsigned(std::string& out, const Spec& spec, unsigned long long v);
void AppendDouble(std::string& out, const Spec& spec, double v);
void AppendBool(std::string& out, const Spec& spec, bool v);
void AppendPointer(std::string& out, const Spec& spec, const void* p);
void Pad(std::string& out, const Spec& spec, std::string_view s, bool numeric);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;
template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;
template <class T>
concept ChronoDuration = requires { typename T::rep; typename T::period; } &&
                         std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void AppendValue(std::string& out, const Spec& spec, const T& v);

template <class T>
void AppendErased(std::string& out, const Spec& spec, const void* p) {
  AppendValue(out, spec, *static_cast<const T*>(p));
}

std::string ChronoText(long long nanoseconds);

template <class T>
void AppendValue(std::string& out, const Spec& spec, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    AppendBool(out, spec, v);
  } else if constexpr (std::is_same_v<T, char>) {
    if (spec.Verb == 'd' || spec.Verb == 'x' || spec.Verb == 'X')
      AppendSigned(out, spec, v);
    else
      AppendString(out, spec, std::string_view(&v, 1));
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (HasString<T>) {
      AppendString(out, spec, v.String());
    } else {
      AppendSigned(out, spec, static_cast<long long>(v));
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendSigned(out, spec, v);
  } else if constexpr (std::is_integral_v<T>) {
    AppendUnsigned(out, spec, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, spec, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Sentinel>) {
    AppendString(out, spec, v.Text());
  } else if constexpr (HasString<T>) {
    AppendString(out, spec, std::string_view(v.String()));
  } else if constexpr (StringLike<T>) {
    AppendString(out, spec, std::string_view(v));
  } else if constexpr (ChronoDuration<T>) {
    AppendString(out, spec, ChronoText(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      AppendValue(out, spec, *v);
    else
      AppendString(out, spec, "<nil>");
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    if (v == nullptr)
      AppendString(out, spec, "<nil>");
    else
      AppendPointer(out, spec, static_cast<const void*>(v));
  } else if constexpr (MapLike<T>) {
    std::string body = "map[";
    Spec inner = spec;
    inner.Width = -1;
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) body += ' ';
      first = false;
      AppendValue(body, inner, k);
      body += ':';
      AppendValue(body, inner, val);
    }
    body += ']';
    Pad(out, spec, body, false);
  } else if constexpr (std::ranges::range<T>) {
    std::string body = "[";
    Spec inner = spec;
    inner.Width = -1;
    bool first = true;
    for (const auto& e : v) {
      if (!first) body += ' ';
      first = false;
      AppendValue(body, inner, e);
    }
    body += ']';
    Pad(out, spec, body, false);
  } else {
    static_assert(sizeof(T) == 0, "this type cannot be formatted: give it a String() method");
  }
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a{&v, &AppendErased<T>, RawTypeName<T>()};
  if constexpr (std::is_same_v<T, Error>) a.Error = &v;
  if constexpr (std::is_same_v<T, Sentinel>) a.Sentinel = &v;
  return a;
}

// Formats `format` with `args`; when `causes` is given, %w arguments are added to it.
void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args,
              std::vector<Error>* causes);

}  // namespace fmt_internal

template <class... Args>
struct FormatString {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : Text(s) {  // NOLINT: implicit, as a string literal
    if (fmt_internal::CountVerbs(Text) != static_cast<int>(sizeof...(Args)))
      fmt_internal::FormatVerbCountMismatch();
  }
  std::string_view Text;  // checked at compile time to have one verb per argument
};

// A format known only at run time (a template's printf); its verbs are not checked.
struct RuntimeFormat {
  std::string_view Text;  // a view: the text must outlive the call
};

template <class... Args>
std::string Sprintf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)..., fmt_internal::Arg{}};
  std::string out;
  fmt_internal::FormatTo(out, format.Text, std::span(list, sizeof...(Args)), nullptr);
  return out;
}

template <class... Args>
std::string Sprintf(RuntimeFormat format, const Args&... args) {
  const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)..., fmt_internal::Arg{}};
  std::string out;
  fmt_internal::FormatTo(out, format.Text, std::span(list, sizeof...(Args)), nullptr);
  return out;
}

template <class... Args>
Error Errorf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)..., fmt_internal::Arg{}};
  std::string out;
  std::vector<Error> causes;
  fmt_internal::FormatTo(out, format.Text, std::span(list, sizeof...(Args)), &causes);
  return Error::Wrap(std::move(out), std::move(causes));
}

// The natural form of one value, as %v prints it.
template <class T>
std::string ToString(const T& v) {
  std::string out;
  fmt_internal::AppendValue(out, fmt_internal::Spec{}, v);
  return out;
}

// Double-quoted with backslash escapes: "a\"b\n"; bytes that are not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

}  // namespace brinmor
