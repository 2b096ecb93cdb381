#pragma once

// Field tables of configuration records. One table per record type drives every generic operation
// on it: decoding settings maps (strict and lenient), JSON read and write, the settings-map writer,
// template data, zero-value tests, flags and environment variables, and later the JSON Schema and
// annotated examples.
//
//   struct LogConfig {
//     std::string Level;
//     int MaxSize = 0;
//     static const record::Record<LogConfig>& Fields();
//   };
//   const record::Record<LogConfig>& LogConfig::Fields() {
//     static const auto fields = record::Record<LogConfig>()
//         .Field(BRINMOR_FIELD(Level), "level").Doc("least level that is logged")
//         .Field(BRINMOR_FIELD(MaxSize), "max-size").Doc("megabytes at which the file is rotated");
//     return fields;
//   }
//
// The template part stays thin: a member accessor and a constant per-type descriptor (TypeInfo)
// of small function pointers. Everything else runs type-erased in the .cc files.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/check.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/base/result.h"

namespace brinmor::platform::record {

struct RecordInfo;

// What a value is, as the generic operations see it.
enum class Kind : uint8_t {
  kBool,
  kInt,       // signed integer; TypeInfo::size holds its width in bytes
  kUint,      // unsigned integer
  kFloat,     // float or double
  kString,    // std::string
  kDuration,  // brinmor::Duration: duration text, or a bare number of nanoseconds
  kText,      // a text type: static Result<T> Parse(std::string_view) and String()
  kEnum,      // a C++ enum with a name table (RecordEnumNames, below)
  kOptional,  // std::optional<T>: absent differs from a present zero value
  kPointer,   // std::shared_ptr<T>: null is absent; decoding makes a fresh value
  kList,      // std::vector<T>
  kMap,       // std::map<std::string, T>; keys are kept exactly as written
  kRecord,    // a record: static const Record<T>& Fields()
  kAny,       // nlohmann::ordered_json: a free-form value kept as given
};

// One name of an enum value.
struct EnumName {
  int64_t Value;  // the enumerator, widened to int64_t
  std::string_view Name;  // its spelling in settings, flags and JSON
};

// The per-type descriptor: a constant made once per type, holding the few operations that need
// the concrete type. Only the members of the value's kind are set.
struct TypeInfo {
  record::Kind Kind;  // says which of the members below are set
  uint8_t Size = 0;        // width of a number in bytes
  std::string_view Name;   // the C++ type name, for messages
  // Element type of optional, pointer, list and map (a function, so recursive types work).
  const TypeInfo& (*Elem)() = nullptr;
  // Field table of a record.
  const RecordInfo& (*Record)() = nullptr;
  // Text types.
  Status (*Parse)(std::string_view text, void* out) = nullptr;
  std::string (*Text)(const void* value) = nullptr;        // String(): masked for secrets
  std::string (*ClearText)(const void* value) = nullptr;  // UnmaskedString() when the type has it
  // the type's IsZero(), else == T{}, else equal text to a default T
  bool (*IsZero)(const void* value) = nullptr;
  // Enums.
  std::span<const EnumName> (*EnumNames)() = nullptr;
  int64_t (*EnumGet)(const void* value) = nullptr;  // the value as its integer
  void (*EnumSet)(void* value, int64_t v) = nullptr;  // stores integer v, named or not
  // Optional and pointer.
  bool (*Has)(const void* value) = nullptr;
  void* (*Emplace)(void* value) = nullptr;  // makes a default element unless one is present
  void (*Reset)(void* value) = nullptr;  // empties the optional or pointer
  // Optional, pointer and list: the element (null when absent).
  void* (*At)(void* value, size_t index) = nullptr;
  // List and map: the number of elements.
  size_t (*Count)(const void* value) = nullptr;
  void (*Resize)(void* value, size_t n) = nullptr;  // list: n default elements at the end
  void (*Clear)(void* value) = nullptr;  // removes every element
  void* (*Insert)(void* value, const std::string& key) = nullptr;  // map: the entry, made if new
  // Map: calls fn for each entry in key order.
  void (*Each)(const void* value, void* ctx,
               void (*fn)(void* ctx, const std::string& key, const void* entry)) = nullptr;
};

// One field of a record, as registered in its table.
struct FieldInfo {
  std::string Name;      // the C++ member name (template data, header names, default JSON name)
  std::string Key;       // the settings-file key; "-" means the decoder never sets it
  std::string Json;      // the JSON member name
  std::string Doc;       // documentation: flag usage, schema description, example comment
  std::string Flag;      // flag name override; empty means derived from the member name
  std::string Header;    // header name for the header codec; empty when not given
  std::string DeprecatedNotice;  // set by .Deprecated(notice); empty: flags fall back to Doc
  std::vector<std::string> EnumValues;  // allowed values of a text field, for schemas
  const TypeInfo* Type = nullptr;  // never null once the field is added
  void* (*Access)(void* record) = nullptr;  // the member within a record of the table's type (see Get)
  bool KeyGiven = false;  // Field() was given a key; false when Key is the member name
  bool JsonGiven = false;  // Json is from .Json(), not derived from the key
  bool Squash = false;      // the fields of this record field are taken from the enclosing map
  // With squash: only the settings keys (and so flags and environment variables) are flattened;
  // JSON and template data keep the record under its own name (.SquashKeys()).
  bool SquashKeysOnly = false;
  bool Secret = false;      // never shown in the clear (JSON, flag defaults, template data)
  bool Required = false;    // for schemas; the decoder does not enforce it
  bool NoFlag = false;     // no flag for this field or anything below it
  bool OmitEmpty = false;  // JSON write leaves the member out when it is empty
  bool OmitZero = false;   // JSON write leaves the member out at its zero value (a record too)
  bool Hidden = false;      // flag hidden from help, inherited by the flags below
  bool Deprecated = false;  // flag deprecated, inherited by the flags below

  // Whether the record's keys sit in the enclosing settings map (and flags and variables).
  bool SquashedKeys() const { return Squash; }
  // Whether its members sit in the enclosing JSON object and template data.
  bool SquashedJson() const { return Squash && !SquashKeysOnly; }

  void* Get(void* record) const { return Access(record); }
  const void* Get(const void* record) const { return Access(const_cast<void*>(record)); }
};

// The type-erased table of one record type.
struct RecordInfo {
  std::string TypeName;    // the C++ type name, as %T prints it
  std::string SchemaName;  // definition name for schemas; empty when not given
  std::string Doc;          // documentation of the record
  std::vector<FieldInfo> Fields;  // in registration order
  std::shared_ptr<const void> Defaults;  // a default-constructed record
  std::shared_ptr<void> (*Make)() = nullptr;  // a new default-constructed record

  // The field with this C++ member name, or null.
  const FieldInfo* FieldByName(std::string_view name) const;
};

// A record type: one with `static const Record<T>& Fields()`.
template <class T>
class Record;
template <class T>
concept HasFields = requires {
  { T::Fields() } -> std::same_as<const Record<T>&>;
};

// A text type: decoded from a string through Parse, encoded through String().
template <class T>
concept TextType = requires(std::string_view s, const T& t) {
  { T::Parse(s) } -> std::convertible_to<Result<T>>;
  { t.String() } -> std::convertible_to<std::string>;
};

// An enum with a name table, found by argument-dependent lookup:
//   std::span<const record::EnumName> RecordEnumNames(Color);
template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T t) {
  { RecordEnumNames(t) } -> std::convertible_to<std::span<const EnumName>>;
};

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
const TypeInfo& TypeOfFn();

template <class T>
const RecordInfo& RecordInfoOf() {
  return T::Fields().Info();
}

template <class T>
Status ParseText(std::string_view text, void* out) {
  auto r = T::Parse(text);
  if (!r.has_value()) return r.error();
  *static_cast<T*>(out) = std::move(*r);
  return Ok();
}
template <class T>
std::string TextOf(const void* v) {
  return std::string(static_cast<const T*>(v)->String());
}
template <class T>
std::string ClearTextOf(const void* v) {
  if constexpr (requires(const T& t) {
                  { t.UnmaskedString() } -> std::convertible_to<std::string>;
                })
    return std::string(static_cast<const T*>(v)->UnmaskedString());
  else
    return std::string(static_cast<const T*>(v)->String());
}
template <class T>
bool TextIsZero(const void* v) {
  const T& t = *static_cast<const T*>(v);
  if constexpr (requires { { t.IsZero() } -> std::convertible_to<bool>; })
    return t.IsZero();
  else if constexpr (std::equality_comparable<T>)
    return t == T{};
  else {
    const T zero{};
    return ClearTextOf<T>(v) == ClearTextOf<T>(&zero);
  }
}
template <class T>
std::span<const EnumName> EnumNamesOf() {
  return RecordEnumNames(T{});
}
template <class T>
int64_t EnumGet(const void* v) {
  return static_cast<int64_t>(*static_cast<const T*>(v));
}
template <class T>
void EnumSet(void* v, int64_t x) {
  *static_cast<T*>(v) = static_cast<T>(x);
}

template <class O>
bool OptHas(const void* v) {
  return static_cast<bool>(*static_cast<const O*>(v));
}
template <class O>
void OptReset(void* v) {
  static_cast<O*>(v)->reset();
}
template <class O>
void* OptEmplace(void* v) {
  auto& o = *static_cast<O*>(v);
  if (!o) o.emplace();
  return &*o;
}
template <class O>
void* OptAt(void* v, size_t) {
  auto& o = *static_cast<O*>(v);
  return o ? static_cast<void*>(&*o) : nullptr;
}
template <class P>
void* PtrEmplace(void* v) {
  auto& p = *static_cast<P*>(v);
  // A fresh value: a pointer may be shared with other records, which must not change.
  p = p ? std::make_shared<typename P::element_type>(*p) : std::make_shared<typename P::element_type>();
  return p.get();
}
template <class P>
void* PtrAt(void* v, size_t) {
  auto& p = *static_cast<P*>(v);
  return p.get();
}

template <class L>
size_t ListSize(const void* v) {
  return static_cast<const L*>(v)->size();
}
template <class L>
void* ListAt(void* v, size_t i) {
  return &(*static_cast<L*>(v))[i];
}
template <class L>
void ListResize(void* v, size_t n) {
  static_cast<L*>(v)->resize(n);
}
template <class L>
void ListClear(void* v) {
  static_cast<L*>(v)->clear();
}
template <class M>
size_t MapSize(const void* v) {
  return static_cast<const M*>(v)->size();
}
template <class M>
void MapClear(void* v) {
  static_cast<M*>(v)->clear();
}
template <class M>
void* MapInsert(void* v, const std::string& key) {
  return &(*static_cast<M*>(v))[key];
}
template <class M>
void MapEach(const void* v, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
  for (const auto& [k, e] : *static_cast<const M*>(v)) fn(ctx, k, &e);
}

template <class T>
constexpr TypeInfo MakeTypeInfo() {
  using fmt_internal::RawTypeName;
  if constexpr (std::is_same_v<T, bool>) {
    return TypeInfo{.Kind = Kind::kBool, .Size = 1, .Name = "bool"};
  } else if constexpr (std::is_same_v<T, Duration>) {
    return TypeInfo{.Kind = Kind::kDuration, .Size = 8, .Name = "duration"};
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return TypeInfo{.Kind = Kind::kAny, .Name = "any"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return TypeInfo{.Kind = Kind::kString, .Name = "string"};
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                       !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                       !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>) {
    constexpr std::string_view kSigned[] = {"", "int8", "int16", "", "int32", "", "", "", "int64"};
    constexpr std::string_view kUnsigned[] = {"", "uint8", "uint16", "", "uint32", "", "", "", "uint64"};
    return TypeInfo{.Kind = std::is_signed_v<T> ? Kind::kInt : Kind::kUint,
                    .Size = sizeof(T),
                    .Name = std::is_signed_v<T> ? kSigned[sizeof(T)] : kUnsigned[sizeof(T)]};
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return TypeInfo{.Kind = Kind::kFloat, .Size = sizeof(T),
                    .Name = sizeof(T) == 4 ? "float32" : "float64"};
  } else if constexpr (NamedEnum<T>) {
    static_assert(sizeof(T) <= 8);
    return TypeInfo{.Kind = Kind::kEnum, .Size = sizeof(T), .Name = RawTypeName<T>(),
                    .EnumNames = &EnumNamesOf<T>, .EnumGet = &EnumGet<T>, .EnumSet = &EnumSet<T>};
  } else if constexpr (HasFields<T>) {
    return TypeInfo{.Kind = Kind::kRecord, .Name = RawTypeName<T>(), .Record = &RecordInfoOf<T>};
  } else if constexpr (TextType<T>) {
    return TypeInfo{.Kind = Kind::kText, .Name = RawTypeName<T>(), .Parse = &ParseText<T>,
                    .Text = &TextOf<T>, .ClearText = &ClearTextOf<T>, .IsZero = &TextIsZero<T>};
  } else if constexpr (IsOptional<T>::value) {
    return TypeInfo{.Kind = Kind::kOptional, .Name = RawTypeName<T>(),
                    .Elem = &TypeOfFn<typename T::value_type>, .Has = &OptHas<T>,
                    .Emplace = &OptEmplace<T>, .Reset = &OptReset<T>, .At = &OptAt<T>};
  } else if constexpr (IsShared<T>::value) {
    return TypeInfo{.Kind = Kind::kPointer, .Name = RawTypeName<T>(),
                    .Elem = &TypeOfFn<typename T::element_type>, .Has = &OptHas<T>,
                    .Emplace = &PtrEmplace<T>, .Reset = &OptReset<T>, .At = &PtrAt<T>};
  } else if constexpr (IsVector<T>::value) {
    return TypeInfo{.Kind = Kind::kList, .Name = RawTypeName<T>(),
                    .Elem = &TypeOfFn<typename T::value_type>, .At = &ListAt<T>,
                    .Count = &ListSize<T>, .Resize = &ListResize<T>, .Clear = &ListClear<T>};
  } else if constexpr (IsStringMap<T>::value) {
    return TypeInfo{.Kind = Kind::kMap, .Name = RawTypeName<T>(),
                    .Elem = &TypeOfFn<typename T::mapped_type>, .Count = &MapSize<T>,
                    .Clear = &MapClear<T>, .Insert = &MapInsert<T>, .Each = &MapEach<T>};
  } else {
    static_assert(sizeof(T) == 0,
                  "a record field must be a bool, number, std::string, Duration, text type, named "
                  "enum, record, std::optional, std::shared_ptr, std::vector, "
                  "std::map<std::string, T> or nlohmann::ordered_json");
  }
}

template <class T>
inline constexpr TypeInfo kTypeInfo = MakeTypeInfo<T>();

template <class T>
const TypeInfo& TypeOfFn() {
  return kTypeInfo<T>;
}

// What BRINMOR_FIELD makes: the member's name and a captureless accessor lambda.
template <class F>
struct FieldRef {
  std::string_view Name;
  F Access;
};
template <class F>
constexpr FieldRef<F> MakeFieldRef(std::string_view name, F f) {
  return FieldRef<F>{name, f};
}
template <class T, class F>
void* Access(void* record) {
  return static_cast<void*>(&F{}(*static_cast<T*>(record)));
}
template <class T>
std::shared_ptr<void> MakeRecord() {
  return std::make_shared<T>();
}

// The type-erased builder behind Record<T>; modifiers apply to the last field added.
class Builder {
 public:
  explicit Builder(std::string type_name, std::shared_ptr<const void> defaults,
                   std::shared_ptr<void> (*make)());
  void AddField(std::string_view name, std::optional<std::string_view> key, const TypeInfo* type,
                void* (*access)(void*));
  FieldInfo& Last();
  RecordInfo& Info() { return *info_; }
  const RecordInfo& Info() const { return *info_; }

 private:
  std::shared_ptr<RecordInfo> info_;
};

}  // namespace internal

// The descriptor of a field type.
template <class T>
const TypeInfo& TypeOf() {
  return internal::kTypeInfo<T>;
}

// The field table of T. Built once (in T::Fields()), read-only afterwards; copies share the table.
template <class T>
class Record {
 public:
  Record()
      : b_(std::make_shared<internal::Builder>(
            std::string(fmt_internal::RawTypeName<T>()), std::make_shared<const T>(),
            &internal::MakeRecord<T>)) {}

  // Adds a field. `key` is the settings-file key; without one the member name is the key.
  template <class F>
  Record& Field(internal::FieldRef<F> ref, std::string_view key) {
    return Add(ref, key);
  }
  template <class F>
  Record& Field(internal::FieldRef<F> ref) {
    return Add(ref, std::nullopt);
  }

  // Modifiers of the last field added.
  Record& Doc(std::string_view text) { return Set([&](FieldInfo& f) { f.Doc = text; }); }
  Record& Json(std::string_view name) {
    return Set([&](FieldInfo& f) { f.Json = name; f.JsonGiven = true; });
  }
  // An embedded section: its keys and its JSON members both sit in the enclosing level.
  Record& Squash() {
    return Set([](FieldInfo& f) {
      BRINMOR_CHECK(f.Type->Kind == Kind::kRecord, "only a record field can be squashed");
      f.Squash = true;
      f.SquashKeysOnly = false;
    });
  }
  // A named section whose settings keys (flags, environment variables) sit in the enclosing
  // level, while JSON keeps it as an object under its JSON name and template data under its
  // member name.
  Record& SquashKeys() {
    return Set([](FieldInfo& f) {
      BRINMOR_CHECK(f.Type->Kind == Kind::kRecord, "only a record field can be squashed");
      f.Squash = true;
      f.SquashKeysOnly = true;
    });
  }
  Record& Secret() { return Set([](FieldInfo& f) { f.Secret = true; }); }
  Record& Required() { return Set([](FieldInfo& f) { f.Required = true; }); }
  Record& Enum(std::initializer_list<std::string_view> values) {
    return Set([&](FieldInfo& f) { f.EnumValues.assign(values.begin(), values.end()); });
  }
  Record& Enum(std::span<const std::string> values) {
    return Set([&](FieldInfo& f) { f.EnumValues.assign(values.begin(), values.end()); });
  }
  Record& NoFlag() { return Set([](FieldInfo& f) { f.NoFlag = true; }); }
  Record& OmitEmpty() { return Set([](FieldInfo& f) { f.OmitEmpty = true; }); }
  // Unlike OmitEmpty, leaves out a record whose fields are all zero.
  Record& OmitZero() { return Set([](FieldInfo& f) { f.OmitZero = true; }); }
  Record& Flag(std::string_view name) { return Set([&](FieldInfo& f) { f.Flag = name; }); }
  Record& Hidden() { return Set([](FieldInfo& f) { f.Hidden = true; }); }
  Record& Deprecated(std::string_view notice = {}) {
    return Set([&](FieldInfo& f) { f.Deprecated = true; f.DeprecatedNotice = notice; });
  }
  Record& Header(std::string_view name) { return Set([&](FieldInfo& f) { f.Header = name; }); }

  // Of the record itself.
  Record& Describe(std::string_view doc) {
    b_->Info().Doc = doc;
    return *this;
  }
  Record& SchemaName(std::string_view name) {
    b_->Info().SchemaName = name;
    return *this;
  }

  const RecordInfo& Info() const { return b_->Info(); }
  // A default-constructed record: the source of every default.
  const T& Defaults() const { return *static_cast<const T*>(b_->Info().Defaults.get()); }

 private:
  template <class F>
  Record& Add(internal::FieldRef<F> ref, std::optional<std::string_view> key) {
    using M = std::remove_reference_t<decltype(std::declval<F&>()(std::declval<T&>()))>;
    static_assert(!std::is_const_v<M>, "a record field cannot be const");
    b_->AddField(ref.Name, key, &TypeOf<M>(), &internal::Access<T, F>);
    return *this;
  }
  template <class Fn>
  Record& Set(Fn&& fn) {
    fn(b_->Last());
    return *this;
  }

  std::shared_ptr<internal::Builder> b_;
};

// The table of a record type.
template <HasFields T>
const RecordInfo& InfoOf() {
  return T::Fields().Info();
}

// The flag name of a member name: its words in lower case joined by "-" (MaxSize -> max-size,
// ClientID -> client-id, TLSMinVersion -> tls-min-version, JSON -> json).
std::string FlagName(std::string_view member_name);
// The JSON name derived from a settings key: "-" and "." become "_" (max-size -> max_size).
std::string SnakeName(std::string_view key);

}  // namespace brinmor::platform::record

// Names a member of the record whose table is being built: .Field(BRINMOR_FIELD(Level), "level").
#define BRINMOR_FIELD(Name)                        \
  ::brinmor::platform::record::internal::MakeFieldRef( \
      #Name, [](auto& brinmor_record_) -> auto& { return brinmor_record_.Name; })
