#pragma once

// A DMARC aggregate report as the handler decodes it from XML, the stores keep it and the report
// API shows it (the JSON keys are the field tables' names). A report handed to a store is never
// changed again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace brinmor::mail::dmarc {

struct DateRange {
  int64_t Begin = 0;  // seconds since the Unix epoch, as the report gives them
  int64_t End = 0;  // seconds since the Unix epoch
  static const platform::record::Record<DateRange>& Fields();
};

struct Metadata {
  std::string OrgName = {};  // the reporting organisation
  std::string Email = {};  // its contact address
  std::string ExtraContactInfo = {};  // more ways to reach it
  std::string ReportID = {};  // the organisation's identifier of this report
  dmarc::DateRange DateRange = {};  // the period the report covers
  std::vector<std::string> Errors = {};  // what went wrong while the report was made
  static const platform::record::Record<Metadata>& Fields();
};

struct PolicyPublished {
  std::string Domain = {};  // the domain whose policy was applied
  std::string ADKIM = {};  // DKIM alignment mode
  std::string ASPF = {};  // SPF alignment mode
  std::string Policy = {};  // the policy for the domain
  std::string SubdomainPolicy = {};  // the policy for its subdomains
  int64_t Percentage = 0;  // share of messages the policy applies to
  std::string FailureOptions = {};  // failure reporting options
  static const platform::record::Record<PolicyPublished>& Fields();
};

struct PolicyOverrideReason {
  std::string Type = {};  // why the disposition differs from the policy
  std::string Comment = {};  // free text
  static const platform::record::Record<PolicyOverrideReason>& Fields();
};

struct PolicyEvaluated {
  std::string Disposition = {};  // none, quarantine or reject
  std::string DKIM = {};  // the DMARC-aligned DKIM result
  std::string SPF = {};  // the DMARC-aligned SPF result
  std::vector<PolicyOverrideReason> Reasons = {};  // overrides of the policy
  static const platform::record::Record<PolicyEvaluated>& Fields();
};

struct Row {
  std::string SourceIP = {};  // the sending address
  int64_t Count = 0;  // the number of messages the row stands for
  dmarc::PolicyEvaluated PolicyEvaluated = {};  // what the receiver did
  static const platform::record::Record<Row>& Fields();
};

struct Identifiers {
  std::string EnvelopeTo = {};  // the envelope recipient domain
  std::string EnvelopeFrom = {};  // the envelope sender domain
  std::string HeaderFrom = {};  // the From header's domain
  static const platform::record::Record<Identifiers>& Fields();
};

struct DKIMAuthResult {
  std::string Domain = {};  // the signing domain
  std::string Selector = {};  // the key selector
  std::string Result = {};  // the verification result
  std::string HumanResult = {};  // the same in words
  static const platform::record::Record<DKIMAuthResult>& Fields();
};

struct SPFAuthResult {
  std::string Domain = {};  // the checked domain
  std::string Scope = {};  // helo or mfrom
  std::string Result = {};  // the check's result
  static const platform::record::Record<SPFAuthResult>& Fields();
};

struct AuthResults {
  std::vector<DKIMAuthResult> DKIM = {};  // one per signature
  std::vector<SPFAuthResult> SPF = {};  // one per check
  static const platform::record::Record<AuthResults>& Fields();
};

struct Record {
  dmarc::Row Row = {};  // the sender and what happened to its messages
  dmarc::Identifiers Identifiers = {};  // the domains involved
  dmarc::AuthResults AuthResults = {};  // the raw authentication results
  static const platform::record::Record<Record>& Fields();
};

struct Feedback {
  std::string Version = {};  // the report format's version
  Metadata ReportMetadata = {};  // who reports, and for when
  dmarc::PolicyPublished PolicyPublished = {};  // the policy as the receiver found it
  // the report's rows; absent (JSON null) when it has none
  std::optional<std::vector<Record>> Records = std::nullopt;
  static const platform::record::Record<Feedback>& Fields();
};

}  // namespace brinmor::mail::dmarc
