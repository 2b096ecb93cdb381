/*
 * Follows a template's output one character at a time through an HTML tokenizer state machine, and
 * uses the state reached to decide how an interpolated value is written. Template text goes to out
 * unchanged and is then stepped through the machine; a value is not stepped, but is escaped or
 * refused according to the current state. State persists between calls, so a tag or attribute may
 * be split over several pieces of text, and pieces must arrive in output order. Inside an
 * attribute, text and escaped values collect in one buffer, which is decoded and checked for its
 * URL scheme when the value closes. Finish must come last, to run that check on a value still
 * open.
 */
#include "platform/template/html.h"

#include <array>
#include <cstdint>
#include <optional>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/template/funcs.h"

namespace brinmor::platform::tmpl {

namespace {

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Folds ASCII letters only, whatever the locale; other bytes pass through, so names compare byte
// for byte.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Elements whose content the tokenizer reads as raw text up to their end tag. Values are refused
// in the first two, whose content is code; in the others the text escaping keeps them inert.
bool IsRawTextElement(std::string_view tag) {
  static constexpr std::array<std::string_view, 10> kRaw = {"script", "style", "textarea", "title", "xmp",
                                                            "iframe", "noembed", "noframes", "noscript", "plaintext"};
  for (std::string_view r : kRaw)
    if (tag == r) return true;
  return false;
}
bool IsCodeElement(std::string_view tag) { return tag == "script" || tag == "style"; }

// An unquoted value also ends at a blank, and "=" and "`" confuse some parsers there.
void AppendEscaped(std::string& out, std::string_view s, bool unquoted) {
  if (!unquoted) {
    out += HtmlEscape(s);
    return;
  }
  // Copies runs between special characters through HtmlEscape and writes the specials as decimal
  // references: "a b=c" becomes "a&#32;b&#61;c". The last run, possibly the whole value, is
  // flushed after the loop.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!IsSpace(c) && c != '=' && c != '`') continue;
    out += HtmlEscape(s.substr(start, i - start));
    out += Sprintf("&#%d;", static_cast<int>(c));
    start = i + 1;
  }
  out += HtmlEscape(s.substr(start));
}

bool Unreserved(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// Takes an unsigned char so that c >> 4 stays within 0 to 15 for bytes above 0x7F; a negative char
// would index outside kHex. The byte 0xC3 gives "%C3".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// A value in the path of a URL: the characters that may stand there unescaped stay (an escape
// already made stays too), everything else is percent-escaped.
std::string NormalizeURL(std::string_view s) {
  static constexpr std::string_view kReserved = "!#$&'()*+,/:;=?@[]";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (Unreserved(c) || kReserved.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      // Only the '%' is copied here; the two hex digits are unreserved and follow in the next
      // turns. "%2F" stays as it is, while "50%" becomes "50%25".
      out += c;
    } else {
      AppendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A value in the query or fragment of a URL: one component, so every reserved character is escaped.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else {
      AppendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// An attribute value as the browser reads it: numeric character references and the named ones
// that can shape a URL's scheme or parts are decoded; others stay as written.
std::string DecodeReferences(std::string_view s) {
  struct Named {
    std::string_view Name;
    std::string_view Text;
  };
  // The names include their semicolon, so "&colon" without one stays as written.
  static constexpr std::array<Named, 12> kNamed = {{{"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""},
                                                    {"apos;", "'"}, {"colon;", ":"}, {"sol;", "/"}, {"quest;", "?"},
                                                    {"num;", "#"}, {"Tab;", "\t"}, {"NewLine;", "\n"},
                                                    {"percnt;", "%"}}};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t j = hex ? 2 : 1;
      uint32_t cp = 0;
      size_t digits = 0;
      while (j < rest.size()) {
        int d = hex ? HexDigit(rest[j]) : (rest[j] >= '0' && rest[j] <= '9' ? rest[j] - '0' : -1);
        if (d < 0) break;
        // Stops accumulating once past 0x10FFFF, so a long run of digits can't wrap round to a
        // small code point; the remaining digits are still consumed.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        ++j;
        ++digits;
      }
      if (digits > 0) {
        // The semicolon is optional for numeric references. For "&#58;", rest is "#58;" and j ends
        // at 4, so i moves on by 5, counting the '&'.
        if (j < rest.size() && rest[j] == ';') ++j;
        AppendUtf8(out, cp == 0 ? 0xFFFD : cp);
        i += 1 + j;
        continue;
      }
    } else {
      bool found = false;
      for (const Named& n : kNamed) {
        if (rest.starts_with(n.Name)) {
          out += n.Text;
          i += 1 + n.Name.size();
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    // An '&' that starts no known reference is copied alone and scanning resumes right after it.
    // Decoded text is never scanned again: "&amp;#58;" yields "&#58;", not ":".
    out += s[i++];
  }
  return out;
}

// The URL without what browsers drop before it (spaces and control characters).
std::string_view TrimURL(std::string_view url) {
  // The cast keeps bytes above 0x7F from comparing as negative and being dropped as control
  // characters.
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  return url.substr(i);
}

// An allow list compared without regard to ASCII case: a scheme with a tab or other stray
// character inside it matches nothing and counts as not allowed.
bool AllowedScheme(std::string_view scheme) {
  std::string s = ToLower(scheme);
  return s == "http" || s == "https" || s == "mailto";
}

// The scheme of a URL, when what is written so far already decides it ("" for a relative URL),
// or nothing while it may still become one.
std::optional<std::string_view> SchemeOf(std::string_view url) {
  url = TrimURL(url);
  // The first delimiter decides: "mailto:x" gives "mailto", "/a:b" gives "" because the slash
  // comes first, and "java" gives nothing yet. The result is a view into url, so the caller's
  // string must outlive it.
  size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos) return std::nullopt;
  if (url[end] != ':') return std::string_view();
  return url.substr(0, end);
}

bool IsURLAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kURL = {
      "href", "src", "action", "formaction", "cite", "data", "poster", "background", "longdesc",
      "usemap", "codebase", "manifest", "icon", "ping", "profile", "classid", "xmlns"};
  for (std::string_view u : kURL)
    if (name == u) return true;
  // The substring test widens the list to compound names such as "image-url".
  return name.find("url") != std::string_view::npos || name.find("uri") != std::string_view::npos;
}

}  // namespace

Status HTMLEscaper::Text(std::string_view text, std::string& out) {
  // The text is appended before it is scanned, so out already holds it when Scan fails.
  out += text;
  return Scan(text);
}

Status HTMLEscaper::Scan(std::string_view text) {
  for (char c : text) BRINMOR_TRY(Step(c));
  return Ok();
}

bool HTMLEscaper::InValue() const {
  return state_ == State::kAttrValueDouble || state_ == State::kAttrValueSingle ||
         state_ == State::kAttrValueUnquoted;
}

void HTMLEscaper::EndTag() {
  // An end tag never opens raw text; without the end_tag_ test, "</title>" would put the machine
  // back into the title's content.
  if (!end_tag_ && IsRawTextElement(tag_)) {
    raw_elem_ = tag_;
    state_ = State::kRawText;
  } else {
    state_ = State::kText;
  }
}

void HTMLEscaper::BeginValue() {
  // Data attributes are inert for the browser but often read by scripts as what they name.
  std::string_view name = attr_;
  // The prefixes come off before classification, "data-" first: "data-href" and "xlink:href" are
  // both judged as "href". The refused names are tested before the URL ones, so a name beginning
  // with "on" that also contains "url" is still refused.
  if (name.starts_with("data-")) name.remove_prefix(5);
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos && name != "xmlns") name.remove_prefix(colon + 1);
  if (name.starts_with("on") || name == "style" || name == "srcset" || name == "imagesrcset" || name == "srcdoc") {
    attr_kind_ = AttrKind::kRefused;
  } else if (IsURLAttribute(name)) {
    attr_kind_ = AttrKind::kURL;
  } else {
    attr_kind_ = AttrKind::kPlain;
  }
  value_.clear();
  value_has_data_ = false;
}

Status HTMLEscaper::EndValue() {
  // Read before the flag is cleared. Only values that received data are checked; a scheme written
  // wholly by the template passes.
  bool check = attr_kind_ == AttrKind::kURL && value_has_data_;
  value_has_data_ = false;
  if (!check) return Ok();
  // A value may have begun a scheme that the template's text then finished ("java{{.}}script:").
  std::string url = DecodeReferences(value_);
  // The scheme points into url, which is why the decoded text is kept in a local. With "java"
  // printed and "script:x" following as text, the buffer reads "javascript:x" and the check fails
  // here, though neither piece decided the scheme alone.
  std::optional<std::string_view> scheme = SchemeOf(url);
  if (scheme && !scheme->empty() && !AllowedScheme(*scheme))
    return Errorf("a value made the %s attribute a %q URL, which is not allowed", attr_, std::string(*scheme));
  return Ok();
}

// The assignment replaces the previous name. Callers starting an attribute pass end_tag_ back in,
// so that the closing '>' still knows which kind of tag it ends.
void HTMLEscaper::BeginName(State state, char c, bool end_tag) {
  state_ = state;
  end_tag_ = end_tag;
  (state == State::kTagName ? tag_ : attr_).assign(1, Lower(c));
}

Status HTMLEscaper::Step(char c) {
  switch (state_) {
    case State::kText:
      if (c == '<') state_ = State::kTagOpen;
      return Ok();
    case State::kTagOpen:
      if (IsLetter(c)) {
        BeginName(State::kTagName, c, false);
      } else if (c == '/') {
        state_ = State::kEndTagOpen;
      } else if (c == '!') {
        state_ = State::kMarkup;
        markup_.clear();
      } else if (c == '?') {
        state_ = State::kBogusComment;
      } else {
        state_ = State::kText;
        // The character is read again as text, so in "<<b" the second '<' can open a tag. Each
        // such re-read enters a state that consumes the character, so the recursion goes one level
        // deep.
        return Step(c);
      }
      return Ok();
    case State::kEndTagOpen:
      if (IsLetter(c)) {
        BeginName(State::kTagName, c, true);
      } else if (c == '>') {
        state_ = State::kText;
      } else {
        state_ = State::kBogusComment;
      }
      return Ok();
    case State::kTagName:
      if (IsSpace(c) || c == '/') {
        state_ = State::kBeforeAttrName;
      } else if (c == '>') {
        EndTag();
      } else {
        tag_ += Lower(c);
      }
      return Ok();
    case State::kBeforeAttrName:
      if (IsSpace(c) || c == '/') return Ok();
      if (c == '>') {
        EndTag();
      } else {
        BeginName(State::kAttrName, c, end_tag_);
      }
      return Ok();
    case State::kAttrName:
      if (IsSpace(c)) {
        state_ = State::kAfterAttrName;
      } else if (c == '/') {
        state_ = State::kBeforeAttrName;
      } else if (c == '=') {
        state_ = State::kBeforeAttrValue;
      } else if (c == '>') {
        EndTag();
      } else {
        attr_ += Lower(c);
      }
      return Ok();
    case State::kAfterAttrName:
      if (IsSpace(c)) return Ok();
      if (c == '/') {
        state_ = State::kBeforeAttrName;
      } else if (c == '=') {
        state_ = State::kBeforeAttrValue;
      } else if (c == '>') {
        EndTag();
      } else {
        BeginName(State::kAttrName, c, end_tag_);
      }
      return Ok();
    case State::kBeforeAttrValue:
      if (IsSpace(c)) return Ok();
      if (c == '>') {
        EndTag();
        return Ok();
      }
      // Must run before the first character is stored, because it clears value_. An unquoted value
      // has no opening delimiter, so its first character is already content.
      BeginValue();
      if (c == '"') {
        state_ = State::kAttrValueDouble;
      } else if (c == '\'') {
        state_ = State::kAttrValueSingle;
      } else {
        state_ = State::kAttrValueUnquoted;
        value_ += c;
      }
      return Ok();
    case State::kAttrValueDouble:
    case State::kAttrValueSingle:
      if (c == (state_ == State::kAttrValueDouble ? '"' : '\'')) {
        state_ = State::kBeforeAttrName;
        return EndValue();
      }
      value_ += c;
      return Ok();
    case State::kAttrValueUnquoted:
      if (IsSpace(c) || c == '>') {
        // Set first because EndTag, when '>' also closes the tag, overrides it with text or raw
        // text. A '/' doesn't end an unquoted value.
        state_ = State::kBeforeAttrName;
        BRINMOR_TRY(EndValue());
        if (c == '>') EndTag();
        return Ok();
      }
      value_ += c;
      return Ok();
    case State::kMarkup:
      // "<!--" opens a comment; anything else after "<!" (a doctype) is read up to '>'.
      if (c == '-' && markup_.empty()) {
        // Remembers the first '-'; only a second one directly after it opens a comment.
        markup_ += c;
        return Ok();
      }
      if (c == '-') {
        state_ = State::kComment;
        dashes_ = 2;  // "<!-->" and "<!--->" end at once
        return Ok();
      }
      state_ = State::kBogusComment;
      return Step(c);
    case State::kComment:
      if (c == '-') {
        ++dashes_;
      } else if (c == '>' && dashes_ >= 2) {
        state_ = State::kText;
      } else {
        dashes_ = 0;
      }
      return Ok();
    case State::kBogusComment:
      if (c == '>') state_ = State::kText;
      return Ok();
    case State::kRawText:
      // No end tag closes plaintext, so that state is never left.
      if (c == '<' && raw_elem_ != "plaintext") state_ = State::kRawLess;
      return Ok();
    case State::kRawLess:
      if (c == '/') {
        state_ = State::kRawLessSlash;
        raw_match_ = 0;
        return Ok();
      }
      state_ = State::kRawText;
      return Step(c);
    case State::kRawLessSlash:
    case State::kRawEndName:
      if (raw_match_ < raw_elem_.size()) {
        // Matches the end tag's name letter by letter, ignoring case. On a mismatch the character
        // is read again as raw text, so in "</sc</script>" the second '<' starts a new attempt. A
        // full match also needs a delimiter next: "</scripts>" doesn't close script.
        if (Lower(c) == raw_elem_[raw_match_]) {
          ++raw_match_;
          state_ = State::kRawEndName;
          return Ok();
        }
      } else if (IsSpace(c) || c == '/' || c == '>') {
        // Copied before raw_elem_ is cleared. The end tag may carry blanks or attributes, so
        // unless '>' came at once it is read on like any other tag, with end_tag_ set.
        tag_ = raw_elem_;
        end_tag_ = true;
        raw_elem_.clear();
        state_ = c == '>' ? State::kText : State::kBeforeAttrName;
        return Ok();
      }
      state_ = State::kRawText;
      return Step(c);
  }
  return Ok();
}

Result<std::string> HTMLEscaper::URLValue(std::string_view value) const {
  std::string so_far = DecodeReferences(value_);
  // What browsers drop at the start of a URL is dropped here too, rather than escaped into it.
  if (TrimURL(so_far).empty()) value = TrimURL(value);
  std::optional<std::string_view> scheme = SchemeOf(so_far);
  if (!scheme) {
    // The value may begin the scheme, or be all of it.
    std::string joined = so_far + std::string(value);
    std::optional<std::string_view> made = SchemeOf(joined);
    if (made && !made->empty() && !AllowedScheme(*made)) return std::string(kUnsafeURL);
    // Still undecided, so so_far has no '?' or '#' and the value belongs to the scheme or path. If
    // later text completes a scheme, EndValue checks it.
    return NormalizeURL(value);
  }
  if (!scheme->empty() && !AllowedScheme(*scheme))
    return Errorf("values are refused in a %q URL (attribute %s)", std::string(*scheme), attr_);
  // After "/s?q=" the value "a&b" becomes "a%26b", so it can't add a parameter; in a path the '&'
  // would stay.
  if (so_far.find_first_of("?#") != std::string::npos) return QueryEscape(value);
  return NormalizeURL(value);
}

Status HTMLEscaper::Value(std::string_view value, std::string& out) {
  switch (state_) {
    case State::kText:
      AppendEscaped(out, value, false);
      return Ok();
    case State::kRawText:
      if (IsCodeElement(raw_elem_)) return Errorf("values are refused in the body of <%s>", raw_elem_);
      AppendEscaped(out, value, false);
      return Ok();
    case State::kRawLess:
    case State::kRawLessSlash:
    case State::kRawEndName:
      return Errorf("values are refused in the end tag of <%s>", raw_elem_);
    case State::kMarkup:
    case State::kComment:
    case State::kBogusComment:
      return Error("values are refused in HTML comments and declarations");
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
    case State::kBeforeAttrName:
    case State::kAttrName:
    case State::kAfterAttrName:
      return Error("values are refused inside a tag, except in attribute values");
    case State::kBeforeAttrValue:
      // Nothing written leaves the browser still before the value, as we are.
      if (value.empty()) return Ok();
      // The value itself starts an unquoted attribute value, as in href={{.}}; any template text
      // up to the next blank or '>' continues it.
      BeginValue();
      state_ = State::kAttrValueUnquoted;
      break;
    case State::kAttrValueDouble:
    case State::kAttrValueSingle:
    case State::kAttrValueUnquoted:
      break;
  }
  if (attr_kind_ == AttrKind::kRefused) return Errorf("values are refused in the %s attribute", attr_);
  std::string text(value);
  if (attr_kind_ == AttrKind::kURL) {
    BRINMOR_TRY_ASSIGN(text, URLValue(value));
  }
  std::string escaped;
  // Attribute escaping comes after URL escaping, since the browser undoes them in the reverse
  // order: an '&' kept by NormalizeURL is written as "&amp;".
  AppendEscaped(escaped, text, state_ == State::kAttrValueUnquoted);
  out += escaped;
  // Stored in escaped form, like the template text around it, so that one DecodeReferences pass
  // recovers what the browser sees.
  value_ += escaped;
  value_has_data_ = true;
  return Ok();
}

Status HTMLEscaper::Finish() {
  if (InValue()) return EndValue();
  return Ok();
}

}  // namespace brinmor::platform::tmpl
