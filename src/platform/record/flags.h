#pragma once

// What the command kit needs to turn a record into flags and environment variables: every leaf
// field (a field that is not a nested record) with its key path, flag name, documentation,
// default text and shape, and a way to set it from text.
//
// Flag names: a field's .Flag() name, else FlagName() of its member name; the leaves of a nested
// record are prefixed by the record field's flag name and "-"; a squashed record adds no prefix.
// .Hidden(), .Deprecated() and .NoFlag() on a record field hold for every leaf below it.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::platform::record {

struct Leaf {
  // The fields from the record down to this leaf (squashed records included).
  std::vector<const FieldInfo*> Chain;
  const FieldInfo* Field = nullptr;  // chain.back()
  const TypeInfo* Type = nullptr;    // the field's type
  std::string KeyPath;    // settings keys joined by "." ("log.level"); empty when a field on the
                           // way has the key "-" (the decoder never sets it)
  std::string FlagName;   // "logging-level"
  std::string FieldPath;  // member names joined by "." ("Logging.Level"); a .Squash() record
                           // adds no name, a .SquashKeys() one does
  std::string Doc;         // the leaf's documentation
  std::string DefaultText;  // LeafText of the record's defaults ("" for a secret)
  bool IsBool = false;      // a bool, or an optional bool: a flag without a value means true
  bool IsList = false;      // a list of scalars: comma-separated values
  bool IsMap = false;       // a map of scalars: comma-separated key=value pairs
  bool Flaggable = false;    // the type can be a flag: a scalar, or a list or map of scalars
  bool NoFlag = false;      // .NoFlag() here or on a record above
  bool Hidden = false;  // left out of help: .Hidden() here or on a record above
  bool Deprecated = false;  // .Deprecated() here or on a record above
  std::string DeprecatedNotice;  // the notice, or the doc, or "Deprecated"
  bool Secret = false;  // .Secret() on this field: its default is never shown
};

// Every leaf of a record, in field order (nested records expanded where they stand). Optional
// and pointer records are leaves that cannot be flags.
std::vector<Leaf> Leaves(const RecordInfo& record);
// The leaves that get a flag: flaggable and not no_flag.
std::vector<Leaf> FlagLeaves(const RecordInfo& record);

// The leaf's value inside `record` (a record of the type Leaves() was given).
void* LeafPtr(const Leaf& leaf, void* record);
const void* LeafPtr(const Leaf& leaf, const void* record);

// Sets the leaf from flag or variable text: a scalar parsed as its type (a bool as 1 t T TRUE true
// True 0 f F FALSE false False, a duration as duration text, a text type through Parse); a list
// takes comma-separated values and replaces the list, or appends to it when `append`; a map takes
// comma-separated key=value pairs, likewise. An optional leaf is made present.
Status SetLeafFromText(const Leaf& leaf, void* record, std::string_view text, bool append = false);

// The leaf's value as text: a scalar in the form SetLeafFromText reads; a list's elements and a
// map's key=value pairs joined by ","; an absent optional gives "". Secrets give their String().
std::string LeafText(const Leaf& leaf, const void* record);

// The leaf's value as a settings value (as ToSettings writes it), for laying over a settings map;
// null for an absent optional.
nlohmann::ordered_json LeafValue(const Leaf& leaf, const void* record);

template <HasFields T>
std::vector<Leaf> Leaves() {
  return Leaves(InfoOf<T>());
}
template <HasFields T>
std::vector<Leaf> FlagLeaves() {
  return FlagLeaves(InfoOf<T>());
}

}  // namespace brinmor::platform::record
