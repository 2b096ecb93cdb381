#pragma once

// Where the file store files an attachment: the fields its path template is rendered with, the
// subject patterns that add fields of known providers' invoices and receipts, and the name of the
// data file.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/attachment/meta.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace brinmor::mail::attachment {

// The folder layout below the root directory unless configured otherwise.
inline constexpr std::string_view kDefaultPathTemplate = "{{.SenderDomain}}/{{.Year}}/{{.Month}}";

// One configured subject pattern.
struct SubjectPattern {
  // the pattern's name, used in messages and in the debug log
  std::string Name = {};
  // the template field Provider when the pattern matches (the platform that sent the mail)
  std::string Provider = {};
  // the template field Vendor when the pattern matches and has no group named Vendor
  std::string Vendor = {};
  // regular expression (RE2 syntax with Perl classes) matched against the subject; its named
  // groups become template fields
  std::string Pattern = {};
  static const platform::record::Record<SubjectPattern>& Fields();
};

// The patterns tried after the configured ones unless they are switched off.
const std::vector<SubjectPattern>& WellKnownSubjectPatterns();

// The fields every template may name (the thirteen of the table) and, of them, the ten that no
// pattern group may take.
const std::vector<std::string>& PathFieldNames();
bool IsReservedPathField(std::string_view name);

struct CompiledSubjectPattern {
  std::string Name;
  std::string Provider;
  std::string Vendor;
  std::shared_ptr<const re2::RE2> Re;
  std::vector<std::pair<int, std::string>> Groups;  // the named groups: index and name
};

// The configured patterns in their order, then the well-known ones unless left out. Failure:
// "invalid attachment subject-patterns: %w" around "subject-pattern %q: %w" (no compile) or
// "subject-pattern %q: named group %q collides with a reserved path-template field".
Result<std::vector<CompiledSubjectPattern>> CompileSubjectPatterns(const std::vector<SubjectPattern>& configured,
                                                                   bool without_well_known);

// The fields of the first pattern that matches the subject, with that pattern's name; none when
// no pattern matches.
struct SubjectMatch {
  std::string Pattern;  // the pattern's name
  std::map<std::string, std::string> Fields;
};
std::optional<SubjectMatch> MatchSubject(const std::vector<CompiledSubjectPattern>& patterns, std::string_view subject);

// ASCII letters, digits, "-" and "." kept, every run of other bytes one "_", "." and "_" trimmed
// from both ends; `fallback` when nothing is left, else the first 100 bytes.
std::string Sanitize(std::string_view value, std::string_view fallback);

// The fields of the table computed from the metadata (the date in UTC).
std::map<std::string, std::string> PathFields(const Meta& meta);

// The data file's name: the last element of the file name, sanitised (fallback "attachment"),
// with "_" before a name that reads "meta.json" in any letter case.
std::string DataFileName(std::string_view filename);

// The attachment's folder below the root: the rendered path cleaned, its leading "/" dropped,
// then the identifier.
std::string AttachmentFolder(std::string_view rendered, std::string_view id);

}  // namespace brinmor::mail::attachment
