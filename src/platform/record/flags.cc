/*
 * Flattens a nested record description into leaves, one for each field that is not itself a
 * record, and reads or writes the field behind a leaf as text. Walk builds the leaves by recursion
 * and gathers their key, flag and member paths. Each leaf keeps the chain of fields leading to it,
 * which LeafPtr follows from the address of a record, so one leaf serves different records of the
 * same type. Leaves point into the description, which must outlive them.
 */
#include "platform/record/flags.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/encode.h"
#include "platform/record/scalar.h"

namespace brinmor::platform::record {

namespace {

using internal::IsScalar;

// What a section hands down to the fields below it. Walk copies it for each field, so siblings do
// not affect each other, and a field can add a restriction but not lift one from above.
struct Inherited {
  bool NoFlag = false;
  bool Hidden = false;
  bool Deprecated = false;
  std::string Notice;
  bool KeyValid = true;
};

// The type below an optional: flags set what it holds.
const TypeInfo& Unwrap(const TypeInfo& t) {
  return t.Kind == Kind::kOptional ? t.Elem() : t;
}

void Walk(const RecordInfo& info, std::vector<const FieldInfo*>& chain, const std::string& key_prefix,
          const std::string& flag_prefix, const std::string& field_prefix, const Inherited& up,
          std::vector<Leaf>& out) {
  for (const FieldInfo& f : info.Fields) {
    // The chain is shared by the whole recursion, so each way out of this loop body has to pop
    // what is pushed here.
    chain.push_back(&f);
    Inherited here = up;
    here.NoFlag = up.NoFlag || f.NoFlag || f.Flag == "-";
    here.Hidden = up.Hidden || f.Hidden;
    if (f.Deprecated) {
      here.Deprecated = true;
      // The nearest notice wins; a deprecated field without one keeps the notice of its section.
      if (!f.DeprecatedNotice.empty()) here.Notice = f.DeprecatedNotice;
    }
    here.KeyValid = up.KeyValid && f.Key != "-";
    std::string flag = f.Flag.empty() || f.Flag == "-" ? FlagName(f.Name) : f.Flag;
    // With key and flag "db" on the section and "host" on the field, the leaf gets the key path
    // "db.host" and the flag "db-host". A section with squashed keys adds nothing to either.
    if (f.Type->Kind == Kind::kRecord) {
      if (f.SquashedKeys())
        // A named section keeps its member name in the member path.
        Walk(f.Type->Record(), chain, key_prefix, flag_prefix,
             f.SquashedJson() ? field_prefix : field_prefix + f.Name + ".", here, out);
      else
        Walk(f.Type->Record(), chain, key_prefix + f.Key + ".", flag_prefix + flag + "-",
             field_prefix + f.Name + ".", here, out);
      chain.pop_back();
      continue;
    }
    Leaf leaf;
    leaf.Chain = chain;
    leaf.Field = &f;
    leaf.Type = f.Type;
    leaf.KeyPath = here.KeyValid ? key_prefix + f.Key : std::string();
    leaf.FlagName = flag_prefix + flag;
    leaf.FieldPath = field_prefix + f.Name;
    leaf.Doc = f.Doc;
    // The shape is judged below the optional, but leaf.Type stays the optional itself, so the
    // functions that read and write text unwrap it again.
    const TypeInfo& t = Unwrap(*f.Type);
    leaf.IsBool = t.Kind == Kind::kBool;
    leaf.IsList = t.Kind == Kind::kList && IsScalar(t.Elem().Kind);
    leaf.IsMap = t.Kind == Kind::kMap && IsScalar(t.Elem().Kind);
    leaf.Flaggable = IsScalar(t.Kind) || leaf.IsList || leaf.IsMap;
    leaf.NoFlag = here.NoFlag;
    leaf.Hidden = here.Hidden;
    leaf.Deprecated = here.Deprecated;
    if (leaf.Deprecated)
      leaf.DeprecatedNotice = !here.Notice.empty() ? here.Notice : !f.Doc.empty() ? f.Doc : "Deprecated";
    leaf.Secret = f.Secret;
    out.push_back(std::move(leaf));
    chain.pop_back();
  }
}

// An empty text has no parts, so it sets a list to empty rather than to one empty element. Inside
// a text, empty parts count: "a,,b" gives three.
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
  std::string* Out;
  const TypeInfo* Elem;
};

}  // namespace

std::vector<Leaf> Leaves(const RecordInfo& record) {
  std::vector<Leaf> out;
  std::vector<const FieldInfo*> chain;
  Walk(record, chain, "", "", "", Inherited{}, out);
  // Secrets get no default text, so their defaults do not reach whoever prints the leaves.
  for (Leaf& leaf : out)
    if (!leaf.Secret && leaf.Flaggable) leaf.DefaultText = LeafText(leaf, record.Defaults.get());
  return out;
}

std::vector<Leaf> FlagLeaves(const RecordInfo& record) {
  std::vector<Leaf> out;
  for (Leaf& leaf : Leaves(record))
    if (leaf.Flaggable && !leaf.NoFlag) out.push_back(std::move(leaf));
  return out;
}

// Walk descends through records alone, so no step here passes an optional, a pointer or a list
// element.
void* LeafPtr(const Leaf& leaf, void* record) {
  void* p = record;
  for (const FieldInfo* f : leaf.Chain) p = f->Get(p);
  return p;
}

const void* LeafPtr(const Leaf& leaf, const void* record) {
  return LeafPtr(leaf, const_cast<void*>(record));
}

Status SetLeafFromText(const Leaf& leaf, void* record, std::string_view text, bool append) {
  if (!leaf.Flaggable) return Errorf("%s cannot be set from text", leaf.FieldPath);
  void* p = LeafPtr(leaf, record);
  const TypeInfo* t = leaf.Type;
  if (t->Kind == Kind::kOptional) {
    void* holder = p;
    // Has to be read before Emplace, which makes the optional present.
    bool had = t->Has(holder);
    p = t->Emplace(holder);
    t = &t->Elem();
    if (IsScalar(t->Kind)) {
      Status s = internal::ParseScalarText(text, *t, p);
      // A bad text leaves an absent optional absent.
      if (!s && !had) leaf.Type->Reset(holder);
      return s;
    }
  }
  if (IsScalar(t->Kind)) return internal::ParseScalarText(text, *t, p);
  std::vector<std::string_view> parts = SplitComma(text);
  const TypeInfo& elem = t->Elem();
  if (t->Kind == Kind::kList) {
    // Appending "x,y" to a list of two resizes it to four and fills positions 2 and 3. If a part
    // is bad, the list shrinks back to base: the old elements when appending, otherwise none, as
    // they were cleared first.
    size_t base = append ? t->Count(p) : 0;
    if (!append) t->Clear(p);
    t->Resize(p, base + parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (Status s = internal::ParseScalarText(parts[i], elem, t->At(p, base + i)); !s) {
        t->Resize(p, base);
        return s;
      }
    }
    return Ok();
  }
  // A map: key=value pairs.
  if (!append) t->Clear(p);
  for (std::string_view part : parts) {
    // The first equals sign splits the pair, so "a=b=c" sets the key "a" from the text "b=c".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Errorf("%q must be formatted as key=value", part);
    BRINMOR_TRY(internal::ParseScalarText(part.substr(eq + 1), elem, t->Insert(p, std::string(part.substr(0, eq)))));
  }
  return Ok();
}

std::string LeafText(const Leaf& leaf, const void* record) {
  const void* p = LeafPtr(leaf, record);
  const TypeInfo* t = leaf.Type;
  if (t->Kind == Kind::kOptional) {
    if (!t->Has(p)) return {};
    p = t->At(const_cast<void*>(p), 0);
    t = &t->Elem();
  }
  if (IsScalar(t->Kind)) return internal::ScalarText(*t, p, false);
  std::string out;
  if (t->Kind == Kind::kList) {
    const TypeInfo& elem = t->Elem();
    for (size_t i = 0; i < t->Count(p); ++i) {
      if (i) out += ',';
      if (IsScalar(elem.Kind)) out += internal::ScalarText(elem, t->At(const_cast<void*>(p), i), false);
    }
    return out;
  }
  if (t->Kind == Kind::kMap && IsScalar(t->Elem().Kind)) {
    JoinCtx ctx{&out, &t->Elem()};
    t->Each(p, &ctx, [](void* c, const std::string& key, const void* entry) {
      auto* j = static_cast<JoinCtx*>(c);
      // An entry adds at least its equals sign, so a non-empty output means that another entry
      // came before, even one with an empty key.
      if (!j->Out->empty()) *j->Out += ',';
      *j->Out += key + "=" + internal::ScalarText(*j->Elem, entry, false);
    });
  }
  return out;
}

// Secrets come out in the clear here, so the result is not fit for display. The rules that leave
// out fields belong to records and do not apply to the leaf itself: an absent optional gives null.
nlohmann::ordered_json LeafValue(const Leaf& leaf, const void* record) {
  return internal::Encode(*leaf.Type, LeafPtr(leaf, record),
                          internal::EncodeMode{.Names = internal::Names::kSettings, .RevealSecrets = true},
                          leaf.Secret);
}

}  // namespace brinmor::platform::record
