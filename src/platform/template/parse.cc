/*
 * Turns the tokens of a template text into a TreeSet that holds one tree for each named template.
 * Parser works by recursive descent: Run reads the top level, ItemList a body, Action what follows
 * a "{{", and Pipeline, Command, Operand and Term the expressions, with Pipeline entered again for
 * parentheses. A body stops at an end or else node, which ItemList hands to its caller instead of
 * storing. Variables, range nesting and function names are checked during the parse, and the first
 * error abandons it. The String methods write nodes back as template text.
 */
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


// Decodes one UTF-8 character at the start of `s`; false when it is malformed.
bool DecodeUtf8(std::string_view s, uint32_t& r, size_t& len) {
  // `s` must not be empty. The lead byte gives the length and the top bits: for C3 A9 n is 2, C3 &
  // 1F is 3, and 3 << 6 | 29 gives E9 (all hex but the shift). Read r and len only after true, as
  // r can hold a partial value after a failure.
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
    // A bare quote is invalid, which is how the empty constant '' fails: all that follows its
    // opening quote is the closing one.
    if (s[0] == quote) return 0;
    uint32_t r;
    size_t len;
    if (!DecodeUtf8(s, r, len)) {
      // A byte that is not valid UTF-8 is copied unchanged, and only the rune reports U+FFFD.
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
      // A quote may be escaped only in its own kind of literal: \' in a character constant, \" in
      // a string.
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
        // An octal escape has exactly three digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A.
        // \400 would be 256, more than a byte, and is invalid.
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

// Only white space counts as empty; an action is content even if it would print nothing. Add uses
// this to decide whether one definition may give way to another.
bool IsEmptyTree(const Node* n) {
  switch (n->Type) {
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->Nodes)
        if (!IsEmptyTree(c.get())) return false;
      return true;
    case NodeType::kText: {
      const std::string& t = static_cast<const TextNode*>(n)->Text;
      return t.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    }
    default:
      return false;
  }
}

std::string StripDot(const std::string& field) { return field.substr(1); }

using ListAndEnd = std::pair<std::unique_ptr<ListNode>, NodePtr>;

// Serves for one Run, which gives set_ away. The token list does not change after construction, so
// the Token references returned by Next and Peek stay valid while parsing goes on.
class Parser {
 public:
  Parser(std::string name, std::string_view text, const std::set<std::string, std::less<>>& functions)
      : functions_(functions) {
    set_ = std::make_unique<TreeSet>();
    set_->ParseName = std::move(name);
    set_->Text = std::string(text);
    tokens_ = Lex(set_->Text);
  }

  Result<std::unique_ptr<TreeSet>> Run() {
    auto root = std::make_unique<ListNode>(Peek().Pos);
    while (Peek().Type != TokenType::kEOF) {
      if (Peek().Type == TokenType::kLeftDelim) {
        // A define is recognised only here, at the top level, and leaves no node in the root. For
        // other actions the parser goes back to the "{{" so that TextOrAction reads them from the
        // start. Inside a nested body a define is refused as an unexpected keyword.
        size_t mark = index_;
        Next();
        if (NextNonSpace().Type == TokenType::kDefine) {
          BRINMOR_TRY(ParseDefinition());
          continue;
        }
        index_ = mark;
      }
      BRINMOR_TRY_ASSIGN(NodePtr n, TextOrAction());
      if (n->Type == NodeType::kEnd || n->Type == NodeType::kElse) return Errorf("unexpected " + n->String());
      root->Nodes.push_back(std::move(n));
    }
    // The text outside the defines is added last, under the template's own name. If a define has
    // used that name, white space around it does not replace it, but real content is an error.
    BRINMOR_TRY(Add(set_->ParseName, std::move(root)));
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
  // Undoes one Next. If that call stood on the last token, index_ did not move, so only the flag
  // is cleared; stepping back would reread an earlier token.
  void Backup() {
    if (at_end_) at_end_ = false;
    else --index_;
  }
  const Token& Peek() {
    furthest_ = std::max(furthest_, index_);
    return tokens_[index_];
  }
  const Token& NextNonSpace() {
    while (tokens_[index_].Type == TokenType::kSpace) Next();
    return Next();
  }
  const Token& PeekNonSpace() {
    while (tokens_[index_].Type == TokenType::kSpace) Next();
    return Peek();
  }

  // The line is that of the furthest token looked at, even if the parser has stepped back since,
  // so it can lie after the token being parsed.
  [[gnu::noinline]] Error Errorf(const std::string& message) const {
    int line = tokens_[std::min(furthest_, tokens_.size() - 1)].Line;
    return Error(Sprintf("template: %s:%d: %s", set_->ParseName, line, message));
  }
  [[gnu::noinline]] Error Unexpected(const Token& t, std::string_view context) const {
    if (t.Type == TokenType::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.Line) {
        extra = Sprintf(" in action started at %s:%d", set_->ParseName, action_line_);
        if (t.Val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      return Errorf(t.Val + extra);
    }
    return Errorf(Sprintf("unexpected %s in %s", t.Describe(), context));
  }
  Result<Token> Expect(TokenType type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.Type != type) return Unexpected(t, context);
    return t;
  }

  Status Add(const std::string& name, std::unique_ptr<ListNode> root) {
    // A name may be defined twice only if one of the two is empty: content replaces white space,
    // and a later definition of only white space is dropped without an error.
    auto it = set_->Trees.find(name);
    if (it == set_->Trees.end() || IsEmptyTree(it->second.get())) {
      set_->Trees[name] = std::move(root);
      return Ok();
    }
    if (!IsEmptyTree(root.get())) return Errorf(Sprintf("template: multiple definition of template %q", name));
    return Ok();
  }

  // Each define and block body has its own variables and is outside any range.
  struct Scope {
    std::vector<std::string> Vars;
    int RangeDepth;
  };
  // vars_ restarts with $ alone, so a body cannot use the variables of the template around it.
  // With range_depth_ at 0 a break inside a block is refused even when the block itself stands in
  // a range. LeaveTree has to follow once the body is read.
  Scope EnterTree() {
    Scope saved{std::move(vars_), range_depth_};
    vars_ = {"$"};
    range_depth_ = 0;
    return saved;
  }
  void LeaveTree(Scope saved) {
    vars_ = std::move(saved.Vars);
    range_depth_ = saved.RangeDepth;
  }

  Result<std::string> TemplateName(const Token& t, std::string_view context) {
    if (t.Type != TokenType::kString && t.Type != TokenType::kRawString) return Unexpected(t, context);
    auto s = Unquote(t.Val);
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
    if (body.second->Type != NodeType::kEnd)
      return Errorf(Sprintf("unexpected %s in %s", body.second->String(), kContext));
    return Add(name, std::move(body.first));
  }

  // Returns the end or else node beside the list, because only the caller knows whether an else is
  // allowed. Nested structures consume their own end through TextOrAction, so the node that stops
  // this loop belongs to this level. Running out of tokens means that an end is missing.
  Result<ListAndEnd> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().Pos);
    while (PeekNonSpace().Type != TokenType::kEOF) {
      BRINMOR_TRY_ASSIGN(NodePtr n, TextOrAction());
      if (n->Type == NodeType::kEnd || n->Type == NodeType::kElse) return ListAndEnd{std::move(list), std::move(n)};
      list->Nodes.push_back(std::move(n));
    }
    return Errorf("unexpected EOF");
  }

  Result<NodePtr> TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.Type) {
      case TokenType::kText:
        return NodePtr(std::make_unique<TextNode>(t.Pos, t.Val));
      case TokenType::kLeftDelim: {
        action_line_ = t.Line;
        // The result is held while action_line_ is cleared, since errors raised inside Action need
        // the line still set.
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
    switch (t.Type) {
      case TokenType::kBlock: return BlockControl();
      case TokenType::kBreak: return LoopControl(t, NodeType::kBreak, "{{break}}");
      case TokenType::kContinue: return LoopControl(t, NodeType::kContinue, "{{continue}}");
      case TokenType::kElse: return ElseControl();
      case TokenType::kEnd: {
        BRINMOR_TRY_ASSIGN(Token end, Expect(TokenType::kRightDelim, "end"));
        return NodePtr(std::make_unique<SimpleNode>(NodeType::kEnd, end.Pos, end.Line));
      }
      case TokenType::kIf: return Control(NodeType::kIf, "if");
      case TokenType::kRange: return Control(NodeType::kRange, "range");
      case TokenType::kTemplate: return TemplateControl();
      case TokenType::kWith: return Control(NodeType::kWith, "with");
      default: break;
    }
    // Not a keyword, so the token is given back and the action is read as a pipeline; its first
    // token supplies the node's position.
    Backup();
    Token first = Peek();
    BRINMOR_TRY_ASSIGN(auto pipe, Pipeline("command", TokenType::kRightDelim));
    return NodePtr(std::make_unique<ActionNode>(first.Pos, first.Line, std::move(pipe)));
  }

  [[gnu::noinline]] Result<NodePtr> LoopControl(const Token& t, NodeType type, std::string_view word) {
    const Token& next = NextNonSpace();
    if (next.Type != TokenType::kRightDelim) return Unexpected(next, word);
    if (range_depth_ == 0) return Errorf(Sprintf("%s outside {{range}}", word));
    return NodePtr(std::make_unique<SimpleNode>(type, t.Pos, t.Line));
  }

  [[gnu::noinline]] Result<NodePtr> ElseControl() {
    const Token& peek = PeekNonSpace();
    // "else if" and "else with" leave their keyword to the enclosing control.
    if (peek.Type == TokenType::kIf || peek.Type == TokenType::kWith)
      return NodePtr(std::make_unique<SimpleNode>(NodeType::kElse, peek.Pos, peek.Line));
    BRINMOR_TRY_ASSIGN(Token t, Expect(TokenType::kRightDelim, "else"));
    return NodePtr(std::make_unique<SimpleNode>(NodeType::kElse, t.Pos, t.Line));
  }

  Result<NodePtr> Control(NodeType type, std::string_view context) {
    // Parentheses share this count, and an else if in a chain adds one as well, since it is parsed
    // as a nested Control.
    if (++depth_ > kMaxDepth) return Errorf("max expression depth exceeded");
    // Variables declared from here on are forgotten after the end. Those of the pipeline stay
    // visible in the else part, because vars_ is cut back only once that has been read.
    size_t vars_mark = vars_.size();
    BRINMOR_TRY_ASSIGN(auto pipe, Pipeline(context, TokenType::kRightDelim));
    // Only the body counts as inside the range: a break in the else part belongs to an outer
    // range, and is refused if there is none.
    if (type == NodeType::kRange) ++range_depth_;
    BRINMOR_TRY_ASSIGN(ListAndEnd body, ItemList());
    if (type == NodeType::kRange) --range_depth_;
    auto node = std::make_unique<BranchNode>(type, pipe->Pos, pipe->Line);
    node->Pipe = std::move(pipe);
    node->List = std::move(body.first);
    if (body.second->Type == NodeType::kElse) {
      // An if chains only to an if, and a with only to a with. In another mix, such as else with
      // after an if, the keyword is still unread and ItemList reports it as unexpected input.
      bool chained = (type == NodeType::kIf && Peek().Type == TokenType::kIf) ||
                     (type == NodeType::kWith && Peek().Type == TokenType::kWith);
      if (chained) {
        // {{else if x}}...{{end}} reads as {{else}}{{if x}}...{{end}}{{end}}.
        Next();
        node->ElseList = std::make_unique<ListNode>(body.second->Pos);
        // The inner Control reads up to the one end that the whole chain shares, so this level
        // must not look for another.
        BRINMOR_TRY_ASSIGN(NodePtr inner, Control(type, context));
        node->ElseList->Nodes.push_back(std::move(inner));
      } else {
        BRINMOR_TRY_ASSIGN(ListAndEnd else_body, ItemList());
        if (else_body.second->Type != NodeType::kEnd)
          return Errorf("expected end; found " + else_body.second->String());
        node->ElseList = std::move(else_body.first);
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
    auto node = std::make_unique<TemplateNode>(name_token.Pos, name_token.Line, std::move(name));
    if (NextNonSpace().Type != TokenType::kRightDelim) {
      Backup();
      BRINMOR_TRY_ASSIGN(node->Pipe, Pipeline(kContext, TokenType::kRightDelim));
    }
    return NodePtr(std::move(node));
  }

  // A block is a definition and a call in one: the body goes into the set under the name, and the
  // node returned is only the call. The pipeline is parsed before EnterTree, so it can use the
  // surrounding variables, while the body cannot.
  [[gnu::noinline]] Result<NodePtr> BlockControl() {
    constexpr std::string_view kContext = "block clause";
    Token name_token = NextNonSpace();
    BRINMOR_TRY_ASSIGN(std::string name, TemplateName(name_token, kContext));
    auto node = std::make_unique<TemplateNode>(name_token.Pos, name_token.Line, name);
    BRINMOR_TRY_ASSIGN(node->Pipe, Pipeline(kContext, TokenType::kRightDelim));
    Scope saved = EnterTree();
    BRINMOR_TRY_ASSIGN(ListAndEnd body, ItemList());
    LeaveTree(std::move(saved));
    if (body.second->Type != NodeType::kEnd)
      return Errorf(Sprintf("unexpected %s in %s", body.second->String(), kContext));
    BRINMOR_TRY(Add(name, std::move(body.first)));
    return NodePtr(std::move(node));
  }

  Result<std::unique_ptr<PipeNode>> Pipeline(std::string_view context, TokenType end) {
    const Token& first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.Pos, first.Line);
    for (;;) {  // declarations
      // "range $i, $v := .Items" takes two rounds: $i is followed by a comma, is stored and the
      // loop goes on; $v is followed by := and ends it. A comma after a second variable is
      // refused, and so is one outside range.
      if (PeekNonSpace().Type != TokenType::kVariable) break;
      size_t var_index = index_;
      Token v = Next();
      const Token& next = PeekNonSpace();
      if (next.Type == TokenType::kAssign || next.Type == TokenType::kDeclare) {
        pipe->IsAssign = next.Type == TokenType::kAssign;
        NextNonSpace();
        pipe->Decl.push_back(std::make_unique<VariableNode>(v.Pos, std::vector<std::string>{v.Val}));
        vars_.push_back(v.Val);
        break;
      }
      if (next.Type == TokenType::kChar && next.Val == ",") {
        NextNonSpace();
        pipe->Decl.push_back(std::make_unique<VariableNode>(v.Pos, std::vector<std::string>{v.Val}));
        vars_.push_back(v.Val);
        if (context == "range" && pipe->Decl.size() < 2) {
          TokenType t = PeekNonSpace().Type;
          if (t == TokenType::kVariable || t == TokenType::kRightDelim || t == TokenType::kRightParen) continue;
          return Errorf("range can only initialize variables");
        }
        return Errorf(Sprintf("too many declarations in %s", context));
      }
      // In "$x.Name" the variable had to be read to see what follows it, and Command now reads it
      // again from the start.
      index_ = var_index;  // an operand, not a declaration
      break;
    }
    for (;;) {
      // Command stops after a '|' or in front of the closing token, which is consumed here. The
      // types listed below are those that can begin an operand. `end` is ")" for a parenthesized
      // pipeline and "}}" otherwise.
      const Token& t = NextNonSpace();
      if (t.Type == end) {
        BRINMOR_TRY(CheckPipeline(*pipe, context));
        return pipe;
      }
      switch (t.Type) {
        case TokenType::kBool: case TokenType::kCharConstant: case TokenType::kDot:
        case TokenType::kField: case TokenType::kIdentifier: case TokenType::kNumber:
        case TokenType::kNil: case TokenType::kRawString: case TokenType::kString:
        case TokenType::kVariable: case TokenType::kLeftParen: {
          Backup();
          BRINMOR_TRY_ASSIGN(auto cmd, Command());
          pipe->Cmds.push_back(std::move(cmd));
          break;
        }
        default:
          return Unexpected(t, context);
      }
    }
  }

  Status CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.Cmds.empty()) return Errorf(Sprintf("missing value for %s", context));
    // A stage after the first has to take the value before it, which a constant, dot or nil
    // cannot: ".A | 3" fails and names stage 2, as i counts from 0. Args[0] exists because Command
    // refuses an empty command.
    for (size_t i = 1; i < pipe.Cmds.size(); ++i) {
      switch (pipe.Cmds[i]->Args[0]->Type) {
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
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().Pos);
    for (;;) {
      PeekNonSpace();
      BRINMOR_TRY_ASSIGN(NodePtr operand, Operand());
      // The operand is null when the next token starts no term, as after the last space in "{{f .X
      // }}".
      if (operand) cmd->Args.push_back(std::move(operand));
      // Next rather than NextNonSpace, because operands must be separated by space: two strings
      // written side by side are an error. A '|' is consumed, while "}}" and ")" go back for
      // Pipeline.
      const Token& t = Next();
      if (t.Type == TokenType::kSpace) continue;
      if (t.Type == TokenType::kRightDelim || t.Type == TokenType::kRightParen) {
        Backup();
      } else if (t.Type != TokenType::kPipe) {
        return Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->Args.empty()) return Errorf("empty command");
    return cmd;
  }

  Result<NodePtr> Operand() {
    BRINMOR_TRY_ASSIGN(NodePtr node, Term());
    // Peek does not skip spaces, which is what tells ".A.B", one operand, from ".A .B", two.
    if (!node || Peek().Type != TokenType::kField) return node;
    auto chain = std::make_unique<ChainNode>(Peek().Pos, nullptr);
    while (Peek().Type == TokenType::kField) chain->Field.push_back(StripDot(Next().Val));
    switch (node->Type) {
      case NodeType::kField: {
        // The lexer gives .A.B as two tokens, so the names are merged into one node whose Ident is
        // A, B. Variables are merged the same way below, while an operand such as "(f .X)" in "(f
        // .X).Name" is kept whole under a ChainNode.
        auto ident = static_cast<FieldNode*>(node.get())->Ident;
        ident.insert(ident.end(), chain->Field.begin(), chain->Field.end());
        return NodePtr(std::make_unique<FieldNode>(chain->Pos, std::move(ident)));
      }
      case NodeType::kVariable: {
        auto ident = static_cast<VariableNode*>(node.get())->Ident;
        ident.insert(ident.end(), chain->Field.begin(), chain->Field.end());
        return NodePtr(std::make_unique<VariableNode>(chain->Pos, std::move(ident)));
      }
      case NodeType::kBool: case NodeType::kString: case NodeType::kNumber:
      case NodeType::kNil: case NodeType::kDot:
        return Errorf(Sprintf("unexpected . after term %q", node->String()));
      default:
        chain->Operand = std::move(node);
        return NodePtr(std::move(chain));
    }
  }

  Result<NodePtr> Term() {
    const Token& t = NextNonSpace();
    switch (t.Type) {
      case TokenType::kIdentifier:
        if (!functions_.contains(t.Val)) return Errorf(Sprintf("function %q not defined", t.Val));
        return NodePtr(std::make_unique<IdentifierNode>(t.Pos, t.Val));
      case TokenType::kDot:
        return NodePtr(std::make_unique<SimpleNode>(NodeType::kDot, t.Pos));
      case TokenType::kNil:
        return NodePtr(std::make_unique<SimpleNode>(NodeType::kNil, t.Pos));
      case TokenType::kVariable: {
        for (const auto& v : vars_)
          if (v == t.Val) return NodePtr(std::make_unique<VariableNode>(t.Pos, std::vector<std::string>{t.Val}));
        return Errorf(Sprintf("undefined variable %q", t.Val));
      }
      case TokenType::kField:
        return NodePtr(std::make_unique<FieldNode>(t.Pos, std::vector<std::string>{StripDot(t.Val)}));
      case TokenType::kBool:
        return NodePtr(std::make_unique<BoolNode>(t.Pos, t.Val == "true"));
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
        auto s = Unquote(t.Val);
        if (!s) return Errorf("invalid syntax");
        return NodePtr(std::make_unique<StringNode>(t.Pos, t.Val, std::move(*s)));
      }
      default:
        // Not a term: the token goes back, and the null node tells Command that there is no
        // operand here.
        Backup();
        return NodePtr();
    }
  }

  [[gnu::noinline]] Result<NodePtr> Number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.Pos, t.Val);
    if (t.Type == TokenType::kCharConstant) {
      std::string bytes;
      uint32_t r = 0;
      // Only the opening quote is cut off. After one character or escape the rest must be exactly
      // the closing quote, so 'a' gives 97 and 'ab' is malformed.
      std::string_view body = std::string_view(t.Val).substr(1);
      size_t len = UnquoteOne(body, '\'', bytes, &r);
      if (len == 0) return Errorf("invalid syntax");
      if (body.substr(len) != "'") return Errorf("malformed character constant: " + t.Val);
      n->IntValue = r;
      return NodePtr(std::move(n));
    }
    std::string text;
    for (char c : t.Val)
      if (c != '_') text += c;
    std::string_view digits = text;
    bool negative = false;
    // std::from_chars takes no '+', and no '-' for an unsigned type, so the sign is removed here
    // and applied to the result.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    std::string_view body = digits;
    if (digits.size() > 1 && digits[0] == '0') {
      // The | 0x20 lowers the prefix letter. 017 becomes base 8 with the body 17, that is 15. For
      // 0.5 the integer attempt fails on ".5", and the float code below starts again from the full
      // digits.
      char p = static_cast<char>(digits[1] | 0x20);
      if (p == 'x') base = 16, body = digits.substr(2);
      else if (p == 'o') base = 8, body = digits.substr(2);
      else if (p == 'b') base = 2, body = digits.substr(2);
      else base = 8, body = digits.substr(1);
    }
    uint64_t u = 0;
    auto [uend, uerr] = std::from_chars(body.data(), body.data() + body.size(), u, base);
    if (!body.empty() && uerr == std::errc() && uend == body.data() + body.size()) {
      // A value above INT64_MAX, such as 9223372036854775808, is kept as unsigned. A negative
      // number may have a magnitude of up to INT64_MAX + 1.
      if (!negative && u > static_cast<uint64_t>(INT64_MAX)) {
        n->Kind = NumberNode::Kind::kUint;
        n->UintValue = u;
      } else if (negative && u > static_cast<uint64_t>(INT64_MAX) + 1) {
        return Errorf(Sprintf("illegal number syntax: %q", t.Val));
      } else {
        // 0 - u wraps in unsigned arithmetic: u = 5 gives the bits of -5, and u = 2^63 gives
        // INT64_MIN, whose magnitude does not fit in int64_t.
        n->IntValue = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
      }
      return NodePtr(std::move(n));
    }
    // A float: decimal (a leading 0 is not octal here) or hexadecimal.
    double f = 0;
    bool parsed = false;
    // std::from_chars wants hex digits without the 0x: 0x1p-2 is read from "1p-2" as 0.25.
    std::string_view fdigits = base == 16 ? digits.substr(2) : digits;
    auto [fend, ferr] = std::from_chars(fdigits.data(), fdigits.data() + fdigits.size(), f,
                                        base == 16 ? std::chars_format::hex : std::chars_format::general);
    parsed = !fdigits.empty() && ferr == std::errc() && fend == fdigits.data() + fdigits.size();
    if (!parsed) return Errorf(Sprintf("illegal number syntax: %q", t.Val));
    // An integer too large for 64 bits also parses as a double. 18446744073709551616 has no point
    // or exponent, so it is refused instead of being rounded, while 1e3 has an exponent and
    // becomes the float 1000.
    bool float_form = base == 16 ? text.find_first_of("pP") != std::string::npos
                                 : text.find_first_of(".eE") != std::string::npos;
    if (!float_form) return Errorf(Sprintf("integer overflow: %q", t.Val));
    n->Kind = NumberNode::Kind::kFloat;
    n->FloatValue = negative ? -f : f;
    return NodePtr(std::move(n));
  }

  const std::set<std::string, std::less<>>& functions_;
  std::unique_ptr<TreeSet> set_;
  std::vector<Token> tokens_;
  size_t index_ = 0;
  // Does not fall when index_ goes back; Errorf takes its line from it.
  size_t furthest_ = 0;
  bool at_end_ = false;
  std::vector<std::string> vars_ = {"$"};
  int range_depth_ = 0;
  int depth_ = 0;
  // Line of the "{{" that TextOrAction entered, or 0 after its Action returns, when Unexpected
  // adds no suffix.
  int action_line_ = 0;
};

}  // namespace

std::string ListNode::String() const {
  std::string s;
  for (const auto& n : Nodes) s += n->String();
  return s;
}
std::string TextNode::String() const { return Text; }
// The first entry is the name with its $, so dots go only between entries, whereas FieldNode puts
// one before each name.
std::string VariableNode::String() const {
  std::string s;
  for (size_t i = 0; i < Ident.size(); ++i) {
    if (i > 0) s += '.';
    s += Ident[i];
  }
  return s;
}
// Writes no parentheses of its own; CommandNode and ChainNode add them where a pipeline is an
// operand.
std::string PipeNode::String() const {
  std::string s;
  for (size_t i = 0; i < Decl.size(); ++i) {
    if (i > 0) s += ", ";
    s += Decl[i]->String();
  }
  if (!Decl.empty()) s += IsAssign ? " = " : " := ";
  for (size_t i = 0; i < Cmds.size(); ++i) {
    if (i > 0) s += " | ";
    s += Cmds[i]->String();
  }
  return s;
}
std::string CommandNode::String() const {
  std::string s;
  for (size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) s += ' ';
    if (Args[i]->Type == NodeType::kPipe)
      s += "(" + Args[i]->String() + ")";
    else
      s += Args[i]->String();
  }
  return s;
}
std::string ActionNode::String() const { return "{{" + Pipe->String() + "}}"; }
// An else if comes out in its long form, as an else holding an if with its own end, because that
// is how Control stores it.
std::string BranchNode::String() const {
  std::string name = Type == NodeType::kIf ? "if" : Type == NodeType::kRange ? "range" : "with";
  std::string s = "{{" + name + " " + Pipe->String() + "}}" + List->String();
  if (ElseList) s += "{{else}}" + ElseList->String();
  return s + "{{end}}";
}
std::string TemplateNode::String() const {
  if (!Pipe) return Sprintf("{{template %q}}", Name);
  return Sprintf("{{template %q %s}}", Name, Pipe->String());
}
std::string FieldNode::String() const {
  std::string s;
  for (const auto& f : Ident) s += "." + f;
  return s;
}
std::string ChainNode::String() const {
  std::string s = Operand->Type == NodeType::kPipe ? "(" + Operand->String() + ")" : Operand->String();
  for (const auto& f : Field) s += "." + f;
  return s;
}
std::string IdentifierNode::String() const { return Name; }
// End and else nodes are not stored in a tree; their text serves messages such as "unexpected
// {{end}}".
std::string SimpleNode::String() const {
  switch (Type) {
    case NodeType::kBreak: return "{{break}}";
    case NodeType::kContinue: return "{{continue}}";
    case NodeType::kDot: return ".";
    case NodeType::kNil: return "nil";
    case NodeType::kEnd: return "{{end}}";
    case NodeType::kElse: return "{{else}}";
    default: return "";
  }
}
std::string BoolNode::String() const { return Value ? "true" : "false"; }
std::string NumberNode::String() const { return Text; }
std::string StringNode::String() const { return Quoted; }

// `functions` holds the names a template may call and is read only during this call.
Result<std::unique_ptr<TreeSet>> ParseText(std::string name, std::string_view text,
                                           const std::set<std::string, std::less<>>& functions) {
  return Parser(std::move(name), text, functions).Run();
}

}  // namespace brinmor::platform::tmpl
