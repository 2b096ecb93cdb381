/*
 * Builds the text of a DMARC record and expands the templates in its report lists. Render rewrites
 * those lists in place, so it has to run before String or RecordValue when entries hold templates.
 * String then joins the tags, and RecordValue quotes that text for the TXT record.
 */
#include "common/dns/dmarc_record.h"

#include <nlohmann/json.hpp>

#include "common/dns/quote.h"
#include "common/dns/template.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::common::dns::dmarc {

namespace record = platform::record;

namespace {

constexpr std::string_view kMailto = "mailto:";

std::string ReportList(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += ',';
    const bool has_scheme = e.size() >= kMailto.size() && EqualFold(std::string_view(e).substr(0, kMailto.size()), kMailto);
    out += has_scheme ? e : std::string(kMailto) + e;
  }
  return out;
}

// Expanded entries gather in a separate vector that replaces the list only after every entry has
// passed, so the list never mixes templates with finished addresses.
brinmor::Status RenderList(std::vector<std::string>& list, const char* tag, const nlohmann::ordered_json& data) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    auto expanded = common::dns::ExpandRecordTemplate(entry, data);
    Error err = expanded ? Error() : expanded.error();
    if (!err) {
      // The expanded text is checked, not the template, because the data filled in can itself
      // bring in a separator.
      if (auto st = common::dns::CheckValue(Sprintf("DMARC %s entry", tag), *expanded, ";,"); !st) err = st.error();
    }
    if (err) {
      // Clearing destroys the string that entry refers to, so the function has to return here and
      // not go on with the loop.
      list.clear();
      return Errorf("rendering DMARC %s: %w", tag, err);
    }
    out.push_back(std::move(*expanded));
  }
  list = std::move(out);
  return Ok();
}

}  // namespace

std::string Record::String() const {
  std::vector<std::string> tags;
  // The order matters: DMARC requires the version tag first, with the policy right after it.
  tags.push_back("v=" + (Version.empty() ? std::string("DMARC1") : Version));
  tags.push_back("p=" + Policy);
  // Tests whether a value is present, not whether it is nonzero, so a percentage of 0 is written
  // as "pct=0".
  if (Percent) tags.push_back(Sprintf("pct=%d", *Percent));
  if (!SubdomainPolicy.empty()) tags.push_back("sp=" + SubdomainPolicy);
  if (!ReportURIAggregate.empty()) tags.push_back("rua=" + ReportList(ReportURIAggregate));
  if (!ReportURIFailure.empty()) tags.push_back("ruf=" + ReportList(ReportURIFailure));
  if (!AlignmentPolicyDKIM.empty()) tags.push_back("adkim=" + AlignmentPolicyDKIM);
  if (!AlignmentPolicySPF.empty()) tags.push_back("aspf=" + AlignmentPolicySPF);
  std::string out;
  for (const std::string& t : tags) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

std::string Record::RecordValue() const { return common::dns::Quote(String()); }

// A Percent of 0 counts as set, so a record holding nothing else is not empty.
bool Record::Empty() const {
  return Version.empty() && Policy.empty() && !Percent && ReportURIAggregate.empty() && ReportURIFailure.empty() &&
         SubdomainPolicy.empty() && AlignmentPolicyDKIM.empty() && AlignmentPolicySPF.empty();
}

brinmor::Status Record::Render(const nlohmann::ordered_json& data) {
  BRINMOR_TRY(RenderList(ReportURIAggregate, "rua", data));
  return RenderList(ReportURIFailure, "ruf", data);
}

brinmor::Status Record::SetPercent(int percent) {
  // Checked while still an int: narrowed first, 300 would become 44 and pass. A rejected value
  // leaves the earlier Percent in place.
  if (percent < 0 || percent > 100) return Error("pct must be between 0 and 100");
  Percent = static_cast<uint8_t>(percent);
  return Ok();
}

const record::Record<Record>& Record::Fields() {
  static const auto fields = record::Record<Record>()
      .Field(BRINMOR_FIELD(Version), "version").Doc("empty: DMARC1")
      .Field(BRINMOR_FIELD(Policy), "policy").Doc("none, quarantine or reject")
      .Field(BRINMOR_FIELD(Percent), "percent").Doc("share of mail the policy applies to")
      .Field(BRINMOR_FIELD(ReportURIAggregate), "report-uri-aggregate").Doc("templates of aggregate report addresses")
      .Field(BRINMOR_FIELD(ReportURIFailure), "report-uri-failure").Doc("templates of failure report addresses")
      .Field(BRINMOR_FIELD(SubdomainPolicy), "subdomain-policy")
      .Field(BRINMOR_FIELD(AlignmentPolicyDKIM), "alignment-policy-dkim").Doc("r (relaxed) or s (strict)")
      .Field(BRINMOR_FIELD(AlignmentPolicySPF), "alignment-policy-spf").Doc("r (relaxed) or s (strict)");
  return fields;
}

}  // namespace brinmor::common::dns::dmarc
