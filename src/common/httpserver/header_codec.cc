/*
 * Turns a record into HTTP header fields and back by walking its field table. Both directions
 * build names through FieldHeaderName, so a record reads back only with the same prefix, type-name
 * and kebab arguments it was written with. WriteField and ReadField switch on a field's kind and
 * treat an optional by calling themselves on the held value. Writing gives the whole header map or
 * an error, while reading changes the target field by field and stops at the first failure without
 * undoing earlier fields.
 */
#include "common/httpserver/header_codec.h"

#include "platform/base/strings.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/format.h"

namespace brinmor::common::httpserver {

namespace record = platform::record;
using platform::http::Header;
using record::Kind;
using record::TypeInfo;

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a value is, for messages: the names of the kinds the codec thinks in.
std::string_view KindName(const TypeInfo& t) {
  // Numeric kinds report their own type name, such as "float64", and a duration reports "int64"
  // because it travels as a plain integer.
  switch (t.Kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return t.Name;
    case Kind::kDuration:
      return "int64";
    case Kind::kString:
    case Kind::kText:
    case Kind::kEnum:
      return "string";
    case Kind::kOptional:
      return "optional";
    case Kind::kPointer:
      return "ptr";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return "struct";
    case Kind::kAny:
      return "interface";
  }
  return "invalid";
}

// The unqualified name of a record type ("brinmor::tunnel::model::TunnelInfo" -> "TunnelInfo").
std::string_view ShortTypeName(std::string_view name) {
  // The search for "::" stops at the first "<" so that a qualified template argument is not
  // mistaken for the type's own scope: "a::Box<b::C>" gives "Box<b::C>".
  auto end = name.find('<');
  auto sep = name.substr(0, end).rfind("::");
  return sep == std::string_view::npos ? name : name.substr(sep + 2);
}

// The header name of a field, or nothing when the field is skipped ("-").
std::optional<std::string> FieldHeaderName(const record::FieldInfo& f, std::string_view type_name,
                                           std::string_view prefix, bool include_type_name, bool kebab) {
  if (f.Header == "-") return std::nullopt;
  // Takes the text before the first comma and trims it: " customName , omitempty" gives
  // "customName", and ",omitempty" gives nothing, which falls back to the member name.
  std::string base(TrimSpace(std::string_view(f.Header).substr(0, f.Header.find(','))));
  // A name given by the tag is used as it stands; `kebab` changes only member names.
  if (base.empty()) base = kebab ? ToKebabCase(f.Name) : f.Name;
  std::string name;
  // Empty parts are passed over, so no name starts with "-" because of a missing prefix.
  auto join = [&name](std::string_view part) {
    if (part.empty()) return;
    if (!name.empty()) name += '-';
    name += part;
  };
  join(prefix);
  // The type name is put in kebab case even when `kebab` is off.
  if (include_type_name) join(ToKebabCase(ShortTypeName(type_name)));
  join(base);
  return name;
}

bool IsStringKind(Kind k) { return k == Kind::kString || k == Kind::kText || k == Kind::kEnum; }

// The text of a string-kind value (a text type in the clear, an enum by its name).
Result<std::string> StringText(const TypeInfo& t, const void* v) {
  switch (t.Kind) {
    case Kind::kString:
      return *static_cast<const std::string*>(v);
    case Kind::kText:
      // The zero value of a text type is its empty value, whatever String() prints for it.
      if (t.IsZero(v)) return std::string();
      return t.ClearText(v);
    case Kind::kEnum: {
      int64_t value = t.EnumGet(v);
      for (const auto& n : t.EnumNames())
        if (n.Value == value) return std::string(n.Name);
      // A value missing from the name table is an error and is not written as a number, since
      // SetStringText could not read a number back.
      return Errorf("no name for %s value %d", ShortTypeName(t.Name), value);
    }
    default:
      return Errorf("unsupported fieldSet type: %s", KindName(t));
  }
}

// The counterpart of StringText. Enum names match without regard to case, and an enum that names a
// value "" accepts an empty header text for it.
Status SetStringText(const TypeInfo& t, void* v, const std::string& text) {
  switch (t.Kind) {
    case Kind::kString:
      *static_cast<std::string*>(v) = text;
      return Ok();
    case Kind::kText:
      return t.Parse(text, v);
    case Kind::kEnum:
      for (const auto& n : t.EnumNames())
        if (EqualFold(n.Name, text)) {
          t.EnumSet(v, n.Value);
          return Ok();
        }
      return Errorf("unknown %s value %q", ShortTypeName(t.Name), text);
    default:
      return Errorf("unsupported fieldSet type: %s", KindName(t));
  }
}

// Reads through a pointer of the field's exact width so that the sign is extended: an int8_t of -3
// comes back as -3, not 253. Sizes other than 1, 2 and 4 are read as 8 bytes.
int64_t LoadSigned(const void* v, uint8_t size) {
  switch (size) {
    case 1:
      return *static_cast<const int8_t*>(v);
    case 2:
      return *static_cast<const int16_t*>(v);
    case 4:
      return *static_cast<const int32_t*>(v);
    default:
      return *static_cast<const int64_t*>(v);
  }
}
uint64_t LoadUnsigned(const void* v, uint8_t size) {
  switch (size) {
    case 1:
      return *static_cast<const uint8_t*>(v);
    case 2:
      return *static_cast<const uint16_t*>(v);
    case 4:
      return *static_cast<const uint32_t*>(v);
    default:
      return *static_cast<const uint64_t*>(v);
  }
}
// Keeps the low bits that fit the width, as a narrowing conversion does.
void StoreUnsigned(void* v, uint8_t size, uint64_t x) {
  // Serves signed fields as well, since the unsigned type of the same width may access them.
  // Storing 300 in one byte keeps 300 - 256 = 44.
  switch (size) {
    case 1:
      *static_cast<uint8_t*>(v) = static_cast<uint8_t>(x);
      return;
    case 2:
      *static_cast<uint16_t*>(v) = static_cast<uint16_t>(x);
      return;
    case 4:
      *static_cast<uint32_t*>(v) = static_cast<uint32_t>(x);
      return;
    default:
      *static_cast<uint64_t*>(v) = x;
  }
}

// A decimal with an optional sign, in the range of int64.
Result<int64_t> ParseInt64(std::string_view s) {
  // The sign is taken off by hand because std::from_chars does not accept "+", and the digits are
  // read unsigned so that the size of INT64_MIN fits.
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  uint64_t u = 0;
  // At most one sign may come before the digits, so "-", "+-5" and " 5" are refused. Messages
  // quote `s`, the text with its sign.
  if (d.empty() || !IsDigit(d.front())) return Errorf("parsing %q: invalid syntax", s);
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u, 10);
  if (ec == std::errc() && p != d.data() + d.size()) return Errorf("parsing %q: invalid syntax", s);
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // A negative number may be one larger in size: 9223372036854775808 passes with "-" and is out of
  // range without it.
  if (ec == std::errc::result_out_of_range || u > kMax + (negative ? 1 : 0))
    return Errorf("parsing %q: value out of range", s);
  if (ec != std::errc()) return Errorf("parsing %q: invalid syntax", s);
  // Negates in unsigned arithmetic, where wrapping is defined. For 2^63 the result is 2^63 again,
  // which converts to INT64_MIN; negating it as a signed value would overflow.
  return negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// Takes no sign at all, so "+1" is refused here although ParseInt64 accepts it.
Result<uint64_t> ParseUint64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || !IsDigit(s.front())) return Errorf("parsing %q: invalid syntax", s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Errorf("parsing %q: value out of range", s);
  if (ec != std::errc() || p != s.data() + s.size()) return Errorf("parsing %q: invalid syntax", s);
  return v;
}

// Only these twelve spellings count; "yes" and "tRUE" are errors.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Errorf("parsing %q: invalid syntax", s);
}

// The kinds that may sit inside an optional, along with lists. Optionals are not among them, so
// WriteField and ReadField call themselves at most one level deep.
bool IsScalar(Kind k) {
  return IsStringKind(k) || k == Kind::kBool || k == Kind::kInt || k == Kind::kUint || k == Kind::kDuration;
}

// Writes one field's value. `always_string`: a present optional std::string is sent even when
// empty, so that absent and empty stay apart.
Status WriteField(Header& h, const std::string& name, const TypeInfo& t, const void* v, bool always_string) {
  switch (t.Kind) {
    case Kind::kString:
    case Kind::kText:
    case Kind::kEnum: {
      BRINMOR_TRY_ASSIGN(std::string text, StringText(t, v));
      // Skipping empty text means a reader cannot tell an empty field from one that was not sent.
      // The exception covers std::string alone: a present optional holding an empty text type or
      // an enum named "" still sends nothing.
      if (!text.empty() || (always_string && t.Kind == Kind::kString)) h.Set(name, std::move(text));
      return Ok();
    }
    case Kind::kBool:
      h.Set(name, *static_cast<const bool*>(v) ? "true" : "false");
      return Ok();
    case Kind::kInt:
      h.Set(name, std::to_string(LoadSigned(v, t.Size)));
      return Ok();
    case Kind::kDuration:
      h.Set(name, std::to_string(static_cast<const Duration*>(v)->Nanoseconds()));
      return Ok();
    case Kind::kUint:
      h.Set(name, std::to_string(LoadUnsigned(v, t.Size)));
      return Ok();
    case Kind::kList: {
      const TypeInfo& e = t.Elem();
      // Checked before the elements, so even an empty list of an unsupported type fails.
      if (!IsStringKind(e.Kind)) return Errorf("unsupported slice type: []%s", KindName(e));
      size_t n = t.Count(v);
      for (size_t i = 0; i < n; ++i) {
        // At takes a mutable pointer; the cast is only for that, as the element is just read.
        BRINMOR_TRY_ASSIGN(std::string text, StringText(e, t.At(const_cast<void*>(v), i)));
        // Add and not Set, since Set would leave only the last element.
        if (!text.empty()) h.Add(name, std::move(text));
      }
      return Ok();
    }
    case Kind::kOptional: {
      const TypeInfo& e = t.Elem();
      // The type is checked before presence, so an absent std::optional<double> fails too.
      if (!IsScalar(e.Kind) && e.Kind != Kind::kList) return Errorf("unsupported fieldSet type: %s", KindName(e));
      const void* inner = t.At(const_cast<void*>(v), 0);
      if (inner == nullptr) return Ok();
      return WriteField(h, name, e, inner, true);
    }
    default:
      return Errorf("unsupported fieldSet type: %s", KindName(t));
  }
}

Status ReadField(const std::vector<std::string>& values, const TypeInfo& t, void* v) {
  // Needs at least one value; UnmarshalReferenced skips fields whose header is missing before it
  // calls this.
  const std::string& first = values.front();
  switch (t.Kind) {
    case Kind::kString:
    case Kind::kText:
    case Kind::kEnum:
      return SetStringText(t, v, first);
    case Kind::kBool: {
      auto b = ParseBool(first);
      if (!b) return Errorf("failed to parse bool: %w", b.error());
      *static_cast<bool*>(v) = *b;
      return Ok();
    }
    case Kind::kInt: {
      auto i = ParseInt64(first);
      if (!i) return Errorf("failed to parse int: %w", i.error());
      StoreUnsigned(v, t.Size, static_cast<uint64_t>(*i));
      return Ok();
    }
    case Kind::kDuration: {
      auto i = ParseInt64(first);
      if (!i) return Errorf("failed to parse int: %w", i.error());
      *static_cast<Duration*>(v) = Duration(*i);
      return Ok();
    }
    case Kind::kUint: {
      auto u = ParseUint64(first);
      if (!u) return Errorf("failed to parse uint: %w", u.error());
      StoreUnsigned(v, t.Size, *u);
      return Ok();
    }
    case Kind::kList: {
      const TypeInfo& e = t.Elem();
      if (!IsStringKind(e.Kind)) return Errorf("unsupported slice type: []%s", KindName(e));
      if (e.Kind != Kind::kString) {
        // A text or enum element can fail: try every value in a spare slot first, so that a bad
        // value leaves the list as it was.
        size_t old = t.Count(v);
        // The spare slot sits at index `old`, behind the existing elements, and each value is
        // parsed into it in turn.
        t.Resize(v, old + 1);
        Status valid = Ok();
        for (const auto& text : values)
          if (valid = SetStringText(e, t.At(v, old), text); !valid) break;
        // Shrinks back before the result is looked at, so the list has its old length on success
        // and on failure.
        t.Resize(v, old);
        BRINMOR_TRY(valid);
      }
      // The header replaces the list and does not extend it. Text and enum values have passed the
      // trial above, and plain strings cannot fail, so the list is not left half filled.
      t.Clear(v);
      t.Resize(v, values.size());
      for (size_t i = 0; i < values.size(); ++i) BRINMOR_TRY(SetStringText(e, t.At(v, i), values[i]));
      return Ok();
    }
    case Kind::kOptional: {
      const TypeInfo& e = t.Elem();
      if (!IsScalar(e.Kind) && e.Kind != Kind::kList) return Errorf("unsupported fieldSet type: %s", KindName(e));
      // Presence must be noted before Emplace, which makes the optional present even if the read
      // then fails.
      bool had = t.Has(v);
      Status st = ReadField(values, e, t.Emplace(v));
      // An optional that was absent becomes absent again after a failed read; one that was present
      // is not reset.
      if (!st && !had) t.Reset(v);
      return st;
    }
    default:
      return Errorf("unsupported fieldSet type: %s", KindName(t));
  }
}

Result<Header> MarshalRecord(const TypeInfo& type, const void* value, std::string_view prefix,
                             bool include_type_name, bool kebab) {
  if (type.Kind != Kind::kRecord) return Errorf("expected struct, got %s", KindName(type));
  const record::RecordInfo& info = type.Record();
  Header h;
  for (const auto& f : info.Fields) {
    auto name = FieldHeaderName(f, info.TypeName, prefix, include_type_name, kebab);
    if (!name) continue;
    // The first failing field ends the call and the fields gathered so far are dropped with `h`.
    if (Status st = WriteField(h, *name, *f.Type, f.Get(value), false); !st)
      return Errorf("fieldSet %s: %w", f.Name, st.error());
  }
  return h;
}

Result<Header> WrapMarshal(Result<Header> r) {
  if (!r) return Errorf("marshal header: %w", r.error());
  return r;
}

}  // namespace

std::string ToKebabCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsUpper(c)) {
      // The first letter never gets a "-", and the test keeps name[i - 1] in range.
      if (i > 0) {
        char prev = name[i - 1];
        bool next_lower = i + 1 < name.size() && IsLower(name[i + 1]);
        // In "HTTPServer" the "S" follows a capital and comes before "e", so it starts a word:
        // "http-server". In "TunnelID" the "I" follows "l" and gets a "-", but the "D" has no
        // lower-case letter after it and stays with the "I".
        if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && next_lower)) out += '-';
      }
      c = static_cast<char>(c - 'A' + 'a');
    }
    out += c;
  }
  return out;
}

namespace internal {

Result<Header> MarshalValue(const TypeInfo& type, const void* value, std::string_view prefix,
                            bool include_type_name, bool kebab) {
  switch (type.Kind) {
    case Kind::kOptional:
    case Kind::kPointer: {
      const void* inner = type.At(const_cast<void*>(value), 0);
      if (inner == nullptr) return Header{};
      // Unwraps one level only. If the held value is itself a pointer or an optional,
      // MarshalRecord refuses it.
      return WrapMarshal(MarshalRecord(type.Elem(), inner, prefix, include_type_name, kebab));
    }
    case Kind::kList:
    case Kind::kMap:
      // Only an empty list or map is let through; one with elements goes on to MarshalRecord and
      // gets its "expected struct" error.
      if (type.Count(value) == 0) return Header{};
      break;
    default:
      break;
  }
  return WrapMarshal(MarshalRecord(type, value, prefix, include_type_name, kebab));
}

// For a raw pointer the caller has already followed. The type is not unwrapped again, so a pointer
// to a std::shared_ptr fails with "expected struct, got ptr".
Result<Header> MarshalFollowed(const TypeInfo& type, const void* value, std::string_view prefix,
                               bool include_type_name, bool kebab) {
  return WrapMarshal(MarshalRecord(type, value, prefix, include_type_name, kebab));
}

Status UnmarshalError(Error cause) { return Errorf("UnmarshalHeader: %w", cause); }

Error NotAPointer(const TypeInfo& type) { return Errorf("expected pointer to struct, got %s", KindName(type)); }

Error NilDestination() { return Error("nil destination"); }

Status UnmarshalReferenced(const Header& header, const TypeInfo& type, void* target, bool settable,
                           std::string_view prefix, bool include_type_name, bool kebab) {
  // Null is tested before the type and before `settable`, so a null pointer to const reports "nil
  // pointer".
  if (target == nullptr) return UnmarshalError(Error("nil pointer"));
  if (type.Kind != Kind::kRecord)
    return UnmarshalError(Errorf("expected pointer to struct, got pointer to %s", KindName(type)));
  const record::RecordInfo& info = type.Record();
  for (const auto& f : info.Fields) {
    auto name = FieldHeaderName(f, info.TypeName, prefix, include_type_name, kebab);
    if (!name) continue;
    // Comes before the header lookup, so a target behind const fails at its first field that is
    // not skipped, even when no header matches.
    if (!settable) return UnmarshalError(Errorf("fieldSet %s: %w", f.Name, Error("fieldSet is not settable")));
    std::vector<std::string> values = header.Values(*name);
    // Keeps the field's value and also guarantees ReadField a first element.
    if (values.empty()) continue;
    if (Status st = ReadField(values, *f.Type, f.Get(target)); !st)
      return UnmarshalError(Errorf("fieldSet %s: %w", f.Name, st.error()));
  }
  return Ok();
}

}  // namespace internal

}  // namespace brinmor::common::httpserver
