#pragma once

// The JSON Schema (draft 2020-12) of a configuration file, made from the field tables of its
// records: each record is one entry of $defs named after its type, each setting's form follows
// from its type, and each setting's description is its documentation.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/record/record.h"

namespace brinmor::platform::record {

// One per-type configuration block of an entry record: when the entry's type key holds Name, its
// config key is a record of Config's type.
struct SchemaBranch {
  std::string Name = {};             // the type name
  const TypeInfo* Config = nullptr;  // a record type, or null to leave the block open
};

struct SchemaOptions {
  std::string Id = {};           // $id: where the schema is published
  std::string Title = {};        // title
  std::string Description = {};  // description of the file's role
  // Per-type branches, keyed by the C++ type name of the entry record (RecordInfo::TypeName).
  std::map<std::string, std::vector<SchemaBranch>> Branches = {};
  std::string TypeKey = "type";      // the entry's key that names its type
  std::string ConfigKey = "config";  // the entry's key that holds the type's block
};

// The schema text of a file whose root is the record `root` (a $ref to its definition), JSON with
// two-space indentation ending in a line feed.
std::string JsonSchema(const TypeInfo& root, const SchemaOptions& options);
// The same, the root an object whose only properties are the given fields of `fields_of` (by
// settings key), and no other keys.
std::string JsonSchemaOfKeys(const TypeInfo& fields_of, const std::vector<std::string>& keys,
                             const SchemaOptions& options);

// The definition name of a record: its schema name when given, else its C++ type name with "."
// for "::".
std::string SchemaDefinitionName(const RecordInfo& info);

}  // namespace brinmor::platform::record
