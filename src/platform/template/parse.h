#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::tmpl {

// The syntax tree of a template. Positions are byte offsets in the template text; String() gives
// the node back in template syntax, as error messages quote it.
enum class NodeType {
  kText, kAction, kIf, kRange, kWith, kBreak, kContinue, kTemplate, kList,
  kPipe, kCommand, kField, kVariable, kChain, kIdentifier, kDot, kNil, kBool, kNumber, kString,
  kEnd, kElse,  // only while parsing
};

struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual std::string String() const = 0;
  NodeType type;
  size_t pos;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  std::string String() const override;
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(size_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  std::string String() const override;
  std::string text;
};

// $x or $x.Field.Field; ident[0] is the variable's name with its '$'.
struct VariableNode : Node {
  VariableNode(size_t p, std::vector<std::string> i) : Node(NodeType::kVariable, p), ident(std::move(i)) {}
  std::string String() const override;
  std::vector<std::string> ident;
};

struct CommandNode;

struct PipeNode : Node {
  PipeNode(size_t p, int l) : Node(NodeType::kPipe, p), line(l) {}
  std::string String() const override;
  int line;
  bool is_assign = false;  // "=" rather than ":="
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct CommandNode : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  std::string String() const override;
  std::vector<NodePtr> args;
};

struct ActionNode : Node {
  ActionNode(size_t p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::kAction, p), line(l), pipe(std::move(pp)) {}
  std::string String() const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, size_t p, int l) : Node(t, p), line(l) {}
  std::string String() const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(size_t p, int l, std::string n) : Node(NodeType::kTemplate, p), line(l), name(std::move(n)) {}
  std::string String() const override;
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

// .A.B
struct FieldNode : Node {
  FieldNode(size_t p, std::vector<std::string> i) : Node(NodeType::kField, p), ident(std::move(i)) {}
  std::string String() const override;
  std::vector<std::string> ident;
};

// A term followed by fields: (pipeline).A.B
struct ChainNode : Node {
  ChainNode(size_t p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  std::string String() const override;
  NodePtr node;
  std::vector<std::string> field;
};

struct IdentifierNode : Node {
  IdentifierNode(size_t p, std::string n) : Node(NodeType::kIdentifier, p), name(std::move(n)) {}
  std::string String() const override;
  std::string name;
};

// Nodes that are only their own text: break, continue, ., nil, {{end}}, {{else}}.
struct SimpleNode : Node {
  SimpleNode(NodeType t, size_t p, int l = 0) : Node(t, p), line(l) {}
  std::string String() const override;
  int line;
};

struct BoolNode : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  std::string String() const override;
  bool value;
};

struct NumberNode : Node {
  NumberNode(size_t p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  std::string String() const override;
  enum class Kind { kInt, kUint, kFloat } kind = Kind::kInt;
  std::string text;  // as written
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
};

struct StringNode : Node {
  StringNode(size_t p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)) {}
  std::string String() const override;
  std::string quoted;  // as written
  std::string text;    // its value
};

// The templates of one parse: the main one under its name and those that define and block add.
struct TreeSet {
  std::string parse_name;  // the name of the parse, used in error locations
  std::string text;        // the text every position refers to
  std::map<std::string, std::unique_ptr<ListNode>, std::less<>> trees;
};

// Parses `text` as the template `name`. `functions` are the names that may be called.
Result<std::unique_ptr<TreeSet>> ParseText(std::string name, std::string_view text,
                                           const std::set<std::string, std::less<>>& functions);

}  // namespace brinmor::platform::tmpl
