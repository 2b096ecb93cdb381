/*
 * Checks the generated schemas against small records declared here, and checks that example files
 * can be made from them. Each record lists its settings in a static Fields table, which TypeOf
 * gives the schema writer access to. The tests parse the schema text back into JSON and compare
 * parts of it, and two of them also pass the text to Example and compare the YAML it returns. The
 * records cover the forms of single settings, a record that holds itself, and entries whose config
 * block depends on their type.
 */
#include "platform/record/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/record/example.h"
#include "platform/record/test_records.h"
#include "platform/record/yaml.h"

namespace brinmor::platform::record {
namespace {

using Json = nlohmann::ordered_json;

struct SchemaTestInner {
  std::string Level;
  static const Record<SchemaTestInner>& Fields() {
    static const auto fields = Record<SchemaTestInner>().Describe("an inner section").Field(BRINMOR_FIELD(Level), "level").Doc("how much");
    return fields;
  }
};

// Has one field for each kind of setting under test, plus the same inner record both nested and
// squashed. The order of the fields in the table matters, because the test compares the order of
// the resulting keys.
struct SchemaTestKinds {
  std::string Text;
  bool Flag = false;
  int32_t Count = 0;
  uint16_t Port = 0;
  double Rate = 0;
  Duration Wait;
  testing::Color Shade = testing::Color::kRed;
  std::string Mode;
  std::string Password;
  std::vector<std::string> Names;
  std::map<std::string, std::string> Labels;
  std::optional<std::map<std::string, nlohmann::ordered_json>> Block;
  std::optional<int32_t> Maybe;
  SchemaTestInner Inner;
  // Squashed below, so it adds the key "level" to this record rather than a key of its own.
  SchemaTestInner Flat;
  // The key "-" keeps this field out of the schema.
  std::string Internal;
  static const Record<SchemaTestKinds>& Fields() {
    static const auto fields = Record<SchemaTestKinds>()
                                   .Field(BRINMOR_FIELD(Text), "text").Doc("a text").Required()
                                   .Field(BRINMOR_FIELD(Flag), "flag")
                                   .Field(BRINMOR_FIELD(Count), "count")
                                   .Field(BRINMOR_FIELD(Port), "port")
                                   .Field(BRINMOR_FIELD(Rate), "rate")
                                   .Field(BRINMOR_FIELD(Wait), "wait")
                                   .Field(BRINMOR_FIELD(Shade), "shade")
                                   .Field(BRINMOR_FIELD(Mode), "mode").Enum({"fast", "slow"})
                                   .Field(BRINMOR_FIELD(Password), "password").Secret()
                                   .Field(BRINMOR_FIELD(Names), "names")
                                   .Field(BRINMOR_FIELD(Labels), "labels")
                                   .Field(BRINMOR_FIELD(Block), "block")
                                   .Field(BRINMOR_FIELD(Maybe), "maybe")
                                   .Field(BRINMOR_FIELD(Inner), "inner")
                                   .Field(BRINMOR_FIELD(Flat)).Squash()
                                   .Field(BRINMOR_FIELD(Internal), "-");
    return fields;
  }
};

// An ordered_json keeps keys in the order of the text and compares objects in that order, so the
// equality checks below also fix the order of keys, such as "title" before "anyOf" in a duration.
Json Parsed(const std::string& text) { return Json::parse(text); }

// Takes a copy, so the description can be erased while the schema stays whole for the later
// checks.
Json WithoutDescription(Json form) {
  form.erase("description");
  return form;
}

TEST(SchemaTest, EachSettingsFormFollowsItsType) {
  Json schema = Parsed(JsonSchema(TypeOf<SchemaTestKinds>(), {}));
  // This is a reference into schema. The non-const operator[] would insert null for a missing key,
  // which the next assertion catches, as null is not an object.
  const Json& def = schema["$defs"]["brinmor.platform.record.SchemaTestKinds"];
  ASSERT_TRUE(def.is_object()) << schema.dump(2);
  const Json text_form = Json::parse(R"({"anyOf":[{"type":"string"},{"type":"number"},{"type":"boolean"}]})");
  struct Case {
    const char* key;
    Json want;
  };
  // In the raw strings a backslash of a pattern is doubled once, for JSON. The "wait" case is an
  // ordinary literal, so it is doubled again for C++ and four backslashes stand for one.
  const Case cases[] = {
      {"text", text_form},
      {"flag", Json::parse(R"({"anyOf":[{"type":"boolean"},{"type":"number"},{"enum":["","1","t","T","TRUE","true","True","0","f","F","FALSE","false","False"]}]})")},
      {"count", Json::parse(R"({"anyOf":[{"type":"integer"},{"type":"string","pattern":"^([-+]?[0-9]+)?$"},{"type":"boolean"}]})")},
      {"port", Json::parse(R"({"anyOf":[{"type":"integer"},{"type":"string","pattern":"^(\\+?[0-9]+)?$"},{"type":"boolean"}]})")},
      {"wait", Json::parse("{\"title\":\"duration\",\"anyOf\":[{\"type\":\"string\",\"pattern\":\"^[-+]?(0|(([0-9]+(\\\\.[0-9]*)?|\\\\.[0-9]+)(ns|us|\u00b5s|\u03bcs|ms|s|m|h))+)$\"},{\"type\":\"integer\"}]}")},
      {"shade", Json::parse(R"({"enum":["red","green"]})")},
      {"mode", Json::parse(R"({"enum":["fast","slow"]})")},
      {"password", Json::parse(R"({"type":"string"})")},
      {"names", Json{{"type", "array"}, {"items", text_form}}},
      {"labels", Json::parse(R"({"anyOf":[{"type":"object","additionalProperties":{"anyOf":[{"type":"string"},{"type":"number"},{"type":"boolean"}]}},{"type":"array","items":{"type":"object","additionalProperties":{"anyOf":[{"type":"string"},{"type":"number"},{"type":"boolean"}]}}}]})")},
      {"block", Json::parse(R"({"anyOf":[{"type":"object","additionalProperties":{}},{"type":"array","items":{"type":"object","additionalProperties":{}}}]})")},
      {"maybe", Json::parse(R"({"anyOf":[{"type":"integer"},{"type":"string","pattern":"^([-+]?[0-9]+)?$"},{"type":"boolean"}]})")},
      {"inner", Json::parse(R"({"$ref":"#/$defs/brinmor.platform.record.SchemaTestInner"})")},
      {"level", text_form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Must stop the test on failure: def is const, and operator[] on a const object requires the
    // key to exist.
    ASSERT_TRUE(def["properties"].contains(c.key)) << def.dump(2);
    EXPECT_EQ(WithoutDescription(def["properties"][c.key]), c.want) << def["properties"][c.key].dump();
  }
  // Squashed keys sit in the enclosing record; a key the decoder never sets is no setting.
  std::vector<std::string> keys;
  for (const auto& [k, v] : def["properties"].items()) keys.push_back(k);
  // Sixteen fields give fifteen keys: Internal is left out, and Flat is replaced by "level", which
  // stands last because Flat comes after Inner in the table.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "flag", "count", "port", "rate", "wait", "shade", "mode",
                                            "password", "names", "labels", "block", "maybe", "inner", "level"}));
  EXPECT_EQ(def["additionalProperties"], false);
  EXPECT_EQ(def["required"], Json::array({"text"}));
  EXPECT_EQ(def["properties"]["text"]["description"], "`text` a text");
  // Without documentation the description is the quoted key alone, with no trailing space.
  EXPECT_EQ(def["properties"]["flag"]["description"], "`flag`");
  // The definition exists because of the "inner" field; squashing Flat would not have made one.
  EXPECT_EQ(schema["$defs"]["brinmor.platform.record.SchemaTestInner"]["description"], "an inner section");
  EXPECT_EQ(schema["$ref"], "#/$defs/brinmor.platform.record.SchemaTestKinds");
}

// Reaches itself through the list of children, which makes Define meet a name it has already
// started.
struct SchemaTestNode {
  std::string Name;
  std::vector<SchemaTestNode> Children;
  static const Record<SchemaTestNode>& Fields() {
    static const auto fields = Record<SchemaTestNode>()
                                   .Field(BRINMOR_FIELD(Name), "name")
                                   .Field(BRINMOR_FIELD(Children), "children");
    return fields;
  }
};

// Uses the node type twice, so that the schema has one shared definition while the example must
// show it in two places.
struct SchemaTestTree {
  SchemaTestNode Left;
  SchemaTestNode Right;
  static const Record<SchemaTestTree>& Fields() {
    static const auto fields =
        Record<SchemaTestTree>().Field(BRINMOR_FIELD(Left), "left").Field(BRINMOR_FIELD(Right), "right");
    return fields;
  }
};

TEST(SchemaTest, ARecordThatHoldsItselfIsExpandedOncePerPlace) {
  std::string schema = JsonSchema(TypeOf<SchemaTestTree>(), {});
  EXPECT_EQ(Parsed(schema)["$defs"]["brinmor.platform.record.SchemaTestNode"]["properties"]["children"]["items"],
            Json::parse(R"({"$ref":"#/$defs/brinmor.platform.record.SchemaTestNode"})"));
  Result<std::string> example = Example(schema, "https://example.test/s.json", "");
  ASSERT_TRUE(example.has_value()) << example.error().Message();
  // Under both "left" and "right" the node is written out once and its child is cut to {}. Had
  // expansion been limited to once per file, "right" would have come out empty as well.
  EXPECT_EQ(*example,
            "# $schema: https://example.test/s.json\n#\n---\n"
            "# `left`\nleft:\n  # `name`\n  name: \"\"\n  # `children`\n  children:\n    - {}\n"
            "# `right`\nright:\n  # `name`\n  name: \"\"\n  # `children`\n  children:\n    - {}\n");
}

struct SchemaTestAlpha {
  std::string Host;
  static const Record<SchemaTestAlpha>& Fields() {
    static const auto fields = Record<SchemaTestAlpha>().Field(BRINMOR_FIELD(Host), "host");
    return fields;
  }
};

// The keys "type" and "config" match the defaults of TypeKey and ConfigKey in SchemaOptions. On
// its own Config is an open map; a branch narrows it for one type.
struct SchemaTestEntry {
  std::string Name;
  std::string Type;
  std::optional<std::map<std::string, nlohmann::ordered_json>> Config;
  bool Enabled = false;
  static const Record<SchemaTestEntry>& Fields() {
    static const auto fields = Record<SchemaTestEntry>()
                                   .Field(BRINMOR_FIELD(Name), "name")
                                   .Field(BRINMOR_FIELD(Type), "type")
                                   .Field(BRINMOR_FIELD(Config), "config")
                                   .Field(BRINMOR_FIELD(Enabled), "enabled");
    return fields;
  }
};

// Holds its entries by shared_ptr, so the list's items pass through the pointer case of Form
// before reaching the record.
struct SchemaTestEntries {
  std::vector<std::shared_ptr<SchemaTestEntry>> Entries;
  static const Record<SchemaTestEntries>& Fields() {
    static const auto fields = Record<SchemaTestEntries>().Field(BRINMOR_FIELD(Entries), "entries");
    return fields;
  }
};

TEST(SchemaTest, PerTypeBlocksListOneEntryPerTypeTheFirstWithEveryKey) {
  SchemaOptions options{.Id = "https://example.test/e.json", .Title = "entries"};
  // The key is taken from InfoOf because Define looks branches up by that same TypeName, and
  // compilers spell the anonymous namespace in it differently. The null config of "open" leaves
  // its block free-form.
  options.Branches[InfoOf<SchemaTestEntry>().TypeName] = {{"alpha", &TypeOf<SchemaTestAlpha>()}, {"open", nullptr}};
  std::string schema = JsonSchema(TypeOf<SchemaTestEntries>(), options);
  Json parsed = Parsed(schema);
  EXPECT_EQ(parsed["$id"], "https://example.test/e.json");
  EXPECT_EQ(parsed["title"], "entries");
  // Branches keep the order they were given in, so "alpha" is the first.
  EXPECT_EQ(parsed["$defs"]["brinmor.platform.record.SchemaTestEntry"]["allOf"][0],
            Json::parse(R"({"if":{"properties":{"type":{"const":"alpha"}},"required":["type"]},
                           "then":{"properties":{"config":{"$ref":"#/$defs/brinmor.platform.record.SchemaTestAlpha"}}}})"));
  Result<std::string> example = Example(schema, "u", "");
  ASSERT_TRUE(example.has_value()) << example.error().Message();
  // One entry is written for each branch, with its name and type set to the branch's name. The
  // first carries the comments and every key; the second has only name, type and config, and its
  // open block is {}.
  EXPECT_EQ(*example,
            "# $schema: u\n#\n---\n"
            "# `entries`\nentries:\n"
            "  -\n    # `name`\n    name: \"alpha\"\n    # `type`\n    type: \"alpha\"\n    # `config`\n    config:\n"
            "      # `host`\n      host: \"\"\n    # `enabled`\n    enabled: false\n"
            "  -\n    name: \"open\"\n    type: \"open\"\n    config: {}\n");
  // Reading the example back shows that it is valid YAML and that the bare "-" lines do start list
  // entries.
  Result<Json> yaml = ParseYaml(*example);
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
  EXPECT_EQ((*yaml)["entries"][1], Json::parse(R"({"name":"open","type":"open","config":{}})"));
}

TEST(SchemaTest, TheSchemaOfChosenKeysHoldsOnlyThem) {
  Json schema = Parsed(JsonSchemaOfKeys(TypeOf<SchemaTestKinds>(), {"inner"}, {.Title = "part"}));
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"].size(), 1u);
  EXPECT_EQ(schema["properties"]["inner"]["$ref"], "#/$defs/brinmor.platform.record.SchemaTestInner");
  // Only the chosen field is visited, so SchemaTestInner is defined and SchemaTestKinds, the
  // record that holds the field, is not.
  EXPECT_EQ(schema["$defs"].size(), 1u);
}

}  // namespace
}  // namespace brinmor::platform::record
