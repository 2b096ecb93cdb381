/*
 * Gives each report type its field table, pairing members with the key names under which a report
 * is shown as JSON. Every Fields() builds its table in a function-local static on the first call
 * and returns a reference to that one object, so the table lasts until the program ends and
 * concurrent first calls build it once. An OmitEmpty() call applies to the field named just before
 * it. The XML decoder matches element names in its own code and does not consult these tables, so
 * a new field needs an entry in both places.
 */
#include "mail/dmarc/feedback.h"

namespace brinmor::mail::dmarc {

namespace record = platform::record;

// Neither bound is marked OmitEmpty, so a report without dates still shows "begin":0 and "end":0.
const record::Record<DateRange>& DateRange::Fields() {
  static const auto fields = record::Record<DateRange>()
                                 .Field(BRINMOR_FIELD(Begin), "begin")
                                 .Field(BRINMOR_FIELD(End), "end");
  return fields;
}

// An empty email still appears as "", while empty extra contact text and an empty error list leave
// no key at all. The key is "errors" although the XML element is "error", which may occur several
// times.
const record::Record<Metadata>& Metadata::Fields() {
  static const auto fields = record::Record<Metadata>()
                                 .Field(BRINMOR_FIELD(OrgName), "org_name")
                                 .Field(BRINMOR_FIELD(Email), "email")
                                 .Field(BRINMOR_FIELD(ExtraContactInfo), "extra_contact_info").OmitEmpty()
                                 .Field(BRINMOR_FIELD(ReportID), "report_id")
                                 .Field(BRINMOR_FIELD(DateRange), "date_range")
                                 .Field(BRINMOR_FIELD(Errors), "errors").OmitEmpty();
  return fields;
}

// A missing pct element and a pct of 0 both leave Percentage at 0, and 0 counts as empty, so
// neither is shown; 50 appears as "pct":50. The domain and "p" are written even when blank.
const record::Record<PolicyPublished>& PolicyPublished::Fields() {
  static const auto fields = record::Record<PolicyPublished>()
                                 .Field(BRINMOR_FIELD(Domain), "domain")
                                 .Field(BRINMOR_FIELD(ADKIM), "adkim").OmitEmpty()
                                 .Field(BRINMOR_FIELD(ASPF), "aspf").OmitEmpty()
                                 .Field(BRINMOR_FIELD(Policy), "p")
                                 .Field(BRINMOR_FIELD(SubdomainPolicy), "sp").OmitEmpty()
                                 .Field(BRINMOR_FIELD(Percentage), "pct").OmitEmpty()
                                 .Field(BRINMOR_FIELD(FailureOptions), "fo").OmitEmpty();
  return fields;
}

const record::Record<PolicyOverrideReason>& PolicyOverrideReason::Fields() {
  static const auto fields = record::Record<PolicyOverrideReason>()
                                 .Field(BRINMOR_FIELD(Type), "type")
                                 .Field(BRINMOR_FIELD(Comment), "comment").OmitEmpty();
  return fields;
}

// The three outcome keys stay even when blank, so a reader can rely on finding them; "reasons"
// goes when nothing was overridden.
const record::Record<PolicyEvaluated>& PolicyEvaluated::Fields() {
  static const auto fields = record::Record<PolicyEvaluated>()
                                 .Field(BRINMOR_FIELD(Disposition), "disposition")
                                 .Field(BRINMOR_FIELD(DKIM), "dkim")
                                 .Field(BRINMOR_FIELD(SPF), "spf")
                                 .Field(BRINMOR_FIELD(Reasons), "reasons").OmitEmpty();
  return fields;
}

// Unlike "pct", a count of 0 is still written.
const record::Record<Row>& Row::Fields() {
  static const auto fields = record::Record<Row>()
                                 .Field(BRINMOR_FIELD(SourceIP), "source_ip")
                                 .Field(BRINMOR_FIELD(Count), "count")
                                 .Field(BRINMOR_FIELD(PolicyEvaluated), "policy_evaluated");
  return fields;
}

const record::Record<Identifiers>& Identifiers::Fields() {
  static const auto fields = record::Record<Identifiers>()
                                 .Field(BRINMOR_FIELD(EnvelopeTo), "envelope_to").OmitEmpty()
                                 .Field(BRINMOR_FIELD(EnvelopeFrom), "envelope_from").OmitEmpty()
                                 .Field(BRINMOR_FIELD(HeaderFrom), "header_from");
  return fields;
}

const record::Record<DKIMAuthResult>& DKIMAuthResult::Fields() {
  static const auto fields = record::Record<DKIMAuthResult>()
                                 .Field(BRINMOR_FIELD(Domain), "domain")
                                 .Field(BRINMOR_FIELD(Selector), "selector").OmitEmpty()
                                 .Field(BRINMOR_FIELD(Result), "result")
                                 .Field(BRINMOR_FIELD(HumanResult), "human_result").OmitEmpty();
  return fields;
}

const record::Record<SPFAuthResult>& SPFAuthResult::Fields() {
  static const auto fields = record::Record<SPFAuthResult>()
                                 .Field(BRINMOR_FIELD(Domain), "domain")
                                 .Field(BRINMOR_FIELD(Scope), "scope").OmitEmpty()
                                 .Field(BRINMOR_FIELD(Result), "result");
  return fields;
}

// Each list is dropped on its own: a record with one SPF check and no signature shows "spf"
// without a "dkim" key.
const record::Record<AuthResults>& AuthResults::Fields() {
  static const auto fields = record::Record<AuthResults>()
                                 .Field(BRINMOR_FIELD(DKIM), "dkim").OmitEmpty()
                                 .Field(BRINMOR_FIELD(SPF), "spf").OmitEmpty();
  return fields;
}

// None of the three parts is marked OmitEmpty, so their keys are present even for a record whose
// elements were all missing.
const record::Record<Record>& Record::Fields() {
  static const auto fields = record::Record<Record>()
                                 .Field(BRINMOR_FIELD(Row), "row")
                                 .Field(BRINMOR_FIELD(Identifiers), "identifiers")
                                 .Field(BRINMOR_FIELD(AuthResults), "auth_results");
  return fields;
}

// Records is optional and not marked OmitEmpty, so a report without rows shows "records":null
// instead of losing the key. A blank version, by contrast, disappears.
const record::Record<Feedback>& Feedback::Fields() {
  static const auto fields = record::Record<Feedback>()
                                 .Field(BRINMOR_FIELD(Version), "version").OmitEmpty()
                                 .Field(BRINMOR_FIELD(ReportMetadata), "report_metadata")
                                 .Field(BRINMOR_FIELD(PolicyPublished), "policy_published")
                                 .Field(BRINMOR_FIELD(Records), "records");
  return fields;
}

}  // namespace brinmor::mail::dmarc
