/*
 * Decodes a JSON-shaped tree into a C++ object whose layout is described at run time by TypeInfo.
 * DecodeValue makes a Decoder, whose Value picks a method by the type's kind; lists, maps and
 * records call Value again for their parts with a longer path. Failures are gathered with their
 * paths instead of ending the walk, so one run can report several, and they come back together as
 * a DecodeError. The Json option makes conversions strict; without it numbers, bools and text are
 * turned into one another where that makes sense.
 */
#include "platform/record/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/record/scalar.h"

namespace brinmor::platform::record {

using nlohmann::ordered_json;

// A failure at the root has no path, so its message stands alone; else "server.port" and "is not
// valid UTF-8" become 'server.port' is not valid UTF-8.
std::string DecodeError::Message() const {
  std::string out = "decoding failed due to the following error(s):";
  for (const DecodeFailure& f : failures_) {
    out += "\n\n";
    out += f.Path.empty() ? f.Message : "'" + f.Path + "' " + f.Message;
  }
  return out;
}

namespace {

using internal::Describe;

std::string JoinKey(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

constexpr std::string_view kInvalidUtf8 = "is not valid UTF-8";

// The most bytes of one failure's message.
constexpr size_t kMaxFailureBytes = 1024;

// A map key in a path is cut as a shown value is.
std::string JoinBracket(const std::string& path, std::string_view inner) {
  std::string out = path;
  out += '[';
  out.append(inner.substr(0, CutLength(inner, internal::kMaxShownBytes)));
  if (inner.size() > internal::kMaxShownBytes) out += "...";
  out += ']';
  return out;
}

// An integral value of a JSON number, or nothing when it has a fraction or is out of 64 bits.
struct Integral {
  bool Negative = false;
  // Sign and magnitude are kept apart so that both -2^63 and 2^64 - 1 fit; no single 64-bit type
  // holds the two.
  uint64_t Magnitude = 0;
};

std::optional<Integral> IntegralOf(const ordered_json& v) {
  // Asked first, since is_number_integer is true for unsigned numbers as well, and reading a large
  // one as int64_t would make it negative.
  if (v.is_number_unsigned()) return Integral{false, v.get<uint64_t>()};
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Negated as unsigned, because -i would overflow for the lowest int64_t; here it gives 2^63.
    if (i < 0) return Integral{true, 0 - static_cast<uint64_t>(i)};
    return Integral{false, static_cast<uint64_t>(i)};
  }
  double d = v.get<double>();
  // 2^64 itself is shut out, and so each double that passes converts to uint64_t without overflow:
  // 3.0 becomes 3, 2.5 and 1e30 give nothing.
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 18446744073709551616.0) return std::nullopt;
  if (d < 0) return Integral{true, static_cast<uint64_t>(-d)};
  return Integral{false, static_cast<uint64_t>(d)};
}

class Decoder {
 public:
  explicit Decoder(const DecodeOptions& options) : opts_(options) {}

  // out must point to an object of just the type that type describes: the methods cast it without
  // a check. After a failure the walk goes on with the rest of the input.
  void Value(const ordered_json& in, const TypeInfo& type, void* out, const std::string& path) {
    if (in.is_null()) {
      // Outside JSON mode null means not given, so the value already in out stays.
      if (opts_.Json) Clear(type, out);
      return;
    }
    // Text that is not UTF-8 is refused here, where it has a path, rather than carried on to
    // whatever writes the value as JSON later (and would throw).
    if (in.is_string() && !IsValidUtf8(in.get_ref<const std::string&>())) return Fail(path, std::string(kInvalidUtf8));
    switch (type.Kind) {
      case Kind::kBool: return Bool(in, type, out, path);
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kDuration: return Integer(in, type, out, path);
      case Kind::kFloat: return Float(in, type, out, path);
      case Kind::kString: return String(in, type, out, path);
      case Kind::kText: {
        if (!in.is_string()) return Expected("a string", in, path);
        const std::string& text = in.get_ref<const std::string&>();
        Status s = type.Parse(text, out);
        // JSON writes an unset text value as "", which must read back as unset.
        if (!s && !(opts_.Json && text.empty())) Fail(path, s.error().Message());
        return;
      }
      case Kind::kEnum: return Enum(in, type, out, path);
      case Kind::kOptional:
      case Kind::kPointer: return Value(in, type.Elem(), type.Emplace(out), path);
      case Kind::kList: return List(in, type, out, path);
      case Kind::kMap: return Map(in, type, out, path);
      case Kind::kRecord:
        if (!in.is_object()) return Expected("a map", in, path);
        return Record(in, type.Record(), out, path);
      case Kind::kAny:
        if (!AllUtf8(in, path)) return;
        *static_cast<ordered_json*>(out) = in;
        return;
    }
  }

  std::vector<DecodeFailure> Take() { return std::move(failures_); }

 private:
  // The list of unknown keys made by Record is spared the cut, which could hide names at its end;
  // each of those keys has been cut on its own already.
  void Fail(const std::string& path, std::string message) {
    // Messages made elsewhere (a text type's parser) may quote the whole value.
    if (message.size() > kMaxFailureBytes && !message.starts_with(kInvalidKeysPrefix))
      message = CutText(message, kMaxFailureBytes);
    failures_.push_back(DecodeFailure{path, std::move(message)});
  }
  void Expected(std::string_view want, const ordered_json& in, const std::string& path) {
    Fail(path, Sprintf("expected %s, got %s", want, Describe(in)));
  }

  // JSON null: absent again.
  void Clear(const TypeInfo& type, void* out) {
    // Numbers, bools, strings, texts, enums and records have no absent state here and keep what
    // they hold.
    switch (type.Kind) {
      case Kind::kOptional:
      case Kind::kPointer: type.Reset(out); break;
      case Kind::kList:
      case Kind::kMap: type.Clear(out); break;
      case Kind::kAny: *static_cast<ordered_json*>(out) = nullptr; break;
      default: break;
    }
  }

  // JSON mode takes a bool alone. Otherwise a number is true unless it is 0, so 0.5 is true, and
  // an empty string is false.
  void Bool(const ordered_json& in, const TypeInfo& type, void* out, const std::string& path) {
    bool& b = *static_cast<bool*>(out);
    if (in.is_boolean()) {
      b = in.get<bool>();
    } else if (opts_.Json) {
      Expected("a bool", in, path);
    } else if (in.is_number()) {
      b = in.get<double>() != 0;
    } else if (in.is_string()) {
      const std::string& s = in.get_ref<const std::string&>();
      if (s.empty()) {
        b = false;
      } else if (auto v = internal::ParseBoolText(s)) {
        b = *v;
      } else {
        Fail(path, Sprintf("cannot parse %s as %s", internal::QuoteShown(s), type.Name));
      }
    } else {
      Expected("a bool", in, path);
    }
  }

  // Signed and unsigned integers and durations (a bare number is nanoseconds).
  void Integer(const ordered_json& in, const TypeInfo& type, void* out, const std::string& path) {
    bool is_unsigned = type.Kind == Kind::kUint;
    // Whatever the input looked like, it arrives here as sign and magnitude. The range is tested
    // twice: first that the value fits 64 bits with its sign, then against the type by
    // CheckUnsigned or CheckSigned.
    auto store = [&](bool negative, uint64_t mag) {
      if (is_unsigned) {
        if (negative && mag != 0) return Fail(path, Sprintf("value -%d is out of range for %s", mag, type.Name));
        if (Status s = internal::CheckUnsigned(mag, type); !s) return Fail(path, s.error().Message());
        internal::StoreUnsigned(out, type.Size, mag);
        return;
      }
      // The negative side reaches one further: magnitude 2^63 is refused as a positive value and
      // passes this test as a negative one.
      uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
      if (mag > limit)
        return Fail(path, Sprintf("value %s%d is out of range for %s", negative ? "-" : "", mag, type.Name));
      int64_t v = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      if (Status s = internal::CheckSigned(v, type); !s) return Fail(path, s.error().Message());
      if (type.Kind == Kind::kDuration)
        *static_cast<Duration*>(out) = Duration(v);
      else
        internal::StoreSigned(out, type.Size, v);
    };
    if (in.is_number()) {
      auto i = IntegralOf(in);
      if (!i) return Fail(path, Sprintf("cannot use %s as %s: it is not a whole number", Describe(in), type.Name));
      return store(i->Negative, i->Magnitude);
    }
    if (in.is_string()) {
      const std::string& s = in.get_ref<const std::string&>();
      if (type.Kind == Kind::kDuration) {
        // Duration text, also when reading JSON.
        auto d = ParseDuration(s);
        if (!d) return Fail(path, d.error().Message());
        *static_cast<Duration*>(out) = *d;
        return;
      }
      if (opts_.Json) return Expected(Sprintf("a number (%s)", type.Name), in, path);
      if (s.empty()) return store(false, 0);
      if (is_unsigned) {
        auto v = internal::ParseUnsigned(s, type);
        if (!v) return Fail(path, v.error().Message());
        return store(false, *v);
      }
      auto v = internal::ParseSigned(s, type);
      if (!v) return Fail(path, v.error().Message());
      return store(*v < 0, *v < 0 ? 0 - static_cast<uint64_t>(*v) : static_cast<uint64_t>(*v));
    }
    if (in.is_boolean() && !opts_.Json) return store(false, in.get<bool>() ? 1 : 0);
    if (type.Kind == Kind::kDuration) return Expected("a duration", in, path);
    Expected(Sprintf("a number (%s)", type.Name), in, path);
  }

  void Float(const ordered_json& in, const TypeInfo& type, void* out, const std::string& path) {
    double v = 0;
    if (in.is_number()) {
      v = in.get<double>();
      // Tested before narrowing, since a double beyond float's range has no defined conversion to
      // float. 1e39 is refused for a 4-byte type; infinity and NaN pass this test.
      if (type.Size == 4 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
        return Fail(path, Sprintf("value %s is out of range for %s", internal::FormatFloat(v), type.Name));
    } else if (opts_.Json) {
      return Expected(Sprintf("a number (%s)", type.Name), in, path);
    } else if (in.is_boolean()) {
      v = in.get<bool>() ? 1 : 0;
    } else if (in.is_string()) {
      const std::string& s = in.get_ref<const std::string&>();
      if (!s.empty()) {
        auto r = internal::ParseFloat(s, type);
        if (!r) return Fail(path, r.error().Message());
        v = *r;
      }
    } else {
      return Expected(Sprintf("a number (%s)", type.Name), in, path);
    }
    internal::StoreFloat(out, type.Size, v);
  }

  void String(const ordered_json& in, const TypeInfo&, void* out, const std::string& path) {
    std::string& s = *static_cast<std::string*>(out);
    if (in.is_string()) {
      s = in.get_ref<const std::string&>();
    } else if (opts_.Json) {
      Expected("a string", in, path);
    } else if (in.is_boolean()) {
      s.assign(1, in.get<bool>() ? '1' : '0');
    } else if (in.is_number_unsigned()) {
      // Unsigned is asked before integer, which is true for both: 2^63 read as int64_t would come
      // out negative.
      s = std::to_string(in.get<uint64_t>());
    } else if (in.is_number_integer()) {
      s = std::to_string(in.get<int64_t>());
    } else if (in.is_number_float()) {
      s = internal::FormatFloat(in.get<double>());
    } else {
      Expected("a string", in, path);
    }
  }

  void Enum(const ordered_json& in, const TypeInfo& type, void* out, const std::string& path) {
    if (in.is_string()) {
      const std::string& s = in.get_ref<const std::string&>();
      auto v = internal::EnumByName(type, s);
      if (!v) return Fail(path, internal::UnknownEnum(type, s).Message());
      type.EnumSet(out, *v);
      return;
    }
    // A number is taken in both modes, but just when it belongs to a named value; 2.0 is a float
    // and is refused.
    if (in.is_number_integer() || in.is_number_unsigned()) {
      int64_t v = in.is_number_unsigned() ? static_cast<int64_t>(in.get<uint64_t>()) : in.get<int64_t>();
      if (internal::EnumNameOf(type, v)) {
        type.EnumSet(out, v);
        return;
      }
    }
    Expected(Sprintf("one of the names of %s", type.Name), in, path);
  }

  void List(const ordered_json& in, const TypeInfo& type, void* out, const std::string& path) {
    const TypeInfo& elem = type.Elem();
    if (!in.is_array()) {
      if (opts_.Json) return Expected("a list", in, path);
      // A single value where a list belongs is a list of one.
      type.Clear(out);
      type.Resize(out, 1);
      // The path gets [0] although the input had no list, so a bad value at tags is reported as
      // tags[0].
      return Value(in, elem, type.At(out, 0), JoinBracket(path, "0"));
    }
    // The input replaces the list as a whole: fresh elements, not merged into the defaults.
    type.Clear(out);
    // Sized once before decoding, so no later element moves an earlier one. A null element still
    // keeps its place in the list.
    type.Resize(out, in.size());
    for (size_t i = 0; i < in.size(); ++i)
      Value(in[i], elem, type.At(out, i), JoinBracket(path, std::to_string(i)));
  }

  void Map(const ordered_json& in, const TypeInfo& type, void* out, const std::string& path) {
    const TypeInfo& elem = type.Elem();
    if (in.is_object()) {
      type.Clear(out);
      MapEntries(in, type, elem, out, path);
      return;
    }
    if (in.is_array() && !opts_.Json) {
      // Each element of a list is decoded into the same map.
      type.Clear(out);
      // The map was cleared once, before the loop, so entries add up: [{"a": 1}, {"b": 2}] gives
      // both keys. A null element is passed over; another that is no map is reported and the rest
      // still decoded.
      for (size_t i = 0; i < in.size(); ++i) {
        std::string at = JoinBracket(path, std::to_string(i));
        if (in[i].is_null()) continue;
        if (!in[i].is_object()) {
          Expected("a map", in[i], at);
          continue;
        }
        MapEntries(in[i], type, elem, out, at);
      }
      return;
    }
    Expected("a map", in, path);
  }

  void MapEntries(const ordered_json& in, const TypeInfo& type, const TypeInfo& elem, void* out,
                  const std::string& path) {
    for (const auto& [key, value] : in.items()) {
      if (!IsValidUtf8(key)) {
        Fail(JoinBracket(path, Quote(key)), std::string(kInvalidUtf8));
        continue;
      }
      // Insert runs before the value is decoded, so the key is in the map even when its value is
      // null or fails.
      Value(value, elem, type.Insert(out, key), JoinBracket(path, key));
    }
  }

  // Whether every text and key of a free-form value is UTF-8; the first that is not is a
  // failure at its path. Walked with a stack of its own: the value may nest as deep as the
  // reader allows.
  bool AllUtf8(const ordered_json& in, const std::string& path) {
    // Pointers into the input, valid because it is not changed during the walk. The last item is
    // taken first, so of several bad texts in one list the last one is reported.
    std::vector<std::pair<const ordered_json*, std::string>> todo{{&in, path}};
    while (!todo.empty()) {
      auto [v, at] = std::move(todo.back());
      todo.pop_back();
      if (v->is_string() && !IsValidUtf8(v->get_ref<const std::string&>())) {
        Fail(at, std::string(kInvalidUtf8));
        return false;
      }
      if (v->is_array()) {
        for (size_t i = 0; i < v->size(); ++i) todo.emplace_back(&(*v)[i], JoinBracket(at, std::to_string(i)));
      } else if (v->is_object()) {
        for (const auto& [key, value] : v->items()) {
          if (!IsValidUtf8(key)) {
            Fail(JoinBracket(at, Quote(key)), std::string(kInvalidUtf8));
            return false;
          }
          todo.emplace_back(&value, JoinKey(at, key));
        }
      }
    }
    return true;
  }

  // The keys of one map, indexed once so that each field finds its key in constant time: the
  // key written exactly as the field's name first, else the first key equal to it without regard
  // to case.
  struct Input {
    std::vector<std::pair<const std::string*, const ordered_json*>> Entries;
    // Set when a field takes the entry; what stays false is unknown to the record.
    std::vector<bool> Used;
    // Views of the keys in the input, which must outlive this index. Folded owns its strings,
    // since the lowered keys exist nowhere else.
    std::unordered_map<std::string_view, size_t> Exact;
    std::unordered_map<std::string, size_t> Folded;

    explicit Input(const ordered_json& in) {
      Entries.reserve(in.size());
      for (const auto& [key, value] : in.items()) Entries.emplace_back(&key, &value);
      Used.assign(Entries.size(), false);
      Exact.reserve(Entries.size());
      Folded.reserve(Entries.size());
      for (size_t i = 0; i < Entries.size(); ++i) {
        Exact.emplace(*Entries[i].first, i);
        // emplace does not replace, so of "Port" and "PORT" the first in the input is kept under
        // "port".
        Folded.emplace(ToLower(*Entries[i].first), i);
      }
    }

    // With a field "port" and the keys "PORT" and "port", the exact one wins although it comes
    // second; "PORT" then stays unused and can be reported.
    std::optional<size_t> Find(const std::string& name) const {
      if (auto it = Exact.find(name); it != Exact.end()) return it->second;
      if (auto it = Folded.find(ToLower(name)); it != Folded.end()) return it->second;
      return std::nullopt;
    }
  };

  void Record(const ordered_json& in, const RecordInfo& info, void* out, const std::string& path) {
    Input input(in);
    // Must finish before the unused keys are gathered, since sections squashed into this record
    // mark their keys in the same Input.
    Fields(input, info, out, path);
    if (!opts_.ErrorUnused) return;
    std::vector<std::string> unknown;
    for (size_t i = 0; i < input.Entries.size(); ++i)
      if (!input.Used[i]) {
        const std::string& key = *input.Entries[i].first;
        unknown.push_back(CutText(IsValidUtf8(key) ? key : Quote(key), internal::kMaxShownBytes));
      }
    if (unknown.empty()) return;
    // Makes the message independent of the order of keys in the input.
    std::sort(unknown.begin(), unknown.end());
    std::string message(kInvalidKeysPrefix);
    for (size_t i = 0; i < unknown.size(); ++i) {
      if (i) message += ", ";
      message += unknown[i];
    }
    Fail(path, std::move(message));
  }

  void Fields(Input& input, const RecordInfo& info, void* out, const std::string& path) {
    for (const FieldInfo& f : info.Fields) {
      if (opts_.Json ? f.SquashedJson() : f.SquashedKeys()) {
        // The section's keys are the enclosing map's.
        Fields(input, f.Type->Record(), f.Get(out), path);
        continue;
      }
      const std::string& name = opts_.Json ? f.Json : f.Key;
      // A field with this name takes nothing from the input and keeps its value.
      if (name == "-") continue;
      std::optional<size_t> found = input.Find(name);
      if (!found) continue;
      // Marked before decoding, so a key whose value fails is not also reported as unknown.
      input.Used[*found] = true;
      // The path uses the field's name, not the spelling found: a bad value under "PORT" is
      // reported at port.
      Value(*input.Entries[*found].second, *f.Type, f.Get(out), JoinKey(path, name));
    }
  }

  DecodeOptions opts_;
  std::vector<DecodeFailure> failures_;
};

}  // namespace

Status DecodeValue(const ordered_json& input, const TypeInfo& type, void* out,
                   const DecodeOptions& options) {
  // On failure out is not rolled back: it holds whatever was decoded around the bad values.
  Decoder d(options);
  d.Value(input, type, out, "");
  std::vector<DecodeFailure> failures = d.Take();
  if (failures.empty()) return Ok();
  return Error::Make<DecodeError>(std::move(failures));
}

}  // namespace brinmor::platform::record
