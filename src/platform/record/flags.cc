#include "platform/record/flags.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/encode.h"
#include "platform/record/scalar.h"

namespace brinmor::platform::record {

namespace {

using internal::IsScalar;

struct Inherited {
  bool no_flag = false;
  bool hidden = false;
  bool deprecated = false;
  std::string notice;
  bool key_valid = true;
};

// The type below an optional: flags set what it holds.
const TypeInfo& Unwrap(const TypeInfo& t) {
  return t.kind == Kind::kOptional ? t.elem() : t;
}

void Walk(const RecordInfo& info, std::vector<const FieldInfo*>& chain, const std::string& key_prefix,
          const std::string& flag_prefix, const std::string& field_prefix, const Inherited& up,
          std::vector<Leaf>& out) {
  for (const FieldInfo& f : info.fields) {
    chain.push_back(&f);
    Inherited here = up;
    here.no_flag = up.no_flag || f.no_flag || f.flag == "-";
    here.hidden = up.hidden || f.hidden;
    if (f.deprecated) {
      here.deprecated = true;
      if (!f.deprecated_notice.empty()) here.notice = f.deprecated_notice;
    }
    here.key_valid = up.key_valid && f.key != "-";
    std::string flag = f.flag.empty() || f.flag == "-" ? FlagName(f.name) : f.flag;
    if (f.type->kind == Kind::kRecord) {
      if (f.SquashedKeys())
        // A named section keeps its member name in the member path.
        Walk(f.type->record(), chain, key_prefix, flag_prefix,
             f.SquashedJson() ? field_prefix : field_prefix + f.name + ".", here, out);
      else
        Walk(f.type->record(), chain, key_prefix + f.key + ".", flag_prefix + flag + "-",
             field_prefix + f.name + ".", here, out);
      chain.pop_back();
      continue;
    }
    Leaf leaf;
    leaf.chain = chain;
    leaf.field = &f;
    leaf.type = f.type;
    leaf.key_path = here.key_valid ? key_prefix + f.key : std::string();
    leaf.flag_name = flag_prefix + flag;
    leaf.field_path = field_prefix + f.name;
    leaf.doc = f.doc;
    const TypeInfo& t = Unwrap(*f.type);
    leaf.is_bool = t.kind == Kind::kBool;
    leaf.is_list = t.kind == Kind::kList && IsScalar(t.elem().kind);
    leaf.is_map = t.kind == Kind::kMap && IsScalar(t.elem().kind);
    leaf.flaggable = IsScalar(t.kind) || leaf.is_list || leaf.is_map;
    leaf.no_flag = here.no_flag;
    leaf.hidden = here.hidden;
    leaf.deprecated = here.deprecated;
    if (leaf.deprecated)
      leaf.deprecated_notice = !here.notice.empty() ? here.notice : !f.doc.empty() ? f.doc : "Deprecated";
    leaf.secret = f.secret;
    out.push_back(std::move(leaf));
    chain.pop_back();
  }
}

std::vector<std::string_view> SplitComma(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

struct JoinCtx {
  std::string* out;
  const TypeInfo* elem;
};

}  // namespace

std::vector<Leaf> Leaves(const RecordInfo& record) {
  std::vector<Leaf> out;
  std::vector<const FieldInfo*> chain;
  Walk(record, chain, "", "", "", Inherited{}, out);
  for (Leaf& leaf : out)
    if (!leaf.secret && leaf.flaggable) leaf.default_text = LeafText(leaf, record.defaults.get());
  return out;
}

std::vector<Leaf> FlagLeaves(const RecordInfo& record) {
  std::vector<Leaf> out;
  for (Leaf& leaf : Leaves(record))
    if (leaf.flaggable && !leaf.no_flag) out.push_back(std::move(leaf));
  return out;
}

void* LeafPtr(const Leaf& leaf, void* record) {
  void* p = record;
  for (const FieldInfo* f : leaf.chain) p = f->Get(p);
  return p;
}

const void* LeafPtr(const Leaf& leaf, const void* record) {
  return LeafPtr(leaf, const_cast<void*>(record));
}

Status SetLeafFromText(const Leaf& leaf, void* record, std::string_view text, bool append) {
  if (!leaf.flaggable) return Errorf("%s cannot be set from text", leaf.field_path);
  void* p = LeafPtr(leaf, record);
  const TypeInfo* t = leaf.type;
  if (t->kind == Kind::kOptional) {
    void* holder = p;
    bool had = t->has(holder);
    p = t->emplace(holder);
    t = &t->elem();
    if (IsScalar(t->kind)) {
      Status s = internal::ParseScalarText(text, *t, p);
      // A bad text leaves an absent optional absent.
      if (!s && !had) leaf.type->reset(holder);
      return s;
    }
  }
  if (IsScalar(t->kind)) return internal::ParseScalarText(text, *t, p);
  std::vector<std::string_view> parts = SplitComma(text);
  const TypeInfo& elem = t->elem();
  if (t->kind == Kind::kList) {
    size_t base = append ? t->count(p) : 0;
    if (!append) t->clear(p);
    t->resize(p, base + parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (Status s = internal::ParseScalarText(parts[i], elem, t->at(p, base + i)); !s) {
        t->resize(p, base);
        return s;
      }
    }
    return Ok();
  }
  // A map: key=value pairs.
  if (!append) t->clear(p);
  for (std::string_view part : parts) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Errorf("%q must be formatted as key=value", part);
    BRINMOR_TRY(internal::ParseScalarText(part.substr(eq + 1), elem, t->insert(p, std::string(part.substr(0, eq)))));
  }
  return Ok();
}

std::string LeafText(const Leaf& leaf, const void* record) {
  const void* p = LeafPtr(leaf, record);
  const TypeInfo* t = leaf.type;
  if (t->kind == Kind::kOptional) {
    if (!t->has(p)) return {};
    p = t->at(const_cast<void*>(p), 0);
    t = &t->elem();
  }
  if (IsScalar(t->kind)) return internal::ScalarText(*t, p, false);
  std::string out;
  if (t->kind == Kind::kList) {
    const TypeInfo& elem = t->elem();
    for (size_t i = 0; i < t->count(p); ++i) {
      if (i) out += ',';
      if (IsScalar(elem.kind)) out += internal::ScalarText(elem, t->at(const_cast<void*>(p), i), false);
    }
    return out;
  }
  if (t->kind == Kind::kMap && IsScalar(t->elem().kind)) {
    JoinCtx ctx{&out, &t->elem()};
    t->each(p, &ctx, [](void* c, const std::string& key, const void* entry) {
      auto* j = static_cast<JoinCtx*>(c);
      if (!j->out->empty()) *j->out += ',';
      *j->out += key + "=" + internal::ScalarText(*j->elem, entry, false);
    });
  }
  return out;
}

nlohmann::ordered_json LeafValue(const Leaf& leaf, const void* record) {
  return internal::Encode(*leaf.type, LeafPtr(leaf, record),
                          internal::EncodeMode{.names = internal::Names::kSettings, .reveal_secrets = true},
                          leaf.secret);
}

}  // namespace brinmor::platform::record
