/*
 * Turns an attachment's metadata and the subject of its mail into the strings that name its place
 * in the store. Subject patterns are compiled into an ordered list, and the first one that matches
 * a subject supplies fields such as Vendor, while the metadata supplies the date, sender and file
 * fields. Free text from the mail goes through one sanitiser, whose output holds no path
 * separator, before it becomes a field or a file name. The only shared state is a few constant
 * tables, each built on first use.
 */
#include "mail/attachment/layout.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/base/format.h"
#include "platform/fs/root.h"

namespace brinmor::mail::attachment {

namespace {

constexpr size_t kMaxFieldBytes = 100;

// The ranges are spelled out so that the result does not depend on the locale. Bytes from 0x80 up
// are not kept, so each byte of a UTF-8 multi-byte character counts as one to replace.
bool Kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The size check comes first because std::equal reads as many characters from b as a has. The
// casts matter too: tolower is undefined for negative char values.
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

const platform::record::Record<SubjectPattern>& SubjectPattern::Fields() {
  static const auto fields = platform::record::Record<SubjectPattern>()
                                 .Field(BRINMOR_FIELD(Name), "name")
                                 .Doc("the pattern's name, used in messages and in the debug log")
                                 .Field(BRINMOR_FIELD(Provider), "provider")
                                 .Doc("the template field Provider when the pattern matches")
                                 .Field(BRINMOR_FIELD(Vendor), "vendor")
                                 .Doc("the template field Vendor when the pattern matches and has no Vendor group")
                                 .Field(BRINMOR_FIELD(Pattern), "pattern")
                                 .Doc("regular expression matched against the subject; named groups become fields");
  return fields;
}

// A pattern added here must compile and must not name a group after a reserved field, or
// CompileSubjectPatterns fails for every caller that keeps the well-known patterns. Entries
// without a Vendor value take it from their Vendor group instead.
const std::vector<SubjectPattern>& WellKnownSubjectPatterns() {
  static const std::vector<SubjectPattern> patterns = {
      {.Name = "stripe/receipt",
       .Provider = "stripe",
       .Pattern = R"(Your receipt from (?P<Vendor>.+?) #(?P<ReceiptID>[0-9-]+))"},
      {.Name = "aws/invoice",
       .Provider = "aws",
       .Vendor = "Amazon Web Services",
       .Pattern = R"(Amazon Web Services Invoice Available \[Account: (?P<AccountID>[0-9]+)\] \[Invoice ID: (?P<InvoiceID>[A-Za-z0-9-]+)\])"},
      {.Name = "microsoft/invoice",
       .Provider = "microsoft",
       .Vendor = "Microsoft",
       .Pattern = R"(Your Microsoft invoice (?P<InvoiceID>[A-Za-z0-9]+) is ready)"},
      {.Name = "github/invoice",
       .Provider = "github",
       .Vendor = "GitHub",
       .Pattern = R"(GitHub Invoice (?P<InvoiceID>INV[0-9]+)\s*-\s*(?P<AccountAlias>.+))"},
      {.Name = "xero/invoice-due",
       .Provider = "xero",
       .Pattern = R"(Invoice #(?P<AccountID>[A-Za-z0-9]+)/(?P<InvoiceID>[A-Za-z0-9]+) from (?P<Vendor>.+?) is due)"},
  };
  return patterns;
}

// The order matters: IsReservedPathField treats the first ten names, Year to Provider, as reserved
// and leaves the last three to pattern groups. A new reserved name must go before Vendor, and the
// 10 there must grow with it.
const std::vector<std::string>& PathFieldNames() {
  static const std::vector<std::string> names = {
      "Year", "Month", "Day", "Sender", "SenderDomain", "SenderLocalPart", "ID", "Filename", "ContentType",
      "Provider", "Vendor", "AccountID", "AccountAlias",
  };
  return names;
}

bool IsReservedPathField(std::string_view name) {
  const auto& names = PathFieldNames();
  return std::find(names.begin(), names.begin() + 10, name) != names.begin() + 10;
}

Result<std::vector<CompiledSubjectPattern>> CompileSubjectPatterns(const std::vector<SubjectPattern>& configured,
                                                                   bool without_well_known) {
  // The pointers refer to the caller's vector and to the static table, both of which outlive this
  // call. Configured patterns go in first, which gives them precedence in MatchSubject.
  std::vector<const SubjectPattern*> all;
  for (const SubjectPattern& p : configured) all.push_back(&p);
  if (!without_well_known)
    for (const SubjectPattern& p : WellKnownSubjectPatterns()) all.push_back(&p);
  RE2::Options options;
  // A pattern that does not compile is reported through the returned error, so RE2 need not log it
  // as well.
  options.set_log_errors(false);
  std::vector<CompiledSubjectPattern> out;
  for (const SubjectPattern* p : all) {
    // An RE2 object can be neither copied nor moved, so it is held by pointer, and copies of a
    // compiled pattern share it.
    auto re = std::make_shared<const RE2>(p->Pattern, options);
    if (!re->ok()) {
      return Errorf("invalid attachment subject-patterns: %w",
                    Errorf("subject-pattern %q: %w", p->Name, Error(re->error())));
    }
    CompiledSubjectPattern compiled{.Name = p->Name, .Provider = p->Provider, .Vendor = p->Vendor, .Re = re};
    for (const auto& [index, name] : re->CapturingGroupNames()) {
      // Without this check a group named Year, say, would yield a field with the same name as the
      // date field from PathFields.
      if (IsReservedPathField(name)) {
        return Errorf("invalid attachment subject-patterns: %w",
                      Errorf("subject-pattern %q: named group %q collides with a reserved path-template field",
                             p->Name, name));
      }
      compiled.Groups.emplace_back(index, name);
    }
    out.push_back(std::move(compiled));
  }
  return out;
}

std::optional<SubjectMatch> MatchSubject(const std::vector<CompiledSubjectPattern>& patterns, std::string_view subject) {
  for (const CompiledSubjectPattern& p : patterns) {
    // Slot 0 receives the whole match and group n lands in slot n, hence one more slot than there
    // are groups.
    std::vector<re2::StringPiece> groups(static_cast<size_t>(p.Re->NumberOfCapturingGroups()) + 1);
    if (!p.Re->Match(subject, 0, subject.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
      continue;
    SubjectMatch match{.Pattern = p.Name};
    bool has_vendor_group = false;
    for (const auto& [index, name] : p.Groups) {
      const re2::StringPiece& g = groups[static_cast<size_t>(index)];
      // An optional group that took no part in the match is empty here and so becomes "unknown";
      // the field is still present.
      match.Fields[name] = Sanitize(std::string_view(g.data(), g.size()), "unknown");
      has_vendor_group = has_vendor_group || name == "Vendor";
    }
    if (!p.Provider.empty()) match.Fields["Provider"] = p.Provider;
    // Text captured from the subject wins over the pattern's fixed vendor, even when the captured
    // group came out as "unknown".
    if (!p.Vendor.empty() && !has_vendor_group) match.Fields["Vendor"] = Sanitize(p.Vendor, "unknown");
    return match;
  }
  return std::nullopt;
}

// Works in three steps: replace, trim, cut. For example "../../x.pdf" becomes ".._.._x.pdf" and
// then "x.pdf". The fallback is returned as given, without being sanitised itself.
std::string Sanitize(std::string_view value, std::string_view fallback) {
  std::string out;
  out.reserve(value.size());
  bool in_run = false;
  for (char ch : value) {
    if (Kept(static_cast<unsigned char>(ch))) {
      out += ch;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Trimming leading dots means that "." and ".." can never come out as a value; both end up as
  // the fallback.
  size_t begin = out.find_first_not_of("._");
  if (begin == std::string::npos) return std::string(fallback);
  size_t end = out.find_last_not_of("._");
  out = out.substr(begin, end - begin + 1);
  // The cut comes after the trim, so a long value may still end in "_" or ".". By now the text is
  // pure ASCII, so no character is split.
  if (out.size() > kMaxFieldBytes) out.resize(kMaxFieldBytes);
  return out;
}

std::map<std::string, std::string> PathFields(const Meta& meta) {
  const std::time_t t = std::chrono::system_clock::to_time_t(meta.ReceivedAt);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The last "@" separates the domain, since a quoted local part may contain one itself. With no
  // "@" the whole sender is the local part and the domain becomes "unknown".
  const size_t at = meta.From.rfind('@');
  const std::string_view from = meta.From;
  const std::string_view local = at == std::string::npos ? from : from.substr(0, at);
  const std::string_view domain = at == std::string::npos ? std::string_view() : from.substr(at + 1);
  return {
      {"Year", Sprintf("%04d", tm.tm_year + 1900)},
      {"Month", Sprintf("%02d", tm.tm_mon + 1)},
      {"Day", Sprintf("%02d", tm.tm_mday)},
      {"Sender", Sanitize(from, "unknown")},
      {"SenderDomain", Sanitize(domain, "unknown")},
      {"SenderLocalPart", Sanitize(local, "unknown")},
      {"ID", meta.ID},
      {"Filename", Sanitize(meta.Filename, "attachment")},
      {"ContentType", Sanitize(meta.ContentType, "unknown")},
      {"Provider", ""},
      {"Vendor", ""},
      {"AccountID", ""},
      {"AccountAlias", ""},
  };
}

std::string DataFileName(std::string_view filename) {
  while (filename.size() > 1 && filename.ends_with('/')) filename.remove_suffix(1);
  std::string_view last = filename;
  if (last.empty()) last = ".";
  else if (last != "/") last = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
  std::string name = Sanitize(last, "attachment");
  // The underscore is added after sanitising because Sanitize would trim it off again. Ignoring
  // case also catches META.JSON, which names the same file on a case-insensitive file system.
  if (EqualsFold(name, "meta.json")) name.insert(0, "_");
  return name;
}

// The identifier is always the last element, so attachments with the same rendered path but
// different identifiers get different folders. A path that cleans to nothing, such as "//", gives
// the identifier alone.
std::string AttachmentFolder(std::string_view rendered, std::string_view id) {
  std::string clean = platform::fs::Clean(rendered);
  size_t skip = clean.find_first_not_of('/');
  clean = skip == std::string::npos ? std::string() : clean.substr(skip);
  if (clean.empty() || clean == ".") return std::string(id);
  return clean + "/" + std::string(id);
}

}  // namespace brinmor::mail::attachment
