/*
 * Turns configuration text into server blocks, and a block's address into scheme, zone and port.
 * ParseServerText checks the size, cuts the text into tokens, and has Reader build the nested
 * directives by recursive descent. Line breaks are not tokens: each token records whether it
 * starts a line, and Reader uses that to tell arguments from the next directive. The first error
 * ends the parse and names its line. ParseServerAddress is separate and takes one key at a time.
 */
#include "servers/dns/server_text.h"

#include <charconv>

#include "platform/base/format.h"

namespace brinmor::servers::dns {

namespace {

enum class TokenKind { kWord, kOpen, kClose, kEnd };

struct Token {
  TokenKind Kind = TokenKind::kEnd;
  std::string Text;
  int Line = 0;
  bool LineStart = false;  // first token of its line
};

Result<std::vector<Token>> Tokenise(std::string_view text) {
  std::vector<Token> out;
  int line = 1;
  bool line_start = true;
  size_t i = 0;
  // Stamps the token with the current line and marks what follows as no longer first on it.
  auto push = [&](TokenKind kind, std::string t) {
    out.push_back(Token{kind, std::move(t), line, line_start});
    line_start = false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '{') {
      push(TokenKind::kOpen, "{");
      ++i;
    } else if (c == '}') {
      push(TokenKind::kClose, "}");
      ++i;
    } else if (c == '"') {
      // The string may run over several lines; errors and the token itself refer to the line where
      // it opened.
      int start_line = line;
      std::string word;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        // A backslash that is the very last character has nothing to escape; it is kept as text
        // and the string then fails as unterminated.
        if (d == '\\' && i + 1 < text.size()) {
          // An escaped quote or backslash stands for itself; other escapes stay as written, for
          // the plug-in that reads them (record text keeps its own escapes).
          char e = text[i + 1];
          if (e == '"' || e == '\\') {
            word.push_back(e);
          } else {
            word.push_back(d);
            word.push_back(e);
          }
          // An escaped newline is skipped together with its backslash, so it has to be counted
          // here or later line numbers would be too low.
          if (e == '\n') ++line;
          i += 2;
          continue;
        }
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\n') ++line;
        word.push_back(d);
        ++i;
      }
      if (!closed) return Errorf("line %d: unterminated quoted string", start_line);
      // Built by hand because push would record the line where the string ended. Words after the
      // closing quote still count as the same line, even if the string spanned several.
      out.push_back(Token{TokenKind::kWord, std::move(word), start_line, line_start});
      line_start = false;
    } else {
      std::string word;
      while (i < text.size()) {
        char d = text[i];
        // These characters end a word without a space before them: "example.org{" is a word and an
        // opening brace. They can be part of a word only inside quotes.
        if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '{' || d == '}' || d == '"' || d == '#' ||
            d == ',')
          break;
        word.push_back(d);
        ++i;
      }
      push(TokenKind::kWord, std::move(word));
    }
  }
  // Even empty text yields this token, so Reader can look at the current token without a bounds
  // check.
  out.push_back(Token{TokenKind::kEnd, "", line, true});
  return out;
}

class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<std::vector<ServerBlock>> Blocks() {
    std::vector<ServerBlock> blocks;
    while (Peek().Kind != TokenKind::kEnd) {
      ServerBlock block;
      block.Line = Peek().Line;
      // Line starts are not looked at here, so the addresses of one block may be spread over
      // several lines.
      while (Peek().Kind == TokenKind::kWord) {
        if (Peek().Text.empty()) return Errorf("line %d: a server address cannot be empty", Peek().Line);
        block.Keys.push_back(Take().Text);
      }
      if (block.Keys.empty()) return Errorf("line %d: expected a server address, found %q", Peek().Line, Peek().Text);
      if (Peek().Kind != TokenKind::kOpen) return Errorf("line %d: expected \"{\" after the server address", Peek().Line);
      Take();
      BRINMOR_TRY_ASSIGN(block.Directives, Directives(1));
      blocks.push_back(std::move(block));
    }
    return blocks;
  }

 private:
  const Token& Peek() const { return tokens_[at_]; }
  // Stays on the end token once it is reached, so the index never leaves the vector.
  Token Take() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }

  // Directives up to and including the closing brace of the block.
  Result<std::vector<Directive>> Directives(int depth) {
    // Each nested block is one more recursive call, so the limit also bounds the stack. A server
    // block's own directives are at depth 1.
    if (depth > kMaxServerTextDepth) return Errorf("line %d: blocks nested too deeply", Peek().Line);
    std::vector<Directive> out;
    for (;;) {
      // The reference stays valid across Take, which moves the index and leaves the tokens in
      // place.
      const Token& t = Peek();
      if (t.Kind == TokenKind::kClose) {
        Take();
        return out;
      }
      if (t.Kind == TokenKind::kEnd) return Errorf("line %d: unexpected end of input: missing \"}\"", t.Line);
      if (t.Kind == TokenKind::kOpen) return Errorf("line %d: unexpected \"{\"", t.Line);
      if (t.Text.empty()) return Errorf("line %d: a directive needs a name", t.Line);
      Directive d;
      d.Line = t.Line;
      d.Name = Take().Text;
      // Arguments run to the end of the line (a quoted string may span lines).
      while (Peek().Kind == TokenKind::kWord && !Peek().LineStart) d.Args.push_back(Take().Text);
      // The brace must be on the directive's own line. One that starts the next line is left for
      // the following round, which reports it as unexpected.
      if (Peek().Kind == TokenKind::kOpen && !Peek().LineStart) {
        Take();
        BRINMOR_TRY_ASSIGN(d.Block, Directives(depth + 1));
      }
      out.push_back(std::move(d));
    }
  }

  std::vector<Token> tokens_;
  size_t at_ = 0;
};

}  // namespace

Result<std::vector<ServerBlock>> ParseServerText(std::string_view text) {
  // Tested before any work, so memory and time spent on tokens stay bounded.
  if (text.size() > kMaxServerTextSize) return Errorf("configuration text larger than %d bytes", int(kMaxServerTextSize));
  BRINMOR_TRY_ASSIGN(std::vector<Token> tokens, Tokenise(text));
  Reader reader(std::move(tokens));
  return reader.Blocks();
}

Result<ServerAddress> ParseServerAddress(std::string_view key) {
  ServerAddress out;
  std::string_view rest = key;
  if (size_t s = rest.find("://"); s != std::string_view::npos) {
    out.Scheme = std::string(rest.substr(0, s));
    rest = rest.substr(s + 3);
  } else {
    out.Scheme = "dns";
  }
  if (out.Scheme == "dns") {
    out.Port = 53;
  } else if (out.Scheme == "tls") {
    out.Port = 853;
  } else if (out.Scheme == "https") {
    out.Port = 443;
  } else {
    return Errorf("unsupported scheme %q in server address %q", out.Scheme, std::string(key));
  }
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Requiring the number to reach the end refuses "53x". The value is read into a wider type so
    // that 70000 is seen as too large rather than cut down to 4464.
    if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535)
      return Errorf("invalid port in server address %q", std::string(key));
    out.Port = static_cast<uint16_t>(value);
    rest = rest.substr(0, colon);
  }
  // A key with only a port, such as ":5353", means the root zone. The zone is never empty from
  // here on, which back() below needs.
  out.Zone = rest.empty() ? "." : std::string(rest);
  if (out.Zone.back() != '.') out.Zone.push_back('.');
  return out;
}

}  // namespace brinmor::servers::dns
