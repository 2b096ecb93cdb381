/*
 * Lists, for each report struct, the members that take part in JSON and the keys they go by. Each
 * Fields() returns one table, built on the first call and shared from then on; nested structs
 * bring their own. Reading and writing both go through these tables, so a member added to a struct
 * needs an entry here to appear in either. Json and OmitEmpty apply to the Field just before them.
 */
#include "mail/tlsrpt/report.h"

namespace brinmor::mail::tlsrpt {

namespace record = platform::record;

// The report's keys are kebab-case on the wire too, so each JSON name is given as is.

const record::Record<DateRange>& DateRange::Fields() {
  static const auto fields = record::Record<DateRange>()
                                 .Field(BRINMOR_FIELD(StartDatetime), "start-datetime").Json("start-datetime")
                                 .Field(BRINMOR_FIELD(EndDatetime), "end-datetime").Json("end-datetime");
  return fields;
}

const record::Record<PolicyDetail>& PolicyDetail::Fields() {
  // OmitEmpty leaves a key out when its value is empty: a policy without text lines or MX patterns
  // is written with policy-type and policy-domain alone, and those two are written even when
  // empty.
  static const auto fields = record::Record<PolicyDetail>()
                                 .Field(BRINMOR_FIELD(PolicyType), "policy-type").Json("policy-type")
                                 .Field(BRINMOR_FIELD(PolicyString), "policy-string").Json("policy-string").OmitEmpty()
                                 .Field(BRINMOR_FIELD(PolicyDomain), "policy-domain").Json("policy-domain")
                                 .Field(BRINMOR_FIELD(MXHost), "mx-host").Json("mx-host").OmitEmpty();
  return fields;
}

const record::Record<Summary>& Summary::Fields() {
  // The counts have no OmitEmpty, so a total of 0 is written as 0 and the key does not disappear.
  static const auto fields =
      record::Record<Summary>()
          .Field(BRINMOR_FIELD(TotalSuccessfulSessionCount), "total-successful-session-count")
          .Json("total-successful-session-count")
          .Field(BRINMOR_FIELD(TotalFailureSessionCount), "total-failure-session-count")
          .Json("total-failure-session-count");
  return fields;
}

const record::Record<FailureDetail>& FailureDetail::Fields() {
  static const auto fields =
      record::Record<FailureDetail>()
          .Field(BRINMOR_FIELD(ResultType), "result-type").Json("result-type")
          .Field(BRINMOR_FIELD(SendingMTAIP), "sending-mta-ip").Json("sending-mta-ip").OmitEmpty()
          .Field(BRINMOR_FIELD(ReceivingMXHostname), "receiving-mx-hostname").Json("receiving-mx-hostname").OmitEmpty()
          .Field(BRINMOR_FIELD(ReceivingMXHelo), "receiving-mx-helo").Json("receiving-mx-helo").OmitEmpty()
          .Field(BRINMOR_FIELD(ReceivingIP), "receiving-ip").Json("receiving-ip").OmitEmpty()
          .Field(BRINMOR_FIELD(FailedSessionCount), "failed-session-count").Json("failed-session-count")
          .Field(BRINMOR_FIELD(AdditionalInformation), "additional-information")
          .Json("additional-information")
          .OmitEmpty()
          .Field(BRINMOR_FIELD(FailureReasonCode), "failure-reason-code").Json("failure-reason-code").OmitEmpty();
  return fields;
}

const record::Record<Policy>& Policy::Fields() {
  static const auto fields = record::Record<Policy>()
                                 .Field(BRINMOR_FIELD(Detail), "policy").Json("policy")
                                 .Field(BRINMOR_FIELD(Summary), "summary").Json("summary")
                                 .Field(BRINMOR_FIELD(FailureDetails), "failure-details")
                                 .Json("failure-details")
                                 .OmitEmpty();
  return fields;
}

const record::Record<Report>& Report::Fields() {
  // policies carries no OmitEmpty: a report without a list is written with null under that key,
  // while an empty contact-info is left out. The order of the entries is the order of the keys in
  // the output, so moving one changes the text the API answers with.
  static const auto fields = record::Record<Report>()
                                 .Field(BRINMOR_FIELD(OrganizationName), "organization-name")
                                 .Json("organization-name")
                                 .Field(BRINMOR_FIELD(DateRange), "date-range").Json("date-range")
                                 .Field(BRINMOR_FIELD(ContactInfo), "contact-info").Json("contact-info").OmitEmpty()
                                 .Field(BRINMOR_FIELD(ReportID), "report-id").Json("report-id")
                                 .Field(BRINMOR_FIELD(Policies), "policies").Json("policies");
  return fields;
}

}  // namespace brinmor::mail::tlsrpt
