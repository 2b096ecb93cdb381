#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::platform::tmpl {

// What an HTML template writes, followed as a browser's tokenizer reads it, so that each value
// an action prints is escaped for the place it lands in:
//   element text (and the text of title and textarea)   HTML-escaped
//   a quoted or unquoted attribute value                 attribute-escaped
//   a URL attribute (href, src, action, ...)             http, https and mailto URLs and relative
//                                                        ones kept, percent-escaped; any other
//                                                        scheme replaced by kUnsafeURL
//   script and style bodies, event-handler (on*), style, srcset and srcdoc attributes, comments,
//   tag and attribute names                              refused: the execution fails
// The template's own text is trusted and written as it stands; it only moves the context.
class HTMLEscaper {
 public:
  // What a URL from a value becomes when its scheme is not allowed: a fragment, which leads nowhere.
  static constexpr std::string_view kUnsafeURL = "#brinmor-unsafe-url";

  // Appends template text to out. Fails when the text completes a URL whose scheme a value helped
  // to make and that is not allowed.
  Status Text(std::string_view text, std::string& out);
  // Appends a printed value, escaped for the context it lands in, or fails where values are refused.
  Status Value(std::string_view value, std::string& out);
  // The checks of a value left open at the end of the output.
  Status Finish();

 private:
  enum class State {
    kText, kTagOpen, kEndTagOpen, kTagName, kBeforeAttrName, kAttrName, kAfterAttrName, kBeforeAttrValue,
    kAttrValueDouble, kAttrValueSingle, kAttrValueUnquoted, kMarkup, kComment, kBogusComment,
    kRawText, kRawLess, kRawLessSlash, kRawEndName,
  };
  enum class AttrKind { kPlain, kURL, kRefused };

  Status Scan(std::string_view text);
  Status Step(char c);
  // Enters a tag or attribute name that begins with c.
  void BeginName(State state, char c, bool end_tag);
  void EndTag();
  void BeginValue();
  Status EndValue();
  bool InValue() const;
  // A value in a URL attribute, escaped as a URL (not yet for the attribute).
  Result<std::string> URLValue(std::string_view value) const;

  State state_ = State::kText;
  bool end_tag_ = false;
  std::string tag_;        // the current tag's name, lower case
  std::string raw_elem_;   // the element whose raw text we are in (script, style, title, ...)
  size_t raw_match_ = 0;   // how much of "</" raw_elem_ has been seen
  std::string attr_;       // the current attribute's name, lower case
  AttrKind attr_kind_ = AttrKind::kPlain;
  std::string value_;      // the current URL attribute's value as written so far
  bool value_has_data_ = false;
  int dashes_ = 0;         // '-' seen in a row inside a comment
  std::string markup_;     // what follows "<!" so far
};

}  // namespace brinmor::platform::tmpl
