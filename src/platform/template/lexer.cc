/*
 * Cuts a template text into tokens with a small state machine. A state function consumes input at
 * pos_, emits the bytes from start_ to pos_ and returns the next state, until the end of the text
 * or an error closes the list. Comments leave no token, and trim markers remove the neighbouring
 * white space from the text tokens, so the parser sees neither. Strings and numbers are only
 * delimited here; decoding them is left to the parser.
 */
#include "platform/template/lexer.h"

#include <cstdio>

#include "platform/base/format.h"

namespace brinmor::platform::tmpl {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";
constexpr std::string_view kCommentOpen = "/*";
constexpr std::string_view kCommentClose = "*/";

bool IsTemplateSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and '_'; bytes of multi-byte characters count as letters.
bool IsAlphaNumeric(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

// A marker needs white space between its '-' and the action: "{{- 3}}" trims the text on its left,
// while in "{{-3}}" the '-' is the sign of a number. Both markers are two bytes long, a length the
// callers add by hand.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsTemplateSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsTemplateSpace(s[0]) && s[1] == '-'; }

size_t TrailingSpace(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTemplateSpace(s[s.size() - 1 - n])) ++n;
  return n;
}
size_t LeadingSpace(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTemplateSpace(s[n])) ++n;
  return n;
}

// The form of a character in messages: U+002D '-', or U+0001 for one that does not print.
std::string DescribeChar(unsigned char c) {
  char buf[32];
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
  else
    std::snprintf(buf, sizeof buf, "U+%04X", c);
  return buf;
}

// Both true and false give kBool, so the parser has to look at the token's text to tell them
// apart.
TokenType Keyword(std::string_view word) {
  static constexpr struct {
    std::string_view word;
    TokenType type;
  } kWords[] = {{"block", TokenType::kBlock}, {"break", TokenType::kBreak},
                {"continue", TokenType::kContinue}, {"define", TokenType::kDefine},
                {"else", TokenType::kElse}, {"end", TokenType::kEnd},
                {"if", TokenType::kIf}, {"range", TokenType::kRange},
                {"nil", TokenType::kNil}, {"template", TokenType::kTemplate},
                {"with", TokenType::kWith}, {"true", TokenType::kBool},
                {"false", TokenType::kBool}};
  for (const auto& k : kWords)
    if (k.word == word) return k.type;
  return TokenType::kIdentifier;
}

// The bytes from start_ to pos_ are the token being read. The input is a view and must outlive the
// run, while tokens hold copies of their text. Run moves tokens_ out, so a Lexer serves for one
// run.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  std::vector<Token> Run() {
    State state = State::kText;
    while (state != State::kDone) {
      switch (state) {
        case State::kText: state = LexText(); break;
        case State::kLeftDelim: state = LexLeftDelim(); break;
        case State::kComment: state = LexComment(); break;
        case State::kRightDelim: state = LexRightDelim(); break;
        case State::kInside: state = LexInsideAction(); break;
        case State::kDone: break;
      }
    }
    return std::move(tokens_);
  }

 private:
  enum class State { kText, kLeftDelim, kComment, kRightDelim, kInside, kDone };

  char Peek(size_t ahead = 0) const { return pos_ + ahead < input_.size() ? input_[pos_ + ahead] : '\0'; }
  bool AtEnd() const { return pos_ >= input_.size(); }
  std::string_view Rest() const { return input_.substr(pos_); }

  // Moves the start of the next token to the current position, counting lines.
  void Ignore() {
    for (size_t i = start_; i < pos_; ++i)
      if (input_[i] == '\n') ++start_line_;
    start_ = pos_;
  }
  // Ignore comes after the push, so the token carries the line it starts on and the newlines
  // inside it count only for later tokens.
  void Emit(TokenType type) {
    tokens_.push_back(Token{type, start_, std::string(input_.substr(start_, pos_ - start_)), start_line_});
    Ignore();
  }
  // No kEOF follows an error; kError is then the last token, which the parser uses as an end it
  // does not pass.
  State Error(std::string message) {
    tokens_.push_back(Token{TokenType::kError, start_, std::move(message), start_line_});
    return State::kDone;
  }

  // At "}}" or " -}}"; sets `trim` for the latter.
  bool AtRightDelim(bool& trim) const {
    std::string_view rest = Rest();
    if (HasRightTrimMarker(rest) && rest.substr(2).starts_with(kRight)) {
      trim = true;
      return true;
    }
    trim = false;
    return rest.starts_with(kRight);
  }

  // Tells whether a name may end here. '.' is included so that .A.B splits into the fields .A and
  // .B, and ':' so that $x:=1 works. '=' is not, so an assignment needs a space before it.
  bool AtTerminator() const {
    if (AtEnd()) return true;
    char c = Peek();
    if (IsTemplateSpace(c)) return true;
    switch (c) {
      case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        return Rest().starts_with(kRight);
    }
  }

  State LexText() {
    size_t x = input_.find(kLeft, pos_);
    if (x == std::string_view::npos) {
      pos_ = input_.size();
      if (pos_ > start_) Emit(TokenType::kText);
      Emit(TokenType::kEOF);
      return State::kDone;
    }
    size_t text_end = x;
    // For "a  {{- .X}}" x is 3 and two spaces are cut, which leaves text_end at 1 and the text
    // "a". Text that is only white space shrinks to nothing and gets no token. Ignore then drops
    // the trimmed bytes but still counts their newlines.
    if (HasLeftTrimMarker(input_.substr(x + kLeft.size())))
      text_end -= TrailingSpace(input_.substr(pos_, x - pos_));
    pos_ = text_end;
    if (pos_ > start_) Emit(TokenType::kText);
    pos_ = x;
    Ignore();
    return State::kLeftDelim;
  }

  State LexLeftDelim() {
    pos_ += kLeft.size();
    size_t after_marker = HasLeftTrimMarker(Rest()) ? 2 : 0;
    if (Rest().substr(after_marker).starts_with(kCommentOpen)) {
      pos_ += after_marker;
      Ignore();
      return State::kComment;
    }
    Emit(TokenType::kLeftDelim);
    pos_ += after_marker;
    Ignore();
    paren_depth_ = 0;
    return State::kInside;
  }

  State LexComment() {
    pos_ += kCommentOpen.size();
    size_t x = input_.find(kCommentClose, pos_);
    if (x == std::string_view::npos) return Error("unclosed comment");
    pos_ = x + kCommentClose.size();
    bool trim = false;
    if (!AtRightDelim(trim)) return Error("comment ends before closing delimiter");
    if (trim) pos_ += 2;
    pos_ += kRight.size();
    if (trim) pos_ += LeadingSpace(Rest());
    Ignore();
    return State::kText;
  }

  // LexInsideAction comes here only when AtRightDelim has just held, so calling it again merely
  // recovers trim. The marker is dropped first, so that the token holds the delimiter alone.
  State LexRightDelim() {
    bool trim = false;
    AtRightDelim(trim);
    if (trim) {
      pos_ += 2;
      Ignore();
    }
    pos_ += kRight.size();
    Emit(TokenType::kRightDelim);
    if (trim) {
      pos_ += LeadingSpace(Rest());
      Ignore();
    }
    return State::kText;
  }

  State LexInsideAction() {
    bool trim = false;
    // Tested before white space, because the trim form begins with a white space character.
    if (AtRightDelim(trim)) {
      if (paren_depth_ == 0) return State::kRightDelim;
      return Error("unclosed left paren");
    }
    if (AtEnd()) return Error("unclosed action");
    char c = input_[pos_];
    if (IsTemplateSpace(c)) return LexSpace();
    ++pos_;
    switch (c) {
      case '=':
        Emit(TokenType::kAssign);
        return State::kInside;
      case ':':
        if (Peek() != '=') return Error("expected :=");
        ++pos_;
        Emit(TokenType::kDeclare);
        return State::kInside;
      case '|':
        Emit(TokenType::kPipe);
        return State::kInside;
      case '"':
        return LexQuote();
      case '`':
        return LexRawQuote();
      case '$':
        if (AtTerminator()) {
          Emit(TokenType::kVariable);
          return State::kInside;
        }
        return LexFieldOrVariable(TokenType::kVariable);
      case '\'':
        return LexChar();
      case '(':
        ++paren_depth_;
        Emit(TokenType::kLeftParen);
        return State::kInside;
      case ')':
        if (--paren_depth_ < 0) return Error("unexpected right paren");
        Emit(TokenType::kRightParen);
        return State::kInside;
      default:
        break;
    }
    // ".5" is a number, while "." and ".Name" go to LexFieldOrVariable. The number and identifier
    // paths step back one byte, as they read their token from its first character.
    if (c == '.' && !(Peek() >= '0' && Peek() <= '9')) return LexFieldOrVariable(TokenType::kField);
    if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
      --pos_;
      return LexNumber();
    }
    if (IsAlphaNumeric(c)) {
      --pos_;
      return LexIdentifier();
    }
    if (c > 0x20 && c < 0x7F) {
      Emit(TokenType::kChar);
      return State::kInside;
    }
    return Error("unrecognized character in action: " + DescribeChar(static_cast<unsigned char>(c)));
  }

  State LexSpace() {
    // At least one space is read here, so pos_ - 1 is the last of them. In "{{.X  -}}" two are
    // read, then pos_ steps back so that one goes into the kSpace token and the other stays to
    // form " -}}" for AtRightDelim.
    size_t n = 0;
    while (!AtEnd() && IsTemplateSpace(Peek())) {
      ++pos_;
      ++n;
    }
    // A space before "-}}" belongs to the trim marker.
    if (HasRightTrimMarker(input_.substr(pos_ - 1)) && input_.substr(pos_ + 1).starts_with(kRight)) {
      --pos_;
      if (n == 1) return State::kInside;
    }
    Emit(TokenType::kSpace);
    return State::kInside;
  }

  State LexQuote() {
    // A backslash takes the next character with it, so \" does not end the string. Whether the
    // escape is valid is decided when the parser decodes it. A line break is an error, even after
    // a backslash.
    for (;;) {
      if (AtEnd()) return Error("unterminated quoted string");
      char c = input_[pos_++];
      if (c == '\\') {
        if (AtEnd() || Peek() == '\n') return Error("unterminated quoted string");
        ++pos_;
      } else if (c == '\n') {
        return Error("unterminated quoted string");
      } else if (c == '"') {
        break;
      }
    }
    Emit(TokenType::kString);
    return State::kInside;
  }

  State LexRawQuote() {
    size_t x = input_.find('`', pos_);
    if (x == std::string_view::npos) return Error("unterminated raw quoted string");
    pos_ = x + 1;
    Emit(TokenType::kRawString);
    return State::kInside;
  }

  State LexChar() {
    for (;;) {
      if (AtEnd()) return Error("unterminated character constant");
      char c = input_[pos_++];
      if (c == '\\') {
        if (AtEnd() || Peek() == '\n') return Error("unterminated character constant");
        ++pos_;
      } else if (c == '\n') {
        return Error("unterminated character constant");
      } else if (c == '\'') {
        break;
      }
    }
    Emit(TokenType::kCharConstant);
    return State::kInside;
  }

  bool Accept(std::string_view valid) {
    if (!AtEnd() && valid.find(Peek()) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  State LexNumber() {
    Accept("+-");
    // The length of this set, 11, is what marks a number as decimal below, so changing it would
    // turn off exponents. In hex, e is a digit and the exponent letter is p.
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
        hex = true;
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (hex && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (!AtEnd() && IsAlphaNumeric(Peek())) {
      ++pos_;
      return Error("bad number syntax: " + Quote(input_.substr(start_, pos_ - start_)));
    }
    Emit(TokenType::kNumber);
    return State::kInside;
  }

  State LexIdentifier() {
    while (!AtEnd() && IsAlphaNumeric(Peek())) ++pos_;
    if (!AtTerminator()) return Error("bad character " + DescribeChar(static_cast<unsigned char>(Peek())));
    Emit(Keyword(input_.substr(start_, pos_ - start_)));
    return State::kInside;
  }

  // After the '.' or '$' that starts a field or a variable.
  State LexFieldOrVariable(TokenType type) {
    // A lone '.' becomes kDot. A name keeps its leading '.' or '$' in the token text; the parser
    // strips it from fields and keeps it on variables.
    if (AtTerminator()) {
      Emit(type == TokenType::kVariable ? TokenType::kVariable : TokenType::kDot);
      return State::kInside;
    }
    while (!AtEnd() && IsAlphaNumeric(Peek())) ++pos_;
    if (!AtTerminator()) return Error("bad character " + DescribeChar(static_cast<unsigned char>(Peek())));
    Emit(type);
    return State::kInside;
  }

  std::string_view input_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int start_line_ = 1;
  int paren_depth_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

std::string Token::Describe() const {
  if (Type == TokenType::kEOF) return "EOF";
  if (Type == TokenType::kError) return Val;
  // This relies on the enum order: types from kKeyword on print in angle brackets, and kDot shares
  // that first value, so "." prints as <.>.
  if (Type >= TokenType::kKeyword) return "<" + Val + ">";
  // Longer texts are cut after ten characters.
  size_t cut = 0;
  int chars = 0;
  // Counts characters, not bytes: the inner loop takes the continuation bytes (10xxxxxx) after a
  // lead byte, so the cut does not split a UTF-8 character.
  while (cut < Val.size() && chars < 10) {
    ++cut;
    while (cut < Val.size() && (static_cast<unsigned char>(Val[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  if (cut < Val.size()) return Quote(std::string_view(Val).substr(0, cut)) + "...";
  return Quote(Val);
}

std::vector<Token> Lex(std::string_view text) { return Lexer(text).Run(); }

}  // namespace brinmor::platform::tmpl
