#include "platform/record/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/format.h"

namespace brinmor::platform::record {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An integer of the core schema, or nothing. Values beyond 64 bits become floats.
std::optional<ordered_json> ResolveInt(std::string_view s) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.starts_with("0o") && AllOf(s.substr(2), IsOct)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x") && AllOf(s.substr(2), IsHex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!AllOf(digits, IsDec)) return std::nullopt;
  }
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    if (!negative) {
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return ordered_json(static_cast<int64_t>(u));
      return ordered_json(u);
    }
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return ordered_json(static_cast<int64_t>(0 - u));
  }
  // Too large for 64 bits: keep the magnitude as a float.
  double d = 0;
  for (char c : digits) d = d * base + (IsDec(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
  return ordered_json(negative ? -d : d);
}

// A float of the core schema, or nothing.
std::optional<ordered_json> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return ordered_json(negative ? -inf : inf);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return ordered_json(std::numeric_limits<double>::quiet_NaN());
  // ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0, n = body.size();
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && IsDec(body[i])) ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && IsDec(body[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  std::string text(s);
  return ordered_json(std::strtod(text.c_str(), nullptr));
}

std::optional<bool> ResolveBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool IsNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The value of a plain (untagged, unquoted) scalar.
ordered_json ResolvePlain(const std::string& s) {
  if (IsNull(s)) return nullptr;
  if (auto b = ResolveBool(s)) return *b;
  if (auto i = ResolveInt(s)) return *i;
  if (auto f = ResolveFloat(s)) return *f;
  return s;
}

Error At(const YAML::Mark& mark, std::string_view message) {
  if (mark.line < 0) return Error(std::string(message));
  return Errorf("yaml: line %d: %s", mark.line + 1, message);
}

// The value of a scalar by its tag: "?" is a plain scalar, "!" a quoted or block one.
Result<ordered_json> ResolveScalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
  if (tag == "?") return ResolvePlain(text);
  if (!std::string_view(tag).starts_with(kTagPrefix)) return ordered_json(text);  // quoted, block
  std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
  if (kind == "null" && IsNull(text)) return ordered_json(nullptr);
  if (kind == "bool") {
    if (auto b = ResolveBool(text)) return ordered_json(*b);
  } else if (kind == "int") {
    if (auto i = ResolveInt(text)) return *i;
  } else if (kind == "float") {
    if (auto f = ResolveFloat(text)) return *f;
    if (auto i = ResolveInt(text)) return ordered_json(i->get<double>());
  } else {
    return ordered_json(text);
  }
  return At(mark, Sprintf("cannot decode %q as !!%s", text, kind));
}

// Ends the parse from inside an event.
struct Stop {
  brinmor::Error Error;
};

// Builds the JSON value straight from the parser's events, so that
//  - an alias is a copy of its anchor's finished value: an alias inside the node it names (a
//    cycle) is refused, and the bytes aliases bring in are counted against a budget before each
//    copy, so a small file cannot expand into gigabytes;
//  - mapping keys are checked for duplicates through a hash set and appended without a search:
//    the object type's own insertion looks every key up linearly.
// The sizes are the lengths of the scalars and keys plus a couple of bytes per node, about what
// the value's JSON text would take.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(size_t alias_budget) : alias_budget_(alias_budget) {}

  ordered_json Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_name_ = name; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Finish(mark, anchor, Node{ordered_json(nullptr), std::string(), 2});
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Result<ordered_json> v = ResolveScalar(mark, tag, value);
    if (!v) throw Stop{v.error()};
    Finish(mark, anchor, Node{std::move(*v), value, value.size() + 2});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // Still open: the alias sits inside the node it names.
      throw Stop{At(mark, Sprintf("alias *%s refers to a node that contains it", NameOf(anchor)))};
    }
    const Node& target = it->second;
    expanded_ += target.Size;
    if (expanded_ > alias_budget_)
      throw Stop{At(mark, Sprintf("aliases expand the document beyond %d bytes", alias_budget_))};
    Place(mark, Node{target.Value, target.Key, target.Size});
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, ordered_json::array());
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, ordered_json::object());
  }
  void OnMapEnd() override { Close(); }

 private:
  // A finished value; `key` is the scalar's text when it can be a mapping key.
  struct Node {
    ordered_json Value;
    std::optional<std::string> Key;
    size_t Size = 0;
  };
  struct Frame {
    ordered_json Value;
    YAML::Mark Mark;
    YAML::anchor_t Anchor = YAML::NullAnchor;
    size_t Size = 2;
    std::optional<std::string> Key;  // a mapping's key waiting for its value
    std::unordered_set<std::string> Keys;
  };

  std::string NameOf(YAML::anchor_t anchor) const {
    auto it = names_.find(anchor);
    return it == names_.end() ? std::to_string(anchor) : it->second;
  }

  void Name(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor && pending_name_) names_[anchor] = std::move(*pending_name_);
    pending_name_.reset();
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, ordered_json value) {
    if (!stack_.empty() && stack_.back().Value.is_object() && !stack_.back().Key)
      throw Stop{At(mark, "mapping keys must be scalars")};
    Name(anchor);
    Frame& frame = stack_.emplace_back();
    frame.Value = std::move(value);
    frame.Mark = mark;
    frame.Anchor = anchor;
  }

  void Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Finish(frame.Mark, frame.Anchor, Node{std::move(frame.Value), std::nullopt, frame.Size});
  }

  void Finish(const YAML::Mark& mark, YAML::anchor_t anchor, Node node) {
    if (anchor != YAML::NullAnchor) {
      Name(anchor);
      anchors_[anchor] = Node{node.Value, node.Key, node.Size};
    }
    Place(mark, std::move(node));
  }

  // Puts a finished value where it belongs: the root, the end of a list, or a mapping's key or value.
  void Place(const YAML::Mark& mark, Node node) {
    if (stack_.empty()) {
      root_ = std::move(node.Value);
      return;
    }
    Frame& top = stack_.back();
    top.Size += node.Size;
    if (top.Value.is_array()) {
      top.Value.get_ref<ordered_json::array_t&>().push_back(std::move(node.Value));
      return;
    }
    if (!top.Key) {
      if (!node.Key) throw Stop{At(mark, "mapping keys must be scalars")};
      if (!top.Keys.insert(*node.Key).second)
        throw Stop{At(mark, Sprintf("mapping key %q already defined", *node.Key))};
      top.Key = std::move(node.Key);
      return;
    }
    // Unique by the set above; the vector's own emplace_back skips the object's linear look-up.
    auto& object = top.Value.get_ref<ordered_json::object_t&>();
    object.ordered_json::object_t::Container::emplace_back(std::move(*top.Key), std::move(node.Value));
    top.Key.reset();
  }

  size_t alias_budget_;
  size_t expanded_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Node> anchors_;  // finished anchored values
  std::unordered_map<YAML::anchor_t, std::string> names_;
  std::optional<std::string> pending_name_;
  ordered_json root_;
};

}  // namespace

size_t AliasBudget(size_t text_size) {
  return std::min(kMaxAliasBytes, std::max(kMinAliasBytes, text_size * kAliasBytesPerByte));
}

Result<ordered_json> ParseYaml(std::string_view text) { return ParseYaml(text, AliasBudget(text.size())); }

Result<ordered_json> ParseYaml(std::string_view text, size_t alias_budget) {
  std::istringstream in{std::string(text)};
  Builder builder(alias_budget);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return ordered_json(nullptr);
  } catch (const Stop& stop) {
    return stop.Error;
  } catch (const YAML::Exception& e) {
    return At(e.mark, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  return builder.Take();
}

Result<ordered_json> ReadYamlFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return ParseYaml(buf.str());
}

}  // namespace brinmor::platform::record
