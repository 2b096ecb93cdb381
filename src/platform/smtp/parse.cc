/*
 * Takes SMTP command text apart: ParseCmd separates the verb from its argument, ParseArgs reads
 * the parameters, and Parser takes an address off the front of its view. Each Parser method here
 * removes what it accepts from s_, so after a path the rest of the text is still there to parse;
 * after a failure s_ may be partly consumed.
 */
#include "platform/smtp/parse.h"

#include <algorithm>
#include <cctype>

#include "platform/base/format.h"

namespace brinmor::platform::smtp {

namespace {

// The cast matters: toupper is undefined for negative values, which bytes above 127 become where
// char is signed.
std::string ParseUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for anything else, lower-case a to f included: xtext is defined with upper-case
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Command> ParseCmd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Comes first because the rules below expect a space after four letters and would refuse this
  // eight-letter verb. Text after it is dropped.
  if (line.size() >= 8 && ParseUpper(line.substr(0, 8)) == "STARTTLS") return Command{"STARTTLS", ""};
  // A blank line is an empty Command, not an error, so the caller has to expect an empty verb.
  if (line.empty()) return Command{};
  if (line.size() < 4) return std::unexpected(Errorf("command too short: %q", std::string(line)));
  if (line.size() == 4) return Command{ParseUpper(line), ""};
  if (line.size() == 5) return std::unexpected(Errorf("mangled command: %q", std::string(line)));
  // The verb is upper-cased and the argument keeps its case: "mail FROM:<a@b> " gives "MAIL" and
  // "FROM:<a@b>".
  if (line[4] == ' ') return Command{ParseUpper(line.substr(0, 4)), std::string(Trim(line.substr(5)))};
  return std::unexpected(Errorf("mangled command: %q", std::string(line)));
}

// "size=100 X" gives SIZE with "100" and X with an empty value. A key given twice keeps its last
// value.
Result<std::map<std::string, std::string>> ParseArgs(std::string_view text) {
  std::map<std::string, std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // Only trailing white space was left.
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      args[ParseUpper(word)] = "";
      continue;
    }
    if (word.find('=', eq + 1) != std::string_view::npos)
      return std::unexpected(Errorf("failed to parse ESMTP parameter %q", std::string(word)));
    args[ParseUpper(word.substr(0, eq))] = std::string(word.substr(eq + 1));
  }
  return args;
}

// Without a space, find gives npos and substr takes the whole text. A leading space leaves an
// empty name, which is refused.
Result<std::string> ParseHelloArgument(std::string_view arg) {
  std::string_view name = arg.substr(0, arg.find(' '));
  if (name.empty()) return std::unexpected(Error("invalid domain"));
  return std::string(name);
}

// The result is a view into `text`. When the text equals the prefix it is present but empty, so
// test the optional, not the view.
std::optional<std::string_view> CutPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  return text.substr(prefix.size());
}

// Bytes above 127 fail whether char is signed (below 32) or not (above 126). Empty text passes.
bool IsPrintableASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

// "+2B" decodes to 2 * 16 + 11 = 43, a plus sign; "+80" is 128, beyond ASCII, and is refused.
Result<std::string> DecodeXtext(std::string_view text) {
  if (text.find('+') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '+') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(Error("incomplete hexchar"));
    int code = hi * 16 + lo;
    if (code > 0x7F) return std::unexpected(Error("invalid hexchar"));
    out.push_back(static_cast<char>(code));
    // Skips the two digits; the loop's own step skips the plus sign.
    i += 2;
  }
  return out;
}

Result<std::string> Parser::ParseReversePath() {
  if (s_.starts_with("<>")) {
    s_.remove_prefix(2);
    return std::string();
  }
  return ParsePath();
}

Result<std::string> Parser::ParseForwardPath() {
  // The one path accepted without a domain. Its 12 characters include the brackets, so the 10
  // between them are returned in the client's own casing.
  if (s_.size() >= 12 && CutPrefixFold(s_, "<postmaster>")) {
    std::string path(s_.substr(1, 10));
    s_.remove_prefix(12);
    return path;
  }
  return ParsePath();
}

// Brackets are optional, but an opened one must be closed. A leading source route is dropped up to
// its colon: "<@a,@b:user@c>" gives "user@c".
Result<std::string> Parser::ParsePath() {
  bool bracket = false;
  if (s_.starts_with('<')) {
    bracket = true;
    s_.remove_prefix(1);
  }
  if (s_.starts_with('@')) {
    size_t colon = s_.find(':');
    if (colon == std::string_view::npos) return std::unexpected(Error("malformed source route"));
    s_.remove_prefix(colon + 1);
  }
  BRINMOR_TRY_ASSIGN(std::string mailbox, ParseMailbox());
  if (bracket) {
    if (!s_.starts_with('>')) return std::unexpected(Error("missing closing '>'"));
    s_.remove_prefix(1);
  }
  return mailbox;
}

Result<std::string> Parser::ParseMailbox() {
  BRINMOR_TRY_ASSIGN(std::string local, ParseLocalPart());
  if (local.empty()) return std::unexpected(Error("local part is empty"));
  if (!s_.starts_with('@')) return std::unexpected(Error("expected '@'"));
  s_.remove_prefix(1);
  // The domain runs to the first space, tab or '>', or to the end. The '>' stays in s_ for
  // ParsePath to check.
  size_t end = s_.find_first_of(" \t>");
  if (end == std::string_view::npos) end = s_.size();
  if (end == 0) return std::unexpected(Error("domain is empty"));
  std::string mailbox = local + "@" + std::string(s_.substr(0, end));
  s_.remove_prefix(end);
  return mailbox;
}

// The quoted form loses its quotes and escaping backslashes and may hold an '@'. The plain form
// stops before the first '@'; it may come back empty, which ParseMailbox refuses.
Result<std::string> Parser::ParseLocalPart() {
  std::string out;
  if (s_.starts_with('"')) {
    s_.remove_prefix(1);
    while (!s_.empty()) {
      char c = s_.front();
      s_.remove_prefix(1);
      if (c == '"') return out;
      if (c == '\\') {
        // A backslash with nothing after it ends in the malformed error below.
        if (s_.empty()) break;
        c = s_.front();
        s_.remove_prefix(1);
      }
      out.push_back(c);
    }
    return std::unexpected(Error("malformed quoted local part"));
  }
  size_t i = 0;
  for (; i < s_.size() && s_[i] != '@'; ++i) {
    static constexpr std::string_view kRefused = "\t \"(),:;<>[\\]";
    if (kRefused.find(s_[i]) != std::string_view::npos)
      return std::unexpected(Errorf("invalid character in local part: %q", std::string(1, s_[i])));
  }
  out.assign(s_.substr(0, i));
  s_.remove_prefix(i);
  return out;
}

}  // namespace brinmor::platform::smtp
