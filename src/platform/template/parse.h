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
  Node(NodeType t, size_t p) : Type(t), Pos(p) {}
  virtual ~Node() = default;
  virtual std::string String() const = 0;
  NodeType Type;
  size_t Pos;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  std::string String() const override;
  std::vector<NodePtr> Nodes;
};

struct TextNode : Node {
  TextNode(size_t p, std::string t) : Node(NodeType::kText, p), Text(std::move(t)) {}
  std::string String() const override;
  std::string Text;
};

// $x or $x.Field.Field; ident[0] is the variable's name with its '$'.
struct VariableNode : Node {
  VariableNode(size_t p, std::vector<std::string> i) : Node(NodeType::kVariable, p), Ident(std::move(i)) {}
  std::string String() const override;
  std::vector<std::string> Ident;
};

struct CommandNode;

struct PipeNode : Node {
  PipeNode(size_t p, int l) : Node(NodeType::kPipe, p), Line(l) {}
  std::string String() const override;
  int Line;
  bool IsAssign = false;  // "=" rather than ":="
  std::vector<std::unique_ptr<VariableNode>> Decl;
  std::vector<std::unique_ptr<CommandNode>> Cmds;
};

struct CommandNode : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  std::string String() const override;
  std::vector<NodePtr> Args;
};

struct ActionNode : Node {
  ActionNode(size_t p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::kAction, p), Line(l), Pipe(std::move(pp)) {}
  std::string String() const override;
  int Line;
  std::unique_ptr<PipeNode> Pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, size_t p, int l) : Node(t, p), Line(l) {}
  std::string String() const override;
  int Line;
  std::unique_ptr<PipeNode> Pipe;
  std::unique_ptr<ListNode> List;
  std::unique_ptr<ListNode> ElseList;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(size_t p, int l, std::string n) : Node(NodeType::kTemplate, p), Line(l), Name(std::move(n)) {}
  std::string String() const override;
  int Line;
  std::string Name;
  std::unique_ptr<PipeNode> Pipe;  // may be null
};

// .A.B
struct FieldNode : Node {
  FieldNode(size_t p, std::vector<std::string> i) : Node(NodeType::kField, p), Ident(std::move(i)) {}
  std::string String() const override;
  std::vector<std::string> Ident;
};

// A term followed by fields: (pipeline).A.B
struct ChainNode : Node {
  ChainNode(size_t p, NodePtr n) : Node(NodeType::kChain, p), Operand(std::move(n)) {}
  std::string String() const override;
  NodePtr Operand;  // the term the fields are read from
  std::vector<std::string> Field;
};

struct IdentifierNode : Node {
  IdentifierNode(size_t p, std::string n) : Node(NodeType::kIdentifier, p), Name(std::move(n)) {}
  std::string String() const override;
  std::string Name;
};

// Nodes that are only their own text: break, continue, ., nil, {{end}}, {{else}}.
struct SimpleNode : Node {
  SimpleNode(NodeType t, size_t p, int l = 0) : Node(t, p), Line(l) {}
  std::string String() const override;
  int Line;
};

struct BoolNode : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::kBool, p), Value(v) {}
  std::string String() const override;
  bool Value;
};

struct NumberNode : Node {
  NumberNode(size_t p, std::string t) : Node(NodeType::kNumber, p), Text(std::move(t)) {}
  std::string String() const override;
  enum class Kind { kInt, kUint, kFloat } Kind = Kind::kInt;
  std::string Text;  // as written
  int64_t IntValue = 0;
  uint64_t UintValue = 0;
  double FloatValue = 0;
};

struct StringNode : Node {
  StringNode(size_t p, std::string q, std::string t)
      : Node(NodeType::kString, p), Quoted(std::move(q)), Text(std::move(t)) {}
  std::string String() const override;
  std::string Quoted;  // as written
  std::string Text;    // its value
};

// The templates of one parse: the main one under its name and those that define and block add.
struct TreeSet {
  std::string ParseName;  // the name of the parse, used in error locations
  std::string Text;        // the text every position refers to
  std::map<std::string, std::unique_ptr<ListNode>, std::less<>> Trees;
};

// Parses `text` as the template `name`. `functions` are the names that may be called.
Result<std::unique_ptr<TreeSet>> ParseText(std::string name, std::string_view text,
                                           const std::set<std::string, std::less<>>& functions);

}  // namespace brinmor::platform::tmpl
