/*
 * Turns the bytes of a report document into a Feedback by walking a parsed XML tree.
 * DecodeFeedbackXML parses, checks the prolog, encoding and root, then hands the root to a chain
 * of Decode functions, one per report type, that mirrors the nesting of the structs. Each of them
 * passes EachChild a callback that picks a member by element name and fills it from Text, Integer
 * or the next Decode function. The first error stops the walk and travels back up, so the caller
 * gets either a whole report or an error, not a partial one.
 */
#include "mail/dmarc/feedback_xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::mail::dmarc {

namespace {

using pugi::xml_node;

// The element's name without its namespace prefix.
std::string_view LocalName(const xml_node& node) {
  std::string_view name = node.name();
  // Cuts at the first colon, so "d:feedback" gives "feedback". The view points into the parsed
  // document's memory and must not outlive it.
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's own character data, as written; text inside child elements is theirs.
std::string Text(const xml_node& node) {
  std::string out;
  for (const xml_node& child : node.children()) {
    // Pieces on either side of a child element are joined: "1<b>x</b>.0" gives "1.0". Comments are
    // not character data and add nothing.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// A decimal integer with an optional sign, white space around it allowed; empty is 0.
Status Integer(const xml_node& node, int64_t& out) {
  // Kept in a named local because the trimmed view below points into it, and because the error
  // message quotes the text before trimming.
  const std::string text = Text(node);
  std::string_view s = TrimSpace(text);
  if (s.empty()) {
    out = 0;
    return Ok();
  }
  const bool negative = s.front() == '-';
  // Strips one sign at most, so "+-5" leaves "-5", which then fails the digit check.
  std::string_view digits = s.front() == '+' || s.front() == '-' ? s.substr(1) : s;
  // The emptiness test matters for a lone "-": all_of is true for an empty range and would let it
  // through.
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  int64_t value = 0;
  if (all_digits) {
    // Parsed with its sign, so that the most negative value fits.
    const std::string_view signed_digits = negative ? s : digits;
    auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    // A value outside 64 bits, such as 9223372036854775808, comes back with an error code and
    // falls through to the message below, leaving out unchanged. A leading plus was dropped
    // earlier because from_chars does not accept one.
    if (ec == std::errc() && end == signed_digits.data() + signed_digits.size()) {
      out = value;
      return Ok();
    }
  }
  return Errorf("invalid integer %q in <%s>", text, LocalName(node));
}

// Visits the element's child elements by local name; fn returns an error to stop.
template <class F>
Status EachChild(const xml_node& node, F fn) {
  for (const xml_node& child : node.children()) {
    // Text and comments between elements are passed over here, so indentation in the document
    // never reaches fn.
    if (child.type() != pugi::node_element) continue;
    BRINMOR_TRY(fn(LocalName(child), child));
  }
  return Ok();
}

// As in the other decoders, an unknown name returns Ok and is skipped, and a repeated element
// overwrites the earlier value.
Status DecodeDateRange(const xml_node& node, DateRange& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "begin") return Integer(c, out.Begin);
    if (name == "end") return Integer(c, out.End);
    return Ok();
  });
}

// Text members are assigned, so the last one wins, but each error element adds an entry in
// document order. A second date_range is decoded into the same struct and replaces just the bounds
// it names.
Status DecodeMetadata(const xml_node& node, Metadata& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "org_name") out.OrgName = Text(c);
    else if (name == "email") out.Email = Text(c);
    else if (name == "extra_contact_info") out.ExtraContactInfo = Text(c);
    else if (name == "report_id") out.ReportID = Text(c);
    else if (name == "date_range") return DecodeDateRange(c, out.DateRange);
    else if (name == "error") out.Errors.push_back(Text(c));
    return Ok();
  });
}

Status DecodePolicyPublished(const xml_node& node, PolicyPublished& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "domain") out.Domain = Text(c);
    else if (name == "adkim") out.ADKIM = Text(c);
    else if (name == "aspf") out.ASPF = Text(c);
    else if (name == "p") out.Policy = Text(c);
    else if (name == "sp") out.SubdomainPolicy = Text(c);
    else if (name == "pct") return Integer(c, out.Percentage);
    else if (name == "fo") out.FailureOptions = Text(c);
    return Ok();
  });
}

Status DecodeReason(const xml_node& node, PolicyOverrideReason& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "type") out.Type = Text(c);
    else if (name == "comment") out.Comment = Text(c);
    return Ok();
  });
}

// The new reason is appended first and filled in place. The reference stays valid because
// DecodeReason does not touch the vector; an empty reason element still leaves an entry with blank
// members.
Status DecodePolicyEvaluated(const xml_node& node, PolicyEvaluated& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "disposition") out.Disposition = Text(c);
    else if (name == "dkim") out.DKIM = Text(c);
    else if (name == "spf") out.SPF = Text(c);
    else if (name == "reason") return DecodeReason(c, out.Reasons.emplace_back());
    return Ok();
  });
}

Status DecodeRow(const xml_node& node, Row& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "source_ip") out.SourceIP = Text(c);
    else if (name == "count") return Integer(c, out.Count);
    else if (name == "policy_evaluated") return DecodePolicyEvaluated(c, out.PolicyEvaluated);
    return Ok();
  });
}

Status DecodeIdentifiers(const xml_node& node, Identifiers& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "envelope_to") out.EnvelopeTo = Text(c);
    else if (name == "envelope_from") out.EnvelopeFrom = Text(c);
    else if (name == "header_from") out.HeaderFrom = Text(c);
    return Ok();
  });
}

Status DecodeDKIM(const xml_node& node, DKIMAuthResult& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "domain") out.Domain = Text(c);
    else if (name == "selector") out.Selector = Text(c);
    else if (name == "result") out.Result = Text(c);
    else if (name == "human_result") out.HumanResult = Text(c);
    return Ok();
  });
}

Status DecodeSPF(const xml_node& node, SPFAuthResult& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "domain") out.Domain = Text(c);
    else if (name == "scope") out.Scope = Text(c);
    else if (name == "result") out.Result = Text(c);
    return Ok();
  });
}

// Several dkim or spf elements give one entry each, in document order.
Status DecodeAuthResults(const xml_node& node, AuthResults& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "dkim") return DecodeDKIM(c, out.DKIM.emplace_back());
    if (name == "spf") return DecodeSPF(c, out.SPF.emplace_back());
    return Ok();
  });
}

Status DecodeRecord(const xml_node& node, Record& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "row") return DecodeRow(c, out.Row);
    if (name == "identifiers") return DecodeIdentifiers(c, out.Identifiers);
    if (name == "auth_results") return DecodeAuthResults(c, out.AuthResults);
    return Ok();
  });
}

Status DecodeFeedback(const xml_node& node, Feedback& out) {
  return EachChild(node, [&](std::string_view name, const xml_node& c) -> Status {
    if (name == "version") out.Version = Text(c);
    else if (name == "report_metadata") return DecodeMetadata(c, out.ReportMetadata);
    else if (name == "policy_published") return DecodePolicyPublished(c, out.PolicyPublished);
    else if (name == "record") {
      // The list comes into being with the first record element, which keeps "no records"
      // (nullopt) distinct from a list. A later record must not emplace again, as that would
      // discard the rows already decoded.
      if (!out.Records) out.Records.emplace();
      return DecodeRecord(c, out.Records->emplace_back());
    }
    return Ok();
  });
}

}  // namespace

Result<Feedback> DecodeFeedbackXML(std::string_view document) {
  pugi::xml_document doc;
  // Whitespace-only text kept (values are as written); the declaration and any document type
  // kept in the tree so that they can be checked. Only the predefined escapes and character
  // references are expanded: the parser knows no other entities.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute |
                                pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_doctype;
  // Naming the encoding turns off the parser's own detection, so the bytes are read as UTF-8
  // whatever the document declares; the declaration is checked below.
  const pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) return Errorf("%s at offset %d", parsed.description(), static_cast<int64_t>(parsed.offset));

  xml_node root;
  for (const xml_node& node : doc.children()) {
    switch (node.type()) {
      // Refused even when it declares no entities. The loop follows document order, so the first
      // unacceptable node decides which error is returned.
      case pugi::node_doctype:
        return Error("document type declarations are not accepted");
      case pugi::node_declaration: {
        const std::string_view encoding = node.attribute("encoding").value();
        // A missing encoding attribute reads as empty and is accepted, since UTF-8 is XML's
        // default.
        if (!encoding.empty() && !EqualFold(encoding, "UTF-8"))
          return Errorf("encoding %q is not supported: documents must be UTF-8", encoding);
        break;
      }
      case pugi::node_element:
        // Keeps the first top-level element; the null test stops a later one from replacing it.
        if (!root) root = node;
        break;
      default:
        break;
    }
  }
  // Runs after the declaration check, so a document that names another encoding gets the error
  // that says so and not this general one.
  if (!IsValidUtf8(document)) return Error("document is not valid UTF-8");
  if (!root) return Error("no root element");
  // Compares without the prefix but reports the name as written, prefix included.
  if (LocalName(root) != "feedback") return Errorf("root element is <%s>, not <feedback>", root.name());
  Feedback out;
  BRINMOR_TRY(DecodeFeedback(root, out));
  return out;
}

}  // namespace brinmor::mail::dmarc
