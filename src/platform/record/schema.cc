/*
 * Turns the field tables of records into JSON Schema text. Both public entry points build a
 * SchemaWriter, ask it for forms, and only then copy out its definitions, because $defs is filled
 * as a side effect of asking. Form maps a type to its schema and, on meeting a record, calls
 * Define, which walks the fields through AddProperties and Property and so comes back to Form. The
 * writer's maps are shared by that whole recursion, so a record used in several places is defined
 * once and referred to by $ref.
 */
#include "platform/record/schema.h"

#include <set>

#include <nlohmann/json.hpp>

namespace brinmor::platform::record {

namespace {

using Json = nlohmann::ordered_json;

// Matches "1h30m", "-1.5s" and ".5ms"; a bare "0" needs no unit, but "15" does not match.
// Microseconds are accepted with either Unicode letter, the micro sign (U+00B5) or the Greek mu
// (U+03BC).
constexpr const char* kDurationPattern =
    "^[-+]?(0|(([0-9]+(\\.[0-9]*)?|\\.[0-9]+)(ns|us|\u00b5s|\u03bcs|ms|s|m|h))+)$";

Json TypeOnly(const char* type) { return Json{{"type", type}}; }

Json TextForm() { return Json{{"anyOf", Json::array({TypeOnly("string"), TypeOnly("number"), TypeOnly("boolean")})}}; }

Json BoolForm() {
  Json words = Json::array({"", "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"});
  return Json{{"anyOf", Json::array({TypeOnly("boolean"), TypeOnly("number"), Json{{"enum", words}}})}};
}

Json WholeForm(const char* pattern) {
  return Json{{"anyOf", Json::array({TypeOnly("integer"), Json{{"type", "string"}, {"pattern", pattern}},
                                     TypeOnly("boolean")})}};
}

Json FreeForm() {
  return Json{{"anyOf", Json::array({TypeOnly("object"), Json{{"type", "array"}, {"items", TypeOnly("object")}}})}};
}

// Definitions made so far, and those being made (a record that refers to itself).
class SchemaWriter {
 public:
  // The options are held by reference and must outlive the writer.
  explicit SchemaWriter(const SchemaOptions& options) : options_(options) {}

  Json Form(const TypeInfo& type) {
    switch (type.Kind) {
      case Kind::kBool: return BoolForm();
      case Kind::kInt: return WholeForm("^([-+]?[0-9]+)?$");
      case Kind::kUint: return WholeForm("^(\\+?[0-9]+)?$");
      case Kind::kFloat:
        return Json{{"anyOf", Json::array({TypeOnly("number"),
                                           Json{{"type", "string"},
                                                {"pattern", "^([-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?)?$"}},
                                           TypeOnly("boolean")})}};
      case Kind::kString: return TextForm();
      case Kind::kDuration:
        return Json{{"title", "duration"},
                    {"anyOf", Json::array({Json{{"type", "string"}, {"pattern", kDurationPattern}}, TypeOnly("integer")})}};
      case Kind::kText:
        // A secret's text is kept as written; other text types convert from any scalar.
        if (IsMasked(type)) return TypeOnly("string");
        return TextForm();
      case Kind::kEnum: {
        Json names = Json::array();
        for (const EnumName& n : type.EnumNames()) names.push_back(std::string(n.Name));
        return Json{{"enum", names}};
      }
      case Kind::kOptional:
      // The wrapper leaves no trace: an optional int32_t has the same form as an int32_t, and null
      // is not offered.
      case Kind::kPointer: return Form(type.Elem());
      case Kind::kList: return Json{{"type", "array"}, {"items", Form(type.Elem())}};
      case Kind::kMap: {
        const TypeInfo& elem = type.Elem();
        Json object{{"type", "object"}};
        // The empty schema lets a value be anything. Form of a kAny element would be narrower,
        // admitting only an object or a list of objects.
        object["additionalProperties"] = elem.Kind == Kind::kAny ? Json::object() : Form(elem);
        Json list{{"type", "array"}, {"items", object}};
        return Json{{"anyOf", Json::array({object, list})}};
      }
      case Kind::kRecord: return Json{{"$ref", "#/$defs/" + Define(type.Record())}};
      case Kind::kAny: return FreeForm();
    }
    return Json::object();
  }

  // Adds the record's definition unless it is there, and returns its name.
  std::string Define(const RecordInfo& info) {
    std::string name = SchemaDefinitionName(info);
    if (defs_.contains(name) || started_.contains(name)) return name;
    // The name is marked before the fields are walked. A node whose children are nodes gets back
    // here through Form, finds its name and returns it for a $ref; without the mark the recursion
    // would not end.
    started_.insert(name);
    Json def{{"type", "object"}};
    if (!info.Doc.empty()) def["description"] = info.Doc;
    Json properties = Json::object();
    std::vector<std::string> required;
    AddProperties(info, properties, required);
    def["properties"] = std::move(properties);
    def["additionalProperties"] = false;
    if (!required.empty()) def["required"] = required;
    // Branches are looked up by the C++ type name, not by the definition name, which may come from
    // SchemaName.
    if (auto it = options_.Branches.find(info.TypeName); it != options_.Branches.end() && !it->second.empty()) {
      Json all = Json::array();
      for (const SchemaBranch& b : it->second) {
        Json config = b.Config != nullptr ? Form(*b.Config) : FreeForm();
        // The "required" inside "if" matters: "properties" alone also holds for an entry without
        // the type key, so every branch's "then" would apply to it. A branch only narrows the
        // config key, which must itself be a field of the record, since additionalProperties does
        // not look inside allOf.
        all.push_back(Json{{"if", Json{{"properties", Json{{options_.TypeKey, Json{{"const", b.Name}}}}},
                                      {"required", Json::array({options_.TypeKey})}}},
                           {"then", Json{{"properties", Json{{options_.ConfigKey, config}}}}}});
      }
      def["allOf"] = std::move(all);
    }
    defs_[name] = std::move(def);
    return name;
  }

  // A squashed record writes into the caller's properties and required list, so its keys, and
  // their being required, belong to the enclosing record and it gets no definition here.
  void AddProperties(const RecordInfo& info, Json& properties, std::vector<std::string>& required) {
    for (const FieldInfo& f : info.Fields) {
      if (f.Key == "-") continue;
      if (f.SquashedKeys()) {
        AddProperties(f.Type->Record(), properties, required);
        continue;
      }
      properties[f.Key] = Property(f);
      if (f.Required) required.push_back(f.Key);
    }
  }

  Json Property(const FieldInfo& f) {
    Json form;
    // Secret wins over a list of allowed values, and that list wins over the form of the field's
    // type.
    if (f.Secret) {
      form = TypeOnly("string");
    } else if (!f.EnumValues.empty()) {
      form = Json{{"enum", f.EnumValues}};
    } else {
      form = Form(*f.Type);
    }
    std::string doc = "`" + f.Key + "`";
    if (!f.Doc.empty()) doc += " " + f.Doc;
    Json out{{"description", doc}};
    // For a record field this puts $ref next to description, which draft 2020-12 allows.
    for (auto& [k, v] : form.items()) out[k] = v;
    return out;
  }

  // Call this after the last Form, Define or Property, or definitions they add will be missing.
  Json Defs() {
    Json out = Json::object();
    for (auto& [name, def] : defs_) out[name] = def;
    return out;
  }

 private:
  static bool IsMasked(const TypeInfo& type) { return type.Name.find("MaskedString") != std::string_view::npos; }

  const SchemaOptions& options_;
  std::map<std::string, Json> defs_;  // sorted by name, as they are written
  std::set<std::string> started_;
};

Json Head(const SchemaOptions& options) {
  Json out{{"$schema", "https://json-schema.org/draft/2020-12/schema"}};
  if (!options.Id.empty()) out["$id"] = options.Id;
  if (!options.Title.empty()) out["title"] = options.Title;
  if (!options.Description.empty()) out["description"] = options.Description;
  return out;
}

std::string Text(const Json& schema) { return schema.dump(2, ' ', false) + "\n"; }

}  // namespace

std::string SchemaDefinitionName(const RecordInfo& info) {
  if (!info.SchemaName.empty()) return info.SchemaName;
  // The namespaces and the type, joined by "."; an anonymous namespace is no part of the path.
  std::string out;
  std::string_view name = info.TypeName;
  while (!name.empty()) {
    size_t end = name.find("::");
    std::string_view part = name.substr(0, end);
    if (part != "{anonymous}" && part != "(anonymous namespace)") {
      if (!out.empty()) out += '.';
      out += part;
    }
    // The last part has to leave the loop here, because npos + 2 would wrap round to 1.
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 2);
  }
  return out;
}

std::string JsonSchema(const TypeInfo& root, const SchemaOptions& options) {
  BRINMOR_CHECK(root.Kind == Kind::kRecord, "a schema's root is a record");
  SchemaWriter writer(options);
  Json out = Head(options);
  out["$ref"] = "#/$defs/" + writer.Define(root.Record());
  out["$defs"] = writer.Defs();
  return Text(out);
}

std::string JsonSchemaOfKeys(const TypeInfo& fields_of, const std::vector<std::string>& keys,
                             const SchemaOptions& options) {
  BRINMOR_CHECK(fields_of.Kind == Kind::kRecord, "a schema's root is a record");
  SchemaWriter writer(options);
  Json out = Head(options);
  out["type"] = "object";
  Json properties = Json::object();
  // Properties come in the order of keys, not of the fields. Only the record's own fields are
  // compared, so a key inside a squashed record is not found, and a key without a match adds
  // nothing.
  for (const std::string& key : keys)
    for (const FieldInfo& f : fields_of.Record().Fields)
      if (f.Key == key) properties[key] = writer.Property(f);
  out["properties"] = std::move(properties);
  out["additionalProperties"] = false;
  out["$defs"] = writer.Defs();
  return Text(out);
}

}  // namespace brinmor::platform::record
