/*
 * Holds the SQL that the store prepares for saving, reading back and analysing reports. Rows form
 * a tree: a report owns policies, a policy owns failures, and each child refers to its parent's
 * row id. The filtered queries are assembled at compile time from string macros, so that they
 * share one meaning of the domain and time parameters; the macros are undefined again once the
 * last constant has used them. Readers fetch columns by position, so a changed column list needs
 * the matching change in the store.
 */
#pragma once

// The fixed SQL of the TLS report database. Filters are parameters, never text: ?1 the policy
// domain ('' for any), ?2 and ?3 the bounds of the period start in Unix seconds (NULL for none),
// ?4 a limit, ?5 an offset.

#include "platform/sqlite/connection.h"

namespace brinmor::mail::tlsrpt::queries {

using platform::sqlite::Sql;

// Each number is bound once however often it appears. A NULL bound makes its half of the condition
// true, so the date comparison no longer matters.
#define BRINMOR_TLSRPT_TIME_FILTER "(?2 IS NULL OR r.date_begin_unix >= ?2) AND (?3 IS NULL OR r.date_begin_unix <= ?3)"
// Expects the policy table under the alias p and the report table under r in the surrounding
// query.
#define BRINMOR_TLSRPT_POLICY_FILTER "(?1 = '' OR p.policy_domain = ?1) AND " BRINMOR_TLSRPT_TIME_FILTER
#define BRINMOR_TLSRPT_FAILURE_JOIN                                 \
  " FROM tlsrpt_failures f JOIN tlsrpt_policies p ON p.id = f.policy_id " \
  "JOIN tlsrpt_reports r ON r.id = p.report_id WHERE " BRINMOR_TLSRPT_POLICY_FILTER

// A second report with the same org_name and report_id updates the existing row and keeps its id,
// so its place in lists ordered by id does not move. RETURNING yields the id for an insert and an
// update alike.
inline constexpr Sql kUpsertReport =
    "INSERT INTO tlsrpt_reports (org_name, report_id, contact_info, date_begin_raw, date_end_raw, date_begin_unix, "
    "date_end_unix, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (org_name, report_id) DO UPDATE SET contact_info = excluded.contact_info, "
    "date_begin_raw = excluded.date_begin_raw, date_end_raw = excluded.date_end_raw, "
    "date_begin_unix = excluded.date_begin_unix, date_end_unix = excluded.date_end_unix, "
    "received_at = excluded.received_at RETURNING id";
// report_id in this table is the parent's integer row id, not the text ID found in tlsrpt_reports.
inline constexpr Sql kClearPolicies = "DELETE FROM tlsrpt_policies WHERE report_id = ?";
inline constexpr Sql kInsertPolicy =
    "INSERT INTO tlsrpt_policies (report_id, policy_type, policy_domain, policy_string_json, mx_host_json, "
    "total_success_count, total_failure_count) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";
inline constexpr Sql kInsertFailure =
    "INSERT INTO tlsrpt_failures (policy_id, result_type, sending_mta_ip, receiving_mx_hostname, receiving_mx_helo, "
    "receiving_ip, failed_session_count, additional_information, failure_reason_code) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr Sql kReadReport =
    "SELECT org_name, report_id, contact_info, date_begin_raw, date_end_raw FROM tlsrpt_reports WHERE id = ?";
// Ordering by id gives the policies back in the order they were inserted.
inline constexpr Sql kReadPolicies =
    "SELECT id, policy_type, policy_domain, policy_string_json, mx_host_json, total_success_count, "
    "total_failure_count FROM tlsrpt_policies WHERE report_id = ? ORDER BY id";
inline constexpr Sql kReadFailures =
    "SELECT result_type, sending_mta_ip, receiving_mx_hostname, receiving_mx_helo, receiving_ip, "
    "failed_session_count, additional_information, failure_reason_code FROM tlsrpt_failures "
    "WHERE policy_id = ? ORDER BY id";
inline constexpr Sql kAllReportIDs = "SELECT id FROM tlsrpt_reports ORDER BY id";
inline constexpr Sql kNewestWithReportID =
    "SELECT id FROM tlsrpt_reports WHERE report_id = ? ORDER BY id DESC LIMIT 1";

// The day is taken in UTC: a period starting 2024-03-10T01:00:00+02:00 counts under 2024-03-09.
// Days without a matching policy yield no row, so the series can have gaps.
inline constexpr Sql kTimeline =
    "SELECT date(r.date_begin_unix, 'unixepoch') AS day, COALESCE(SUM(p.total_success_count), 0), "
    "COALESCE(SUM(p.total_failure_count), 0) FROM tlsrpt_policies p JOIN tlsrpt_reports r ON r.id = p.report_id "
    "WHERE " BRINMOR_TLSRPT_POLICY_FILTER " GROUP BY day ORDER BY day";
// The second sort key settles ties, which decides which codes remain when LIMIT cuts between equal
// totals.
inline constexpr Sql kFailureReasons =
    "SELECT f.failure_reason_code, SUM(f.failed_session_count) AS total" BRINMOR_TLSRPT_FAILURE_JOIN
    " GROUP BY f.failure_reason_code ORDER BY total DESC, f.failure_reason_code LIMIT ?4";
inline constexpr Sql kTopMXHosts =
    "SELECT f.receiving_mx_hostname, SUM(f.failed_session_count) AS total" BRINMOR_TLSRPT_FAILURE_JOIN
    " GROUP BY f.receiving_mx_hostname ORDER BY total DESC, f.receiving_mx_hostname LIMIT ?4";
inline constexpr Sql kDomains = "SELECT DISTINCT policy_domain FROM tlsrpt_policies ORDER BY policy_domain";

// A report matches a domain once, however many of its policies name it.
#define BRINMOR_TLSRPT_LIST_FILTER                                                        \
  " FROM tlsrpt_reports r WHERE (?1 = '' OR EXISTS (SELECT 1 FROM tlsrpt_policies p "       \
  "WHERE p.report_id = r.id AND p.policy_domain = ?1)) AND " BRINMOR_TLSRPT_TIME_FILTER
// Shares its filter with the page query, so the total and the pages speak of the same set of
// reports.
inline constexpr Sql kCountFiltered = "SELECT count(*)" BRINMOR_TLSRPT_LIST_FILTER;
// Reports with equal period starts are ordered by id, which keeps them from changing places
// between one page and the next.
inline constexpr Sql kPageFiltered =
    "SELECT r.id" BRINMOR_TLSRPT_LIST_FILTER " ORDER BY r.date_begin_unix DESC, r.id DESC LIMIT ?4 OFFSET ?5";

#undef BRINMOR_TLSRPT_LIST_FILTER
#undef BRINMOR_TLSRPT_FAILURE_JOIN
#undef BRINMOR_TLSRPT_POLICY_FILTER
#undef BRINMOR_TLSRPT_TIME_FILTER

}  // namespace brinmor::mail::tlsrpt::queries
