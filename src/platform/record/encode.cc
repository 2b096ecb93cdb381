#include "platform/record/encode.h"

#include <nlohmann/json.hpp>

#include "platform/record/scalar.h"
#include "platform/record/zero.h"

namespace brinmor::platform::record::internal {

namespace {

using nlohmann::ordered_json;

// Empty in the sense of JSON's omit-empty: a record is never empty.
bool IsEmpty(const TypeInfo& type, const void* value) {
  switch (type.kind) {
    case Kind::kText:
      return type.text(value).empty();
    case Kind::kRecord:
      return false;
    default:
      return IsZeroValue(type, value);
  }
}

void EncodeFields(ordered_json& out, const RecordInfo& info, const void* value, const EncodeMode& mode) {
  for (const FieldInfo& f : info.fields) {
    const void* v = f.Get(value);
    if (mode.names == Names::kSettings ? f.SquashedKeys() : f.SquashedJson()) {
      EncodeFields(out, f.type->record(), v, mode);
      continue;
    }
    const std::string* name = &f.name;
    switch (mode.names) {
      case Names::kJson:
        name = &f.json;
        if (f.omit_empty && IsEmpty(*f.type, v)) continue;
        if (f.omit_zero && IsZeroValue(*f.type, v)) continue;
        break;
      case Names::kSettings:
        name = &f.key;
        if ((f.type->kind == Kind::kOptional || f.type->kind == Kind::kPointer) && !f.type->has(v))
          continue;
        if (mode.omit_zero && IsZeroValue(*f.type, v)) continue;
        // An unset text value (an address, a secret) has no text that reads back.
        if (f.type->kind == Kind::kText && f.type->is_zero(v)) continue;
        break;
      case Names::kTemplate:
        break;
    }
    if (*name == "-") continue;
    out[*name] = Encode(*f.type, v, mode, f.secret);
  }
}

struct MapCtx {
  ordered_json* out;
  const TypeInfo* elem;
  const EncodeMode* mode;
  bool secret;
};

}  // namespace

ordered_json Encode(const TypeInfo& type, const void* value, const EncodeMode& mode, bool secret) {
  switch (type.kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(value);
    case Kind::kInt:
      return LoadSigned(value, type.size);
    case Kind::kUint:
      return LoadUnsigned(value, type.size);
    case Kind::kFloat:
      return LoadFloat(value, type.size);
    case Kind::kString: {
      const std::string& s = *static_cast<const std::string*>(value);
      if (secret && !mode.reveal_secrets && !s.empty()) return std::string(kSecretMask);
      return s;
    }
    case Kind::kDuration: {
      const Duration& d = *static_cast<const Duration*>(value);
      if (mode.names == Names::kJson) return d.Nanoseconds();
      return d.String();
    }
    case Kind::kText:
      return mode.reveal_secrets ? type.clear_text(value) : type.text(value);
    case Kind::kEnum: {
      int64_t v = type.enum_get(value);
      if (auto n = EnumNameOf(type, v)) return std::string(*n);
      return v;
    }
    case Kind::kOptional:
    case Kind::kPointer: {
      if (!type.has(value)) return nullptr;
      return Encode(type.elem(), type.at(const_cast<void*>(value), 0), mode, secret);
    }
    case Kind::kList: {
      ordered_json out = ordered_json::array();
      size_t n = type.count(value);
      for (size_t i = 0; i < n; ++i)
        out.push_back(Encode(type.elem(), type.at(const_cast<void*>(value), i), mode, secret));
      return out;
    }
    case Kind::kMap: {
      ordered_json out = ordered_json::object();
      MapCtx ctx{&out, &type.elem(), &mode, secret};
      type.each(value, &ctx, [](void* c, const std::string& key, const void* entry) {
        auto* m = static_cast<MapCtx*>(c);
        (*m->out)[key] = Encode(*m->elem, entry, *m->mode, m->secret);
      });
      return out;
    }
    case Kind::kRecord: {
      ordered_json out = ordered_json::object();
      EncodeFields(out, type.record(), value, mode);
      return out;
    }
    case Kind::kAny:
      return *static_cast<const ordered_json*>(value);
  }
  return nullptr;
}

}  // namespace brinmor::platform::record::internal
