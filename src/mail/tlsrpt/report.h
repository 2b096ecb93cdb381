#pragma once

// An SMTP TLS report as senders mail it (JSON), the stores keep it and the report API shows it:
// the JSON keys are the field tables' names, written in the order declared here. A report handed
// to a store is never changed again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace brinmor::mail::tlsrpt {

// The period a report covers, as the sender wrote it (RFC 3339 date-times in a valid report).
struct DateRange {
  std::string StartDatetime = {};  // first instant covered
  std::string EndDatetime = {};  // last instant covered
  static const platform::record::Record<DateRange>& Fields();
};

// The policy a sender applied to a domain's mail servers.
struct PolicyDetail {
  std::string PolicyType = {};  // the policy kind as the sender reported it (sts, tlsa, no-policy-found)
  std::vector<std::string> PolicyString = {};  // the policy's text lines as the sender saw them
  std::string PolicyDomain = {};  // the domain the policy belongs to
  std::vector<std::string> MXHost = {};  // MX host patterns of the policy
  static const platform::record::Record<PolicyDetail>& Fields();
};

// Session totals under one policy.
struct Summary {
  int64_t TotalSuccessfulSessionCount = 0;  // sessions that negotiated TLS as the policy asks
  int64_t TotalFailureSessionCount = 0;  // sessions that did not
  static const platform::record::Record<Summary>& Fields();
};

// One group of failed sessions. Result types and reason codes are kept as the sender wrote them.
struct FailureDetail {
  std::string ResultType = {};  // what failed (certificate-expired, starttls-not-supported, ...)
  std::string SendingMTAIP = {};  // the sender's address
  std::string ReceivingMXHostname = {};  // the MX host the sender tried
  std::string ReceivingMXHelo = {};  // the name that host greeted with
  std::string ReceivingIP = {};  // the address of that host
  int64_t FailedSessionCount = 0;  // sessions in this group
  std::string AdditionalInformation = {};  // a link or text with more about the failure
  std::string FailureReasonCode = {};  // the sender's own code for the failure
  static const platform::record::Record<FailureDetail>& Fields();
};

// One policy a report evaluated. (Its JSON key "policy" is the member Detail: C++ gives no
// member the name of its class.)
struct Policy {
  PolicyDetail Detail = {};  // the policy that was applied
  tlsrpt::Summary Summary = {};  // session totals under it
  std::vector<FailureDetail> FailureDetails = {};  // groups of failed sessions
  static const platform::record::Record<Policy>& Fields();
};

struct Report {
  std::string OrganizationName = {};  // who sent the report
  tlsrpt::DateRange DateRange = {};  // the period it covers
  std::string ContactInfo = {};  // how to reach the sender
  std::string ReportID = {};  // the sender's identifier of the report
  // one entry per policy evaluated; absent (JSON null) when the report had no list
  std::optional<std::vector<Policy>> Policies = std::nullopt;
  static const platform::record::Record<Report>& Fields();
};

}  // namespace brinmor::mail::tlsrpt
