#include "platform/template/parse.h"

#include "platform/base/strings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/base/format.h"
#include "platform/template/lexer.h"

namespace brinmor::platform::tmpl {

namespace {

// Deeper nesting of parentheses or control structures is refused rather than risking the stack.
constexpr int kMaxDepth = 200;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 character at the start of `s`; false when it is malformed.
bool DecodeUtf8(std::string_view s, uint32_t& r, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    r = c;
    len = 1;
    return true;
  }
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return false;
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[k]);
    if ((d & 0xC0) != 0x80) return false;
    r = (r << 6) | (d & 0x3F);
  }
  len = n;
  return true;
}

// Decodes one character or escape of a quoted literal at the start of `s` (quote is the literal's
// quote character), appending its bytes. Returns the length consumed, or 0 when it is invalid.
size_t UnquoteOne(std::string_view s, char quote, std::string& out, uint32_t* rune_out) {
  if (s.empty()) return 0;
  if (s[0] != '\\') {
    if (s[0] == quote) return 0;
    uint32_t r;
    size_t len;
    if (!DecodeUtf8(s, r, len)) {
      out += s[0];
      if (rune_out) *rune_out = 0xFFFD;
      return 1;
    }
    out.append(s.substr(0, len));
    if (rune_out) *rune_out = r;
    return len;
  }
  if (s.size() < 2) return 0;
  char c = s[1];
  auto simple = [&](char v) {
    out += v;
    if (rune_out) *rune_out = static_cast<unsigned char>(v);
    return size_t{2};
  };
  switch (c) {
    case 'a': return simple('\a');
    case 'b': return simple('\b');
    case 'f': return simple('\f');
    case 'n': return simple('\n');
    case 'r': return simple('\r');
    case 't': return simple('\t');
    case 'v': return simple('\v');
    case '\\': return simple('\\');
    case '\'':
    case '"':
      if (c != quote) return 0;
      return simple(c);
    case 'x':
    case 'u':
    case 'U': {
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < 2 + n) return 0;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = HexDigit(s[2 + i]);
        if (d < 0) return 0;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      if (c == 'x') {
        if (quote == '\'') {
          AppendUtf8(out, v);
        } else {
          out += static_cast<char>(v);
        }
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
        AppendUtf8(out, v);
      }
      if (rune_out) *rune_out = v;
      return 2 + n;
    }
    default:
      if (c >= '0' && c <= '7') {
        if (s.size() < 4) return 0;
        uint32_t v = 0;
        for (size_t i = 1; i <= 3; ++i) {
          if (s[i] < '0' || s[i] > '7') return 0;
          v = v * 8 + static_cast<uint32_t>(s[i] - '0');
        }
        if (v > 255) return 0;
        if (quote == '\'')
          AppendUtf8(out, v);
        else
          out += static_cast<char>(v);
        if (rune_out) *rune_out = v;
        return 4;
      }
      return 0;
  }
}

// The value of a double-quoted or back-quoted string literal; nullopt when it is invalid.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2) return std::nullopt;
  std::string out;
  if (q.front() == '`') {
    // Carriage returns are dropped from raw strings.
    for (char c : q.substr(1, q.size() - 2))
      if (c != '\r') out += c;
    return out;
  }
  std::string_view body = q.substr(1, q.size() - 2);
  while (!body.empty()) {
    size_t n = UnquoteOne(body, '"', out, nullptr);
    if (n == 0) return std::nullopt;
    body.remove_prefix(n);
  }
  return out;
}

bool IsEmptyTree(const Node* n) {
  switch (n->type) {
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes)
        if (!IsEmptyTree(c.get())) return false;
      return true;
    case NodeType::kText: {
      const std::string& t = static_cast<const TextNode*>(n)->text;
      return t.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    }
    default:
      return false;
  }
}

std::string StripDot(const std::string& field) { return field.substr(1); }

using ListAndEnd = std::pair<std::unique_ptr<ListNode>, NodePtr>;

class Parser {
 public:
  Parser(std::string name, std::string_view text, const std::set<std::string, std::less<>>& functions)
      : functions_(functions) {
    set_ = std::make_unique<TreeSet>();
    set_->parse_name = std::move(name);
    set_->text = std::string(text);
    tokens_ = Lex(set_->text);
  }

  Result<std::unique_ptr<TreeSet>> Run() {
    auto root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().type != TokenType::kEOF) {
      if (Peek().type == TokenType::kLeftDelim) {
        size_t mark = index_;
        Next();
        if (NextNonSpace().type == TokenType::kDefine) {
          BRINMOR_TRY(ParseDefinition());
          continue;
        }
        index_ = mark;
      }
      BRINMOR_TRY_ASSIGN(NodePtr n, TextOrAction());
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) return Errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    BRINMOR_TRY(Add(set_->parse_name, std::move(root)));
    return std::move(set_);
  }

 private:
  // Tokens. The list always ends with EOF or an error, which are never passed.
  const Token& Next() {
    const Token& t = tokens_[index_];
    if (index_ + 1 < tokens_.size()) ++index_;
    else at_end_ = true;
    furthest_ = std::max(furthest_, index_);
    return t;
  }
  void Backup() {
    if (at_end_) at_end_ = false;
    else --index_;
  }
  const Token& Peek() {
    furthest_ = std::max(furthest_, index_);
    return tokens_[index_];
  }
  const Token& NextNonSpace() {
    while (tokens_[index_].type == TokenType::kSpace) Next();
    return Next();
  }
  const Token& PeekNonSpace() {
    while (tokens_[index_].type == TokenType::kSpace) Next();
    return Peek();
  }

  [[gnu::noinline]] Error Errorf(const std::string& message) const {
    int line = tokens_[std::min(furthest_, tokens_.size() - 1)].line;
    return Error(Sprintf("template: %s:%d: %s", set_->parse_name, line, message));
  }
  [[gnu::noinline]] Error Unexpected(const Token& t, std::string_view context) const {
    if (t.type == TokenType::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = Sprintf(" in action started at %s:%d", set_->parse_name, action_line_);
        if (t.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      return Errorf(t.val + extra);
    }
    return Errorf(Sprintf("unexpected %s in %s", t.Describe(), context));
  }
  Result<Token> Expect(TokenType type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) return Unexpected(t, context);
    return t;
  }

  Status Add(const std::string& name, std::unique_ptr<ListNode> root) {
    auto it = set_->trees.find(name);
    if (it == set_->trees.end() || IsEmptyTree(it->second.get())) {
      set_->trees[name] = std::move(root);
      return Ok();
    }
    if (!IsEmptyTree(root.get())) return Errorf(Sprintf("template: multiple definition of template %q", name));
    return Ok();
  }

  // Each define and block body has its own variables and is outside any range.
  struct Scope {
    std::vector<std::string> vars;
    int range_depth;
  };
  Scope EnterTree() {
    Scope saved{std::move(vars_), range_depth_};
    vars_ = {"$"};
    range_depth_ = 0;
    return saved;
  }
  void LeaveTree(Scope saved) {
    vars_ = std::move(saved.vars);
    range_depth_ = saved.range_depth;
  }

  Result<std::string> TemplateName(const Token& t, std::string_view context) {
    if (t.type != TokenType::kString && t.type != TokenType::kRawString) return Unexpected(t, context);
    auto s = Unquote(t.val);
    if (!s) return Errorf("invalid syntax");
    return *s;
  }

  [[gnu::noinline]] Status ParseDefinition() {
    constexpr std::string_view kContext = "define clause";
    Token name_token = NextNonSpace();
    BRINMOR_TRY_ASSIGN(std::string name, TemplateName(name_token, kContext));
    BRINMOR_TRY(Expect(TokenType::kRightDelim, kContext));
    Scope saved = EnterTree();
    BRINMOR_TRY_ASSIGN(ListAndEnd body, ItemList());
    LeaveTree(std::move(saved));
    if (body.second->type != NodeType::kEnd)
      return Errorf(Sprintf("unexpected %s in %s", body.second->String(), kContext));
    return Add(name, std::move(body.first));
  }

  Result<ListAndEnd> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != TokenType::kEOF) {
      BRINMOR_TRY_ASSIGN(NodePtr n, TextOrAction());
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) return ListAndEnd{std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    return Errorf("unexpected EOF");
  }

  Result<NodePtr> TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case TokenType::kText:
        return NodePtr(std::make_unique<TextNode>(t.pos, t.val));
      case TokenType::kLeftDelim: {
        action_line_ = t.line;
        auto n = Action();
        action_line_ = 0;
        return n;
      }
      default:
        return Unexpected(t, "input");
    }
  }

  Result<NodePtr> Action() {
    Token t = NextNonSpace();
    switch (t.type) {
      case TokenType::kBlock: return BlockControl();
      case TokenType::kBreak: return LoopControl(t, NodeType::kBreak, "{{break}}");
      case TokenType::kContinue: return LoopControl(t, NodeType::kContinue, "{{continue}}");
      case TokenType::kElse: return ElseControl();
      case TokenType::kEnd: {
        BRINMOR_TRY_ASSIGN(Token end, Expect(TokenType::kRightDelim, "end"));
        return NodePtr(std::make_unique<SimpleNode>(NodeType::kEnd, end.pos, end.line));
      }
      case TokenType::kIf: return Control(NodeType::kIf, "if");
      case TokenType::kRange: return Control(NodeType::kRange, "range");
      case TokenType::kTemplate: return TemplateControl();
      case TokenType::kWith: return Control(NodeType::kWith, "with");
      default: break;
    }
    Backup();
    Token first = Peek();
    BRINMOR_TRY_ASSIGN(auto pipe, Pipeline("command", TokenType::kRightDelim));
    return NodePtr(std::make_unique<ActionNode>(first.pos, first.line, std::move(pipe)));
  }

  [[gnu::noinline]] Result<NodePtr> LoopControl(const Token& t, NodeType type, std::string_view word) {
    const Token& next = NextNonSpace();
    if (next.type != TokenType::kRightDelim) return Unexpected(next, word);
    if (range_depth_ == 0) return Errorf(Sprintf("%s outside {{range}}", word));
    return NodePtr(std::make_unique<SimpleNode>(type, t.pos, t.line));
  }

  [[gnu::noinline]] Result<NodePtr> ElseControl() {
    const Token& peek = PeekNonSpace();
    // "else if" and "else with" leave their keyword to the enclosing control.
    if (peek.type == TokenType::kIf || peek.type == TokenType::kWith)
      return NodePtr(std::make_unique<SimpleNode>(NodeType::kElse, peek.pos, peek.line));
    BRINMOR_TRY_ASSIGN(Token t, Expect(TokenType::kRightDelim, "else"));
    return NodePtr(std::make_unique<SimpleNode>(NodeType::kElse, t.pos, t.line));
  }

  Result<NodePtr> Control(NodeType type, std::string_view context) {
    if (++depth_ > kMaxDepth) return Errorf("max expression depth exceeded");
    size_t vars_mark = vars_.size();
    BRINMOR_TRY_ASSIGN(auto pipe, Pipeline(context, TokenType::kRightDelim));
    if (type == NodeType::kRange) ++range_depth_;
    BRINMOR_TRY_ASSIGN(ListAndEnd body, ItemList());
    if (type == NodeType::kRange) --range_depth_;
    auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    node->pipe = std::move(pipe);
    node->list = std::move(body.first);
    if (body.second->type == NodeType::kElse) {
      bool chained = (type == NodeType::kIf && Peek().type == TokenType::kIf) ||
                     (type == NodeType::kWith && Peek().type == TokenType::kWith);
      if (chained) {
        // {{else if x}}...{{end}} reads as {{else}}{{if x}}...{{end}}{{end}}.
        Next();
        node->else_list = std::make_unique<ListNode>(body.second->pos);
        BRINMOR_TRY_ASSIGN(NodePtr inner, Control(type, context));
        node->else_list->nodes.push_back(std::move(inner));
      } else {
        BRINMOR_TRY_ASSIGN(ListAndEnd else_body, ItemList());
        if (else_body.second->type != NodeType::kEnd)
          return Errorf("expected end; found " + else_body.second->String());
        node->else_list = std::move(else_body.first);
      }
    }
    vars_.resize(vars_mark);
    --depth_;
    return NodePtr(std::move(node));
  }

  [[gnu::noinline]] Result<NodePtr> TemplateControl() {
    constexpr std::string_view kContext = "template clause";
    Token name_token = NextNonSpace();
    BRINMOR_TRY_ASSIGN(std::string name, TemplateName(name_token, kContext));
    auto node = std::make_unique<TemplateNode>(name_token.pos, name_token.line, std::move(name));
    if (NextNonSpace().type != TokenType::kRightDelim) {
      Backup();
      BRINMOR_TRY_ASSIGN(node->pipe, Pipeline(kContext, TokenType::kRightDelim));
    }
    return NodePtr(std::move(node));
  }

  [[gnu::noinline]] Result<NodePtr> BlockControl() {
    constexpr std::string_view kContext = "block clause";
    Token name_token = NextNonSpace();
    BRINMOR_TRY_ASSIGN(std::string name, TemplateName(name_token, kContext));
    auto node = std::make_unique<TemplateNode>(name_token.pos, name_token.line, name);
    BRINMOR_TRY_ASSIGN(node->pipe, Pipeline(kContext, TokenType::kRightDelim));
    Scope saved = EnterTree();
    BRINMOR_TRY_ASSIGN(ListAndEnd body, ItemList());
    LeaveTree(std::move(saved));
    if (body.second->type != NodeType::kEnd)
      return Errorf(Sprintf("unexpected %s in %s", body.second->String(), kContext));
    BRINMOR_TRY(Add(name, std::move(body.first)));
    return NodePtr(std::move(node));
  }

  Result<std::unique_ptr<PipeNode>> Pipeline(std::string_view context, TokenType end) {
    const Token& first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
    for (;;) {  // declarations
      if (PeekNonSpace().type != TokenType::kVariable) break;
      size_t var_index = index_;
      Token v = Next();
      const Token& next = PeekNonSpace();
      if (next.type == TokenType::kAssign || next.type == TokenType::kDeclare) {
        pipe->is_assign = next.type == TokenType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
        vars_.push_back(v.val);
        break;
      }
      if (next.type == TokenType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
        vars_.push_back(v.val);
        if (context == "range" && pipe->decl.size() < 2) {
          TokenType t = PeekNonSpace().type;
          if (t == TokenType::kVariable || t == TokenType::kRightDelim || t == TokenType::kRightParen) continue;
          return Errorf("range can only initialize variables");
        }
        return Errorf(Sprintf("too many declarations in %s", context));
      }
      index_ = var_index;  // an operand, not a declaration
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        BRINMOR_TRY(CheckPipeline(*pipe, context));
        return pipe;
      }
      switch (t.type) {
        case TokenType::kBool: case TokenType::kCharConstant: case TokenType::kDot:
        case TokenType::kField: case TokenType::kIdentifier: case TokenType::kNumber:
        case TokenType::kNil: case TokenType::kRawString: case TokenType::kString:
        case TokenType::kVariable: case TokenType::kLeftParen: {
          Backup();
          BRINMOR_TRY_ASSIGN(auto cmd, Command());
          pipe->cmds.push_back(std::move(cmd));
          break;
        }
        default:
          return Unexpected(t, context);
      }
    }
  }

  Status CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) return Errorf(Sprintf("missing value for %s", context));
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool: case NodeType::kDot: case NodeType::kNil:
        case NodeType::kNumber: case NodeType::kString:
          return Errorf(Sprintf("non executable command in pipeline stage %d", i + 1));
        default:
          break;
      }
    }
    return Ok();
  }

  Result<std::unique_ptr<CommandNode>> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      BRINMOR_TRY_ASSIGN(NodePtr operand, Operand());
      if (operand) cmd->args.push_back(std::move(operand));
      const Token& t = Next();
      if (t.type == TokenType::kSpace) continue;
      if (t.type == TokenType::kRightDelim || t.type == TokenType::kRightParen) {
        Backup();
      } else if (t.type != TokenType::kPipe) {
        return Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) return Errorf("empty command");
    return cmd;
  }

  Result<NodePtr> Operand() {
    BRINMOR_TRY_ASSIGN(NodePtr node, Term());
    if (!node || Peek().type != TokenType::kField) return node;
    auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
    while (Peek().type == TokenType::kField) chain->field.push_back(StripDot(Next().val));
    switch (node->type) {
      case NodeType::kField: {
        auto ident = static_cast<FieldNode*>(node.get())->ident;
        ident.insert(ident.end(), chain->field.begin(), chain->field.end());
        return NodePtr(std::make_unique<FieldNode>(chain->pos, std::move(ident)));
      }
      case NodeType::kVariable: {
        auto ident = static_cast<VariableNode*>(node.get())->ident;
        ident.insert(ident.end(), chain->field.begin(), chain->field.end());
        return NodePtr(std::make_unique<VariableNode>(chain->pos, std::move(ident)));
      }
      case NodeType::kBool: case NodeType::kString: case NodeType::kNumber:
      case NodeType::kNil: case NodeType::kDot:
        return Errorf(Sprintf("unexpected . after term %q", node->String()));
      default:
        chain->node = std::move(node);
        return NodePtr(std::move(chain));
    }
  }

  Result<NodePtr> Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case TokenType::kIdentifier:
        if (!functions_.contains(t.val)) return Errorf(Sprintf("function %q not defined", t.val));
        return NodePtr(std::make_unique<IdentifierNode>(t.pos, t.val));
      case TokenType::kDot:
        return NodePtr(std::make_unique<SimpleNode>(NodeType::kDot, t.pos));
      case TokenType::kNil:
        return NodePtr(std::make_unique<SimpleNode>(NodeType::kNil, t.pos));
      case TokenType::kVariable: {
        for (const auto& v : vars_)
          if (v == t.val) return NodePtr(std::make_unique<VariableNode>(t.pos, std::vector<std::string>{t.val}));
        return Errorf(Sprintf("undefined variable %q", t.val));
      }
      case TokenType::kField:
        return NodePtr(std::make_unique<FieldNode>(t.pos, std::vector<std::string>{StripDot(t.val)}));
      case TokenType::kBool:
        return NodePtr(std::make_unique<BoolNode>(t.pos, t.val == "true"));
      case TokenType::kCharConstant:
      case TokenType::kNumber:
        return Number(t);
      case TokenType::kLeftParen: {
        if (++depth_ > kMaxDepth) return Errorf("max expression depth exceeded");
        BRINMOR_TRY_ASSIGN(auto pipe, Pipeline("parenthesized pipeline", TokenType::kRightParen));
        --depth_;
        return NodePtr(std::move(pipe));
      }
      case TokenType::kString:
      case TokenType::kRawString: {
        auto s = Unquote(t.val);
        if (!s) return Errorf("invalid syntax");
        return NodePtr(std::make_unique<StringNode>(t.pos, t.val, std::move(*s)));
      }
      default:
        Backup();
        return NodePtr();
    }
  }

  [[gnu::noinline]] Result<NodePtr> Number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.val);
    if (t.type == TokenType::kCharConstant) {
      std::string bytes;
      uint32_t r = 0;
      std::string_view body = std::string_view(t.val).substr(1);
      size_t len = UnquoteOne(body, '\'', bytes, &r);
      if (len == 0) return Errorf("invalid syntax");
      if (body.substr(len) != "'") return Errorf("malformed character constant: " + t.val);
      n->int_value = r;
      return NodePtr(std::move(n));
    }
    std::string text;
    for (char c : t.val)
      if (c != '_') text += c;
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    std::string_view body = digits;
    if (digits.size() > 1 && digits[0] == '0') {
      char p = static_cast<char>(digits[1] | 0x20);
      if (p == 'x') base = 16, body = digits.substr(2);
      else if (p == 'o') base = 8, body = digits.substr(2);
      else if (p == 'b') base = 2, body = digits.substr(2);
      else base = 8, body = digits.substr(1);
    }
    uint64_t u = 0;
    auto [uend, uerr] = std::from_chars(body.data(), body.data() + body.size(), u, base);
    if (!body.empty() && uerr == std::errc() && uend == body.data() + body.size()) {
      if (!negative && u > static_cast<uint64_t>(INT64_MAX)) {
        n->kind = NumberNode::Kind::kUint;
        n->uint_value = u;
      } else if (negative && u > static_cast<uint64_t>(INT64_MAX) + 1) {
        return Errorf(Sprintf("illegal number syntax: %q", t.val));
      } else {
        n->int_value = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
      }
      return NodePtr(std::move(n));
    }
    // A float: decimal (a leading 0 is not octal here) or hexadecimal.
    double f = 0;
    bool parsed = false;
    std::string_view fdigits = base == 16 ? digits.substr(2) : digits;
    auto [fend, ferr] = std::from_chars(fdigits.data(), fdigits.data() + fdigits.size(), f,
                                        base == 16 ? std::chars_format::hex : std::chars_format::general);
    parsed = !fdigits.empty() && ferr == std::errc() && fend == fdigits.data() + fdigits.size();
    if (!parsed) return Errorf(Sprintf("illegal number syntax: %q", t.val));
    bool float_form = base == 16 ? text.find_first_of("pP") != std::string::npos
                                 : text.find_first_of(".eE") != std::string::npos;
    if (!float_form) return Errorf(Sprintf("integer overflow: %q", t.val));
    n->kind = NumberNode::Kind::kFloat;
    n->float_value = negative ? -f : f;
    return NodePtr(std::move(n));
  }

  const std::set<std::string, std::less<>>& functions_;
  std::unique_ptr<TreeSet> set_;
  std::vector<Token> tokens_;
  size_t index_ = 0;
  size_t furthest_ = 0;
  bool at_end_ = false;
  std::vector<std::string> vars_ = {"$"};
  int range_depth_ = 0;
  int depth_ = 0;
  int action_line_ = 0;
};

}  // namespace

std::string ListNode::String() const {
  std::string s;
  for (const auto& n : nodes) s += n->String();
  return s;
}
std::string TextNode::String() const { return text; }
std::string VariableNode::String() const {
  std::string s;
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) s += '.';
    s += ident[i];
  }
  return s;
}
std::string PipeNode::String() const {
  std::string s;
  for (size_t i = 0; i < decl.size(); ++i) {
    if (i > 0) s += ", ";
    s += decl[i]->String();
  }
  if (!decl.empty()) s += is_assign ? " = " : " := ";
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) s += " | ";
    s += cmds[i]->String();
  }
  return s;
}
std::string CommandNode::String() const {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ' ';
    if (args[i]->type == NodeType::kPipe)
      s += "(" + args[i]->String() + ")";
    else
      s += args[i]->String();
  }
  return s;
}
std::string ActionNode::String() const { return "{{" + pipe->String() + "}}"; }
std::string BranchNode::String() const {
  std::string name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  std::string s = "{{" + name + " " + pipe->String() + "}}" + list->String();
  if (else_list) s += "{{else}}" + else_list->String();
  return s + "{{end}}";
}
std::string TemplateNode::String() const {
  if (!pipe) return Sprintf("{{template %q}}", name);
  return Sprintf("{{template %q %s}}", name, pipe->String());
}
std::string FieldNode::String() const {
  std::string s;
  for (const auto& f : ident) s += "." + f;
  return s;
}
std::string ChainNode::String() const {
  std::string s = node->type == NodeType::kPipe ? "(" + node->String() + ")" : node->String();
  for (const auto& f : field) s += "." + f;
  return s;
}
std::string IdentifierNode::String() const { return name; }
std::string SimpleNode::String() const {
  switch (type) {
    case NodeType::kBreak: return "{{break}}";
    case NodeType::kContinue: return "{{continue}}";
    case NodeType::kDot: return ".";
    case NodeType::kNil: return "nil";
    case NodeType::kEnd: return "{{end}}";
    case NodeType::kElse: return "{{else}}";
    default: return "";
  }
}
std::string BoolNode::String() const { return value ? "true" : "false"; }
std::string NumberNode::String() const { return text; }
std::string StringNode::String() const { return quoted; }

Result<std::unique_ptr<TreeSet>> ParseText(std::string name, std::string_view text,
                                           const std::set<std::string, std::less<>>& functions) {
  return Parser(std::move(name), text, functions).Run();
}

}  // namespace brinmor::platform::tmpl
