/*
 * Builds an annotated YAML example from a JSON schema in two stages. Exampler walks the parsed
 * schema and returns a tree of YamlNode values; Write then prints that tree with its comments.
 * Example drives both stages and puts the header in front. Scalars get their final text while the
 * tree is built, so the writer just places them. Both stages carry an indentation: the first to
 * choose the width of comments, the second to print.
 */
#include "platform/record/example.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::platform::record {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kIntroWidth = 78;

// The YAML tree of the example: block mappings and sequences, flow "{}" and "[]", and scalars
// already in their written form.
struct YamlNode {
  enum class Form { kScalar, kMap, kSeq, kEmptyMap, kEmptySeq };
  Form Shape = Form::kScalar;
  std::string Text;  // kScalar
  // Pairs of key and comment text, of which Write prints the second part. A map needs one pair for
  // each key, as Write reads Keys, Comments and Children at the same index.
  std::vector<std::pair<std::string, std::string>> Comments;
  std::vector<std::string> Keys;
  std::vector<YamlNode> Children;  // map values (beside Keys and Comments) or sequence items
};

YamlNode Scalar(std::string text) { return YamlNode{.Shape = YamlNode::Form::kScalar, .Text = std::move(text)}; }
YamlNode EmptyMap() { return YamlNode{.Shape = YamlNode::Form::kEmptyMap}; }
YamlNode EmptySeq() { return YamlNode{.Shape = YamlNode::Form::kEmptySeq}; }

// Writes a JSON string literal, which YAML reads as a double-quoted scalar. The quotes keep a text
// such as "true" or "12" from being read as a boolean or a number, and turning ASCII escaping off
// leaves other letters readable.
std::string Quoted(const std::string& text) { return Json(text).dump(-1, ' ', false); }

// An exponent of one digit, as in 1e+7, has three characters from the e to the end and gets a zero
// after its sign, which makes 1e+07. Longer exponents stay as they are.
std::string FloatText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  if (ec != std::errc()) return Sprintf("%v", v);
  std::string out(buf, end);
  // The shortest general form, with a two-digit exponent as YAML writers print floats.
  if (auto e = out.find('e'); e != std::string::npos && out.size() - e == 3) out.insert(e + 2, "0");
  return out;
}

// A decoded JSON value as YAML; numbers are written as floating-point values.
YamlNode ScalarOf(const Json& v) {
  if (v.is_null()) return Scalar("null");
  if (v.is_boolean()) return Scalar(v.get<bool>() ? "true" : "false");
  // Integers take this path too, so 26214400 is written as 2.62144e+07.
  if (v.is_number()) return Scalar(FloatText(v.get<double>()));
  if (v.is_string()) return Scalar(Quoted(v.get<std::string>()));
  if (v.is_array() && v.empty()) return EmptySeq();
  if (v.is_object() && v.empty()) return EmptyMap();
  if (v.is_array()) {
    YamlNode seq{.Shape = YamlNode::Form::kSeq};
    for (const Json& e : v) seq.Children.push_back(ScalarOf(e));
    return seq;
  }
  YamlNode map{.Shape = YamlNode::Form::kMap};
  for (const auto& [k, e] : v.items()) {
    map.Keys.push_back(k);
    // A default's members have no description, but the empty pair keeps Comments in step with
    // Keys.
    map.Comments.emplace_back();
    map.Children.push_back(ScalarOf(e));
  }
  return map;
}

bool PlainKey(const std::string& key) {
  // The check over all characters would accept an empty key, which has to be quoted to be visible
  // in YAML.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

void Indent(std::string& out, size_t n) { out.append(n, ' '); }

void Write(std::string& out, const YamlNode& node, size_t indent);

// The value after "key:" or "-": inline for scalars and flow forms, else on the following lines.
void WriteValue(std::string& out, const YamlNode& value, size_t indent) {
  switch (value.Shape) {
    case YamlNode::Form::kScalar: out += " " + value.Text + "\n"; return;
    case YamlNode::Form::kEmptyMap: out += " {}\n"; return;
    case YamlNode::Form::kEmptySeq: out += " []\n"; return;
    case YamlNode::Form::kMap:
    case YamlNode::Form::kSeq:
      // A block form with nothing under it would read back as null, so a map or sequence without
      // children is written in flow form.
      if (value.Children.empty()) {
        out += value.Shape == YamlNode::Form::kMap ? " {}\n" : " []\n";
        return;
      }
      out += "\n";
      Write(out, value, indent);
      return;
  }
}

void Write(std::string& out, const YamlNode& node, size_t indent) {
  if (node.Shape == YamlNode::Form::kMap) {
    for (size_t i = 0; i < node.Keys.size(); ++i) {
      const std::string& comment = node.Comments[i].second;
      size_t start = 0;
      // Indents each line of the comment separately. For "# a\n# b", 7 bytes long, the second pass
      // runs from 4 to 7 and then sets start to 8, which ends the loop.
      while (!comment.empty() && start <= comment.size()) {
        size_t end = comment.find('\n', start);
        if (end == std::string::npos) end = comment.size();
        Indent(out, indent);
        out.append(comment, start, end - start);
        out += "\n";
        start = end + 1;
      }
      Indent(out, indent);
      out += PlainKey(node.Keys[i]) ? node.Keys[i] : Quoted(node.Keys[i]);
      out += ":";
      WriteValue(out, node.Children[i], indent + 2);
    }
    return;
  }
  for (const YamlNode& item : node.Children) {
    Indent(out, indent);
    out += "-";
    WriteValue(out, item, indent + 2);
  }
}

// The result points into the parsed document and is valid as long as that is. Null stands both for
// a missing key and for a node that is not an object, so callers need a single test.
const Json* Member(const Json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

std::string StringMember(const Json& node, const char* key) {
  const Json* v = Member(node, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool HasProperties(const Json& node) {
  const Json* p = Member(node, "properties");
  return p != nullptr && p->is_object() && !p->empty();
}

// Keeps references into the parsed schema, which must outlive it. Value is the entry point and the
// place where references are followed with a guard against recursion; the other builders come back
// to it for nested schemas.
class Exampler {
 public:
  explicit Exampler(const Json& root) : root_(root) {
    if (const Json* defs = Member(root, "$defs"); defs != nullptr && defs->is_object()) defs_ = defs;
  }

  // The definition a "#/$defs/" reference names, with its name; else the node itself.
  std::pair<const Json*, std::string> Resolve(const Json& node) const {
    std::string ref = StringMember(node, "$ref");
    constexpr std::string_view kPrefix = "#/$defs/";
    // A reference that cannot be followed yields the node itself, so a type written beside it
    // still counts. The empty name tells Value that there is no definition to guard.
    if (defs_ == nullptr || !ref.starts_with(kPrefix)) return {&node, ""};
    std::string name = ref.substr(kPrefix.size());
    auto it = defs_->find(name);
    if (it == defs_->end()) return {&node, ""};
    return {&*it, name};
  }

  // A definition met again while it is still being expanded becomes an empty map. If a definition
  // has a property "child" that refers back to it, the example shows that child once as {}. The
  // name is removed afterwards, so a sibling that uses the same definition is again written in
  // full.
  YamlNode Value(const Json& given, size_t indent) {
    auto [node, name] = Resolve(given);
    if (!name.empty()) {
      if (expanding_.contains(name)) return EmptyMap();
      expanding_.insert(name);
    }
    YamlNode out = Expand(*node, indent);
    if (!name.empty()) expanding_.erase(name);
    return out;
  }

 private:
  YamlNode Expand(const Json& node, size_t indent) {
    // Comes first because a map may also be given as an anyOf, which would otherwise fall through
    // to the scalar rules.
    if (IsMap(node)) return EmptyMap();
    std::string type = StringMember(node, "type");
    if (type == "object" && HasProperties(node)) return Object(node, indent, {}, true);
    if (type == "array") return List(node, indent);
    return ScalarNode(node);
  }

  // A map is an object that lists no properties, or a choice of exactly two schemas, such a map
  // first and an array second. Its keys are up to the user, so there is nothing to spell out.
  bool IsMap(const Json& given) const {
    const Json& node = *Resolve(given).first;
    if (StringMember(node, "type") == "object" && !HasProperties(node)) return true;
    const Json* any = Member(node, "anyOf");
    return any != nullptr && any->is_array() && any->size() == 2 && IsMap((*any)[0]) &&
           StringMember((*any)[1], "type") == "array";
  }

  // Writes the properties in schema order. A value in given wins over the schema's default, and
  // the default wins over expanding the schema. Without comments, properties missing from given
  // are left out altogether, which keeps repeated list entries short.
  YamlNode Object(const Json& node, size_t indent, const std::map<std::string, YamlNode>& given, bool comments) {
    YamlNode out{.Shape = YamlNode::Form::kMap};
    const Json* properties = Member(node, "properties");
    if (properties == nullptr || !properties->is_object()) return out;
    // The test adds instead of subtracting because size_t cannot go below zero: at an indentation
    // of 80, 78 - indent would wrap to a huge width. At 38 both sides give 40, and deeper levels
    // stay there.
    size_t width = indent + 40 <= 78 ? 78 - indent : 40;
    for (const auto& [key, schema] : properties->items()) {
      auto it = given.find(key);
      if (!comments && it == given.end()) continue;
      out.Keys.push_back(key);
      out.Comments.emplace_back(key, comments ? Comment(StringMember(schema, "description"), width) : "");
      if (it != given.end()) {
        out.Children.push_back(it->second);
      } else if (const Json* def = Member(schema, "default"); def != nullptr) {
        out.Children.push_back(ScalarOf(*def));
      } else {
        out.Children.push_back(Value(schema, indent + 2));
      }
    }
    return out;
  }

  // One variant of a list element: the constant its "type" must equal, and the schema its "config"
  // then follows.
  struct Branch {
    std::string Name;
    const Json* Config;
  };

  // Reads the variants from the if/then members of allOf. A member whose "if" fixes type to the
  // constant "file" and whose "then" describes config gives a Branch named "file". Members of
  // another shape are passed over, so an element without variants gives an empty result.
  static std::vector<Branch> Branches(const Json& node) {
    std::vector<Branch> out;
    const Json* all = Member(node, "allOf");
    if (all == nullptr || !all->is_array()) return out;
    for (const Json& member : *all) {
      const Json* when = Member(member, "if");
      const Json* then = Member(member, "then");
      if (when == nullptr || then == nullptr) continue;
      const Json* when_props = Member(*when, "properties");
      const Json* then_props = Member(*then, "properties");
      const Json* type = when_props != nullptr ? Member(*when_props, "type") : nullptr;
      const Json* config = then_props != nullptr ? Member(*then_props, "config") : nullptr;
      if (type == nullptr || config == nullptr) continue;
      const Json* value = Member(*type, "const");
      if (value == nullptr || !value->is_string()) continue;
      out.push_back(Branch{value->get<std::string>(), config});
    }
    return out;
  }

  YamlNode List(const Json& node, size_t indent) {
    const Json* items = Member(node, "items");
    if (items == nullptr) return EmptySeq();
    const Json& element = *Resolve(*items).first;
    // Elements without listed properties, such as plain strings, have nothing to annotate, so the
    // list is shown empty.
    if (StringMember(element, "type") != "object" || !HasProperties(element)) return EmptySeq();
    YamlNode out{.Shape = YamlNode::Form::kSeq};
    std::vector<Branch> branches = Branches(element);
    if (branches.empty()) {
      // Hands over the unresolved items, so that Value sees the definition's name and can stop
      // recursion.
      out.Children.push_back(Value(*items, indent + 4));
      return out;
    }
    bool has_name = Member(*Member(element, "properties"), "name") != nullptr;
    for (size_t i = 0; i < branches.size(); ++i) {
      std::map<std::string, YamlNode> given;
      // One entry per variant, named after it where elements have a name. The first entry shows
      // every property of the element with comments; the later ones are cut down to the values
      // given here.
      given["type"] = Scalar(Quoted(branches[i].Name));
      given["config"] = Value(*branches[i].Config, indent + 6);
      if (has_name) given["name"] = Scalar(Quoted(branches[i].Name));
      out.Children.push_back(Object(element, indent + 4, given, i == 0));
    }
    return out;
  }

  // The neutral value of a type, or nothing if there is none. A string with a pattern must accept
  // its sample: a pattern that wants digits and a unit refuses the empty text but takes "0s", and
  // one for digits alone refuses both. A pattern that RE2 cannot compile also gives nothing.
  static std::optional<YamlNode> ZeroValue(const Json& node) {
    std::string type = StringMember(node, "type");
    if (type == "number" || type == "integer") return Scalar("0");
    if (type == "boolean") return Scalar("false");
    if (type != "string") return std::nullopt;
    std::string pattern = StringMember(node, "pattern");
    if (pattern.empty()) return Scalar(Quoted(""));
    RE2 re(pattern);
    if (!re.ok()) return std::nullopt;
    for (const char* sample : {"", "0s"})
      if (RE2::PartialMatch(sample, re)) return Scalar(Quoted(sample));
    return std::nullopt;
  }

  // Tries the sources from the most to the least binding: the constant, the first enum value, then
  // a neutral value. With several alternatives the first one that has a neutral value decides, so
  // their order in the schema matters. What remains is null.
  static YamlNode ScalarNode(const Json& node) {
    if (const Json* c = Member(node, "const"); c != nullptr) return ScalarOf(*c);
    if (const Json* e = Member(node, "enum"); e != nullptr && e->is_array() && !e->empty()) return ScalarOf((*e)[0]);
    const Json* any = Member(node, "anyOf");
    if (any != nullptr && any->is_array() && !any->empty()) {
      for (const Json& candidate : *any)
        if (auto zero = ZeroValue(candidate)) return *zero;
    } else if (auto zero = ZeroValue(node)) {
      return *zero;
    }
    return Scalar("null");
  }

  const Json& root_;
  const Json* defs_ = nullptr;
  std::set<std::string> expanding_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string TrimRight(std::string s) {
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> Wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // Just blanks were left, so there is no further word.
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    // The first word of a line is taken whatever its length, so a word longer than the width never
    // leaves an empty line before it.
    if (line.empty()) {
      line = word;
    } else if (line.size() + 1 + word.size() <= width) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string Comment(std::string_view text, size_t width) {
  if (text.empty()) return "";
  std::vector<std::string> out;
  size_t start = 0;
  bool first = true;
  // Paragraphs end at an empty line; single line feeds inside them are treated as blanks by Wrap.
  // The width covers the words alone, so a printed line can be two bytes longer because of the "#
  // ".
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (!first) out.push_back("#");
    first = false;
    for (std::string& l : Wrap(text.substr(start, end - start), width)) out.push_back("# " + l);
    start = end + 2;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

Result<std::string> Example(std::string_view schema, std::string_view schema_url, std::string_view introduction) {
  Result<Json> doc = ParseJson(schema);
  if (!doc.has_value()) return std::unexpected(Errorf("parsing schema: %w", doc.error()));
  if (!doc->is_object()) return std::unexpected(Errorf("parsing schema: %s", "want an object"));
  Exampler exampler(*doc);
  YamlNode tree = exampler.Value(*doc, 0);
  std::string out = "# $schema: " + std::string(schema_url) + "\n#\n";
  for (const std::string& line : Wrap(introduction, kIntroWidth)) out += TrimRight("# " + line) + "\n";
  out += "---\n";
  // Anything but a block form goes through WriteValue, since Write has no branch for a lone scalar
  // or an empty flow form.
  if (tree.Shape == YamlNode::Form::kMap || tree.Shape == YamlNode::Form::kSeq) {
    Write(out, tree, 0);
  } else {
    WriteValue(out, tree, 0);
  }
  return out;
}

}  // namespace brinmor::platform::record
