/*
 * Turns a value in memory into an ordered JSON value by following its type description. Encode
 * chooses by the kind of the value and calls itself for what optionals, pointers, lists and maps
 * hold; a record goes to EncodeFields, which names each field, decides what is left out and calls
 * Encode again. The mode passes unchanged through the whole walk. The secret flag is handed down
 * to elements too, but stops at a record, whose fields bring their own.
 */
#include "platform/record/encode.h"

#include <nlohmann/json.hpp>

#include "platform/record/scalar.h"
#include "platform/record/zero.h"

namespace brinmor::platform::record::internal {

namespace {

using nlohmann::ordered_json;

// Empty in the sense of JSON's omit-empty: a record is never empty.
bool IsEmpty(const TypeInfo& type, const void* value) {
  // A text value counts as empty when its written form is empty, whether or not it is at its zero
  // value.
  switch (type.Kind) {
    case Kind::kText:
      return type.Text(value).empty();
    case Kind::kRecord:
      return false;
    default:
      return IsZeroValue(type, value);
  }
}

void EncodeFields(ordered_json& out, const RecordInfo& info, const void* value, const EncodeMode& mode) {
  for (const FieldInfo& f : info.Fields) {
    const void* v = f.Get(value);
    // A squashed record writes its fields straight into out, before the rules for names and
    // omission below are looked at. A continue inside the switch moves on to the next field.
    if (mode.Names == Names::kSettings ? f.SquashedKeys() : f.SquashedJson()) {
      EncodeFields(out, f.Type->Record(), v, mode);
      continue;
    }
    const std::string* name = &f.Name;
    switch (mode.Names) {
      case Names::kJson:
        name = &f.Json;
        if (f.OmitEmpty && IsEmpty(*f.Type, v)) continue;
        if (f.OmitZero && IsZeroValue(*f.Type, v)) continue;
        break;
      case Names::kSettings:
        name = &f.Key;
        // Settings get no entry for an absent value, while JSON writes null for it unless an omit
        // rule applies.
        if ((f.Type->Kind == Kind::kOptional || f.Type->Kind == Kind::kPointer) && !f.Type->Has(v))
          continue;
        if (mode.OmitZero && IsZeroValue(*f.Type, v)) continue;
        // An unset text value (an address, a secret) has no text that reads back.
        if (f.Type->Kind == Kind::kText && f.Type->IsZero(v)) continue;
        break;
      case Names::kTemplate:
        break;
    }
    if (*name == "-") continue;
    out[*name] = Encode(*f.Type, v, mode, f.Secret);
  }
}

// The callback given to Each captures nothing, so this carries Encode's arguments to it through
// the void pointer.
struct MapCtx {
  ordered_json* Out;
  const TypeInfo* Elem;
  const EncodeMode* Mode;
  bool Secret;
};

}  // namespace

ordered_json Encode(const TypeInfo& type, const void* value, const EncodeMode& mode, bool secret) {
  switch (type.Kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(value);
    case Kind::kInt:
      return LoadSigned(value, type.Size);
    case Kind::kUint:
      return LoadUnsigned(value, type.Size);
    case Kind::kFloat:
      return LoadFloat(value, type.Size);
    case Kind::kString: {
      const std::string& s = *static_cast<const std::string*>(value);
      // An empty secret stays empty instead of being masked, so the output still shows that it is
      // not set.
      if (secret && !mode.RevealSecrets && !s.empty()) return std::string(kSecretMask);
      return s;
    }
    case Kind::kDuration: {
      const Duration& d = *static_cast<const Duration*>(value);
      // A second and a half is the number 1500000000 in JSON and a text in the other two modes.
      if (mode.Names == Names::kJson) return d.Nanoseconds();
      return d.String();
    }
    case Kind::kText:
      return mode.RevealSecrets ? type.ClearText(value) : type.Text(value);
    case Kind::kEnum: {
      int64_t v = type.EnumGet(value);
      if (auto n = EnumNameOf(type, v)) return std::string(*n);
      return v;
    }
    case Kind::kOptional:
    case Kind::kPointer: {
      if (!type.Has(value)) return nullptr;
      return Encode(type.Elem(), type.At(const_cast<void*>(value), 0), mode, secret);
    }
    case Kind::kList: {
      ordered_json out = ordered_json::array();
      size_t n = type.Count(value);
      for (size_t i = 0; i < n; ++i)
        out.push_back(Encode(type.Elem(), type.At(const_cast<void*>(value), i), mode, secret));
      return out;
    }
    case Kind::kMap: {
      ordered_json out = ordered_json::object();
      out.get_ref<ordered_json::object_t&>().reserve(type.Count(value));
      MapCtx ctx{&out, &type.Elem(), &mode, secret};
      type.Each(value, &ctx, [](void* c, const std::string& key, const void* entry) {
        auto* m = static_cast<MapCtx*>(c);
        (*m->Out)[key] = Encode(*m->Elem, entry, *m->Mode, m->Secret);
      });
      return out;
    }
    case Kind::kRecord: {
      ordered_json out = ordered_json::object();
      // Room for a member per field (squashed records may add more): growing the members'
      // vector copies every member built so far, as a pair with a const key cannot be moved.
      out.get_ref<ordered_json::object_t&>().reserve(type.Record().Fields.size());
      EncodeFields(out, type.Record(), value, mode);
      return out;
    }
    case Kind::kAny:
      return *static_cast<const ordered_json*>(value);
  }
  return nullptr;
}

}  // namespace brinmor::platform::record::internal
