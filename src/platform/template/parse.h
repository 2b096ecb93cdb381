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
  NodeType Type;  // the concrete node type, for static_cast
  size_t Pos;  // byte offset of the node's first token
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  std::string String() const override;
  std::vector<NodePtr> Nodes;  // in template order; never null
};

struct TextNode : Node {
  TextNode(size_t p, std::string t) : Node(NodeType::kText, p), Text(std::move(t)) {}
  std::string String() const override;
  std::string Text;  // the text between actions, less the white space "{{- " and " -}}" trim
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
  int Line;  // 1-based line of the action, for error locations
  bool IsAssign = false;  // "=" rather than ":="
  // the variables before ":=" or "="; two at most, for range
  std::vector<std::unique_ptr<VariableNode>> Decl;
  std::vector<std::unique_ptr<CommandNode>> Cmds;  // the commands between "|", in order
};

struct CommandNode : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  std::string String() const override;
  std::vector<NodePtr> Args;  // the function or term first, then its arguments
};

struct ActionNode : Node {
  ActionNode(size_t p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::kAction, p), Line(l), Pipe(std::move(pp)) {}
  std::string String() const override;
  int Line;  // 1-based line of the "{{", for error locations
  std::unique_ptr<PipeNode> Pipe;  // never null
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, size_t p, int l) : Node(t, p), Line(l) {}
  std::string String() const override;
  int Line;  // 1-based line of the keyword
  std::unique_ptr<PipeNode> Pipe;  // the condition, or the value ranged over or bound to dot
  std::unique_ptr<ListNode> List;  // the body run when the pipeline holds; never null
  std::unique_ptr<ListNode> ElseList;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(size_t p, int l, std::string n) : Node(NodeType::kTemplate, p), Line(l), Name(std::move(n)) {}
  std::string String() const override;
  int Line;  // 1-based line of the action
  std::string Name;  // the called template's name, unquoted
  std::unique_ptr<PipeNode> Pipe;  // may be null
};

// .A.B
struct FieldNode : Node {
  FieldNode(size_t p, std::vector<std::string> i) : Node(NodeType::kField, p), Ident(std::move(i)) {}
  std::string String() const override;
  std::vector<std::string> Ident;  // the names after each ".", without it
};

// A term followed by fields: (pipeline).A.B
struct ChainNode : Node {
  ChainNode(size_t p, NodePtr n) : Node(NodeType::kChain, p), Operand(std::move(n)) {}
  std::string String() const override;
  NodePtr Operand;  // the term the fields are read from
  std::vector<std::string> Field;  // the names after each ".", in order
};

struct IdentifierNode : Node {
  IdentifierNode(size_t p, std::string n) : Node(NodeType::kIdentifier, p), Name(std::move(n)) {}
  std::string String() const override;
  std::string Name;  // a function name; the parser checked that it exists
};

// Nodes that are only their own text: break, continue, ., nil, {{end}}, {{else}}.
struct SimpleNode : Node {
  SimpleNode(NodeType t, size_t p, int l = 0) : Node(t, p), Line(l) {}
  std::string String() const override;
  int Line;  // 1-based; 0 where no error can refer to it
};

struct BoolNode : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::kBool, p), Value(v) {}
  std::string String() const override;
  bool Value;  // true for "true"
};

struct NumberNode : Node {
  NumberNode(size_t p, std::string t) : Node(NodeType::kNumber, p), Text(std::move(t)) {}
  std::string String() const override;
  enum class Kind { kInt, kUint, kFloat } Kind = Kind::kInt;  // which of the three values below is set
  std::string Text;  // as written
  int64_t IntValue = 0;  // kInt; also a character constant's code point
  uint64_t UintValue = 0;  // kUint: only numbers above INT64_MAX
  double FloatValue = 0;  // kFloat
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
  // by template name; an empty definition yields to a non-empty one
  std::map<std::string, std::unique_ptr<ListNode>, std::less<>> Trees;
};

// Parses `text` as the template `name`. `functions` are the names that may be called.
Result<std::unique_ptr<TreeSet>> ParseText(std::string name, std::string_view text,
                                           const std::set<std::string, std::less<>>& functions);

}  // namespace brinmor::platform::tmpl
