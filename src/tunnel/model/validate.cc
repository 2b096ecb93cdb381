/*
 * Checks the fields of a tunnel request and stops at the first fault. The list checks test the
 * count first, then walk the elements and put the index in the error; endpoint names are split at
 * dots and handed to the DNS label check. Custom domains are tested by a small mail-address
 * parser: ParseSingleAddress drives an AddressReader, a cursor that each step moves forward and
 * that AddrSpec puts back on failure.
 */
#include "tunnel/model/validate.h"

#include "platform/base/format.h"
#include "platform/net/ip.h"

namespace brinmor::tunnel::model {

namespace {

bool LabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Lower-case letters, digits and hyphens, starting and ending with a letter or digit; `max`
// bounds the length (0: no bound).
bool MatchesLabel(std::string_view s, size_t max) {
  if (s.empty() || (max != 0 && s.size() > max)) return false;
  // With one character front and back are the same byte, so "a" passes and "-" fails.
  if (s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!LabelChar(c)) return false;
  return true;
}

// "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"
bool IsLabel(std::string_view s) { return MatchesLabel(s, kMaxLabelLength); }
// "^_[a-z0-9]([a-z0-9-]*[a-z0-9])?$"
bool IsServiceLabel(std::string_view s) { return !s.empty() && s[0] == '_' && MatchesLabel(s.substr(1), 0); }

}  // namespace

brinmor::Status ValidateTags(const std::vector<std::string>& tags) {
  // The count comes first, so 101 empty tags are reported as too many, not as an empty tag. Beyond
  // length, the content of a tag is free.
  if (tags.size() > kMaxTags) return Errorf("too many tags: %d > %d", tags.size(), kMaxTags);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].empty()) return Errorf("tag at index %d is empty", i);
    if (tags[i].size() > kMaxTagLength)
      return Errorf("tag at index %d exceeds max length: %d > %d", i, tags[i].size(), kMaxTagLength);
  }
  return Ok();
}

brinmor::Status ValidateDNSLabel(std::string_view label) {
  if (label.empty()) return Ok();
  // Length is tested before the characters and counts the underscore, so "_" plus 63 letters is 64
  // bytes and refused. This is why IsServiceLabel needs no bound of its own.
  if (label.size() > kMaxLabelLength)
    return Errorf("DNS label exceeds max length: %d > %d", label.size(), kMaxLabelLength);
  if (label.front() == '_') {
    if (!IsServiceLabel(label)) return Errorf("invalid RFC 8552 service label: %s", label);
    return Ok();
  }
  if (!IsLabel(label)) return Errorf("DNS label contains invalid characters: %s", label);
  return Ok();
}

brinmor::Status ValidateSubdomain(std::string_view subdomain) {
  if (subdomain.empty()) return Ok();
  if (subdomain.size() > kMaxLabelLength)
    return Errorf("subdomain exceeds max length: %d > %d", subdomain.size(), kMaxLabelLength);
  // IsLabel knows no dot or underscore, so "a.b" and "_dmarc" are refused here although both are
  // valid endpoint names.
  if (!IsLabel(subdomain)) return Errorf("subdomain contains invalid characters: %s", subdomain);
  return Ok();
}

brinmor::Status ValidateEndpointName(std::string_view name) {
  // "@" stands for the apex only as the whole name; in "@.www" it is an ordinary label and fails.
  if (name == "@") return Ok();
  if (name.empty()) return Errorf("endpoint must not be empty; use %q for the apex domain", "@");
  size_t index = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // ValidateDNSLabel accepts empty text, so empty labels must be caught before the call. In
    // "a..b" the second label is empty, giving position 1; in "a.b." the text after the last dot
    // is, giving position 2.
    if (label.empty()) return Errorf("endpoint contains empty label at position %d: %s", index, name);
    if (auto st = ValidateDNSLabel(label); !st.has_value())
      return Errorf("invalid endpoint label at index %d in %s: %w", index, name, st.error());
    if (dot == std::string_view::npos) return Ok();
    start = dot + 1;
    ++index;
  }
}

brinmor::Status ValidateEndpoints(const std::vector<std::string>& endpoints) {
  if (endpoints.size() > kMaxEndpoints) return Errorf("too many endpoints: %d > %d", endpoints.size(), kMaxEndpoints);
  for (size_t i = 0; i < endpoints.size(); ++i)
    if (auto st = ValidateEndpointName(endpoints[i]); !st.has_value())
      return Errorf("invalid endpoint at index %d: %w", i, st.error());
  return Ok();
}

brinmor::Status ValidateCustomDomains(const std::vector<std::string>& domains) {
  if (domains.size() > kMaxCustomDomains)
    return Errorf("too many custom domains: %d > %d", domains.size(), kMaxCustomDomains);
  for (size_t i = 0; i < domains.size(); ++i) {
    if (domains[i].empty()) return Errorf("custom domain at index %d is empty", i);
    if (domains[i].size() > kMaxCustomDomainLength)
      return Errorf("custom domain at index %d exceeds max length: %d > %d", i, domains[i].size(),
                    kMaxCustomDomainLength);
    for (char c : domains[i]) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
      // control characters. Tabs are refused here even though the address reader would skip them.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return Errorf("custom domain at index %d holds a control character", i);
    }
    if (auto st = internal::ParseSingleAddress("test@" + domains[i]); !st.has_value())
      return Errorf("custom domain at index %d is invalid: %w", i, st.error());
  }
  return Ok();
}

brinmor::Status ValidateIPAddresses(const std::vector<std::string>& addresses) {
  if (addresses.size() > kMaxIPAddresses)
    return Errorf("too many IP addresses: %d > %d", addresses.size(), kMaxIPAddresses);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i].empty()) return Errorf("IP address at index %d is empty", i);
    if (!platform::net::IP::Parse(addresses[i]).has_value())
      return Errorf("IP address at index %d is invalid: %s", i, addresses[i]);
  }
  return Ok();
}

// Only the form of the entries is checked: empty lists pass, a range may appear in both lists, and
// AllowByDefault is not consulted.
brinmor::Status ValidateNetworkACL(const common::acl::NetworkACLConfig& acl) {
  for (size_t i = 0; i < acl.AllowedNets.size(); ++i)
    if (auto c = platform::net::CIDR::Parse(acl.AllowedNets[i]); !c.has_value())
      return Errorf("invalid allowed CIDR at index %d: %w", i, c.error());
  for (size_t i = 0; i < acl.DeniedNets.size(); ++i)
    if (auto c = platform::net::CIDR::Parse(acl.DeniedNets[i]); !c.has_value())
      return Errorf("invalid denied CIDR at index %d: %w", i, c.error());
  return Ok();
}

namespace internal {

namespace {

// A reader of one mail address (RFC 5322 addr-spec, optionally followed by a comment), as far as
// the custom-domain check needs it.
class AddressReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader. Copying a reader saves its
  // position.
  explicit AddressReader(std::string_view s) : s_(s) {}

  bool Empty() const { return s_.empty(); }
  // The caller must check Empty first; front() on an empty view is undefined.
  char Peek() const { return s_.front(); }
  bool Consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void SkipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }
  std::string_view Rest() const { return s_; }

  // Whitespace and comments; false for a comment that does not close.
  bool SkipCFWS() {
    // Spaces and comments may alternate, as in " (x) (y)"; the loop ends at the first byte that is
    // neither, or at the end of the text.
    for (;;) {
      SkipSpace();
      if (!Consume('(')) return true;
      if (!ConsumeComment()) return false;
    }
  }

  // After "(": up to the matching ")", with nesting and backslash escapes.
  bool ConsumeComment() {
    // The caller has already consumed the opening parenthesis, hence 1. For "a(b)c)" the depth
    // goes 1, 2, 1, 0 and the last ")" ends the comment.
    int depth = 1;
    while (!s_.empty()) {
      char c = s_.front();
      s_.remove_prefix(1);
      // The escaped byte is skipped unread, so "\)" does not close the comment; a backslash with
      // nothing after it fails.
      if (c == '\\') {
        if (s_.empty()) return false;
        s_.remove_prefix(1);
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  // A dot-atom: atext characters (visible ASCII other than the specials, and any byte of a
  // multi-byte character) and dots, with no leading, trailing or double dot.
  brinmor::Status DotAtom() {
    size_t i = 0;
    while (i < s_.size() && IsAtext(static_cast<unsigned char>(s_[i]))) ++i;
    if (i == 0) return Error("mail: invalid string");
    std::string_view atom = s_.substr(0, i);
    // The atom is consumed before its dots are checked, so a failure leaves the reader moved;
    // AddrSpec restores it.
    s_.remove_prefix(i);
    if (atom.front() == '.') return Error("mail: leading dot in atom");
    if (atom.find("..") != std::string_view::npos) return Error("mail: double dot in atom");
    if (atom.back() == '.') return Error("mail: trailing dot in atom");
    return Ok();
  }

  // "[" dtext "]" holding an IP address.
  brinmor::Status DomainLiteral() {
    Consume('[');
    size_t end = s_.find(']');
    if (end == std::string_view::npos) return Error("mail: unclosed domain-literal");
    std::string_view dtext = s_.substr(0, end);
    for (char c : dtext) {
      auto u = static_cast<unsigned char>(c);
      // The range also excludes the space, and "]" cannot occur because dtext ends at the first
      // one.
      if (u < 33 || u > 126 || c == '[' || c == '\\') return Errorf("mail: bad character in domain-literal: %q", std::string(1, c));
    }
    if (!platform::net::IP::Parse(dtext).has_value())
      return Errorf("mail: invalid IP address in domain-literal: %q", dtext);
    s_.remove_prefix(end + 1);
    return Ok();
  }

 private:
  static bool IsAtext(unsigned char c) {
    switch (c) {
      case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@': case '\\':
      case ',': case '"':
        return false;
      default:
        // A dot counts as atext here, so DotAtom collects the whole dotted run and checks dot
        // placement afterwards.
        return (c >= '!' && c <= '~') || c >= 0x80;
    }
  }

  std::string_view s_;
};

// local-part "@" domain; the reader stays where it was when it fails.
brinmor::Status AddrSpec(AddressReader& r) {
  // Saved by value so that fail can rewind past whatever was consumed.
  AddressReader start = r;
  auto fail = [&](Error e) {
    r = start;
    return brinmor::Status(e);
  };
  if (auto st = r.DotAtom(); !st.has_value()) return fail(st.error());
  if (!r.Consume('@')) return fail(Error("mail: missing @ in addr-spec"));
  r.SkipSpace();
  if (r.Empty()) return fail(Error("mail: no domain in addr-spec"));
  // Peek relies on the Empty check just above.
  auto st = r.Peek() == '[' ? r.DomainLiteral() : r.DotAtom();
  if (!st.has_value()) return fail(st.error());
  return Ok();
}

}  // namespace

brinmor::Status ParseSingleAddress(std::string_view text) {
  AddressReader r(text);
  r.SkipSpace();
  if (r.Empty()) return Error("mail: no address");
  // The specific reason is dropped: "test@a..test" fails in DotAtom with a double dot, yet the
  // caller sees the fixed text below.
  if (!AddrSpec(r).has_value()) {
    // Not an addr-spec. What is left would be a display name ("test") followed by "@", which
    // cannot begin an angle address either.
    return Error("mail: missing '@' or angle-addr");
  }
  r.SkipSpace();
  if (!r.Empty() && r.Peek() == '(') {
    r.Consume('(');
    if (!r.ConsumeComment()) return Error("mail: misformatted parenthetical comment");
  }
  // Takes any further comments, so "a.test (x) (y)" is accepted.
  if (!r.SkipCFWS()) return Error("mail: misformatted parenthetical comment");
  // Anything left means more than one address: "test@exa mple.test" stops at the space and reports
  // "mple.test".
  if (!r.Empty()) return Errorf("mail: expected single address, got %q", r.Rest());
  return Ok();
}

}  // namespace internal

}  // namespace brinmor::tunnel::model
