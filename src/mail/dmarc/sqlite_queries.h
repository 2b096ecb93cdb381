/*
 * Holds the SQL for saving, reading and analysing reports kept as one dmarc_reports row with any
 * number of dmarc_records rows. A save upserts the report, clears its old records and inserts the
 * new ones, using the row id that the upsert returns. The analytics statements are joined at
 * compile time from shared macros, so they agree on filters and on what passes.
 */
#pragma once

// The fixed SQL of the DMARC report database. Filters are parameters, never text: ?1 the policy
// domain ('' for any), ?2 and ?3 the bounds of the period begin in Unix seconds (NULL for none),
// ?4 the disposition ('' for any), ?5 a limit.

#include "platform/sqlite/connection.h"

namespace brinmor::mail::dmarc::queries {

using platform::sqlite::Sql;

// Both bounds are inclusive and test the period's begin alone. Each OR sits in parentheses, so
// further AND terms can be appended safely.
#define BRINMOR_DMARC_REPORT_FILTER \
  "(?1 = '' OR r.policy_domain = ?1) AND (?2 IS NULL OR r.date_begin >= ?2) AND (?3 IS NULL OR r.date_begin <= ?3)"
#define BRINMOR_DMARC_RECORD_FILTER BRINMOR_DMARC_REPORT_FILTER " AND (?4 = '' OR rec.disposition = ?4)"
// The outer parentheses matter: NOT in front must negate the whole OR.
#define BRINMOR_DMARC_PASSES "(rec.dkim_result = 'pass' OR rec.spf_result = 'pass')"
#define BRINMOR_DMARC_JOIN " FROM dmarc_records rec JOIN dmarc_reports r ON r.id = rec.report_id WHERE "

// The same ID from two organisations makes two rows. A repeat from one organisation overwrites the
// row but keeps its id, and RETURNING gives that id either way.
inline constexpr Sql kUpsertReport =
    "INSERT INTO dmarc_reports (org_name, email, extra_contact_info, report_id, date_begin, date_end, "
    "metadata_errors, version, policy_domain, policy_adkim, policy_aspf, policy_p, policy_sp, policy_pct, "
    "policy_fo, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (org_name, report_id) DO UPDATE SET email = excluded.email, "
    "extra_contact_info = excluded.extra_contact_info, date_begin = excluded.date_begin, "
    "date_end = excluded.date_end, metadata_errors = excluded.metadata_errors, version = excluded.version, "
    "policy_domain = excluded.policy_domain, policy_adkim = excluded.policy_adkim, "
    "policy_aspf = excluded.policy_aspf, policy_p = excluded.policy_p, policy_sp = excluded.policy_sp, "
    "policy_pct = excluded.policy_pct, policy_fo = excluded.policy_fo, received_at = excluded.received_at "
    "RETURNING id";
// Takes the row id, not the report's own ID. Without this step a report saved twice would count
// its messages twice.
inline constexpr Sql kClearRecords = "DELETE FROM dmarc_records WHERE report_id = ?";
inline constexpr Sql kInsertRecord =
    "INSERT INTO dmarc_records (report_id, source_ip, count, disposition, dkim_result, spf_result, reasons_json, "
    "envelope_to, envelope_from, header_from, auth_dkim_json, auth_spf_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr Sql kReadReport =
    "SELECT version, org_name, email, extra_contact_info, report_id, date_begin, date_end, metadata_errors, "
    "policy_domain, policy_adkim, policy_aspf, policy_p, policy_sp, policy_pct, policy_fo "
    "FROM dmarc_reports WHERE id = ?";
inline constexpr Sql kReadRecords =
    "SELECT source_ip, count, disposition, dkim_result, spf_result, reasons_json, envelope_to, envelope_from, "
    "header_from, auth_dkim_json, auth_spf_json FROM dmarc_records WHERE report_id = ? ORDER BY id";
inline constexpr Sql kAllReportIDs = "SELECT id FROM dmarc_reports ORDER BY id";
// Several organisations may use one report ID; the highest row id wins.
inline constexpr Sql kNewestWithReportID = "SELECT id FROM dmarc_reports WHERE report_id = ? ORDER BY id DESC LIMIT 1";

// Days are UTC, and a report's messages all fall on the day its period begins.
inline constexpr Sql kTimeline =
    "SELECT date(r.date_begin, 'unixepoch') AS day, "
    "COALESCE(SUM(CASE WHEN " BRINMOR_DMARC_PASSES " THEN rec.count ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN " BRINMOR_DMARC_PASSES " THEN 0 ELSE rec.count END), 0)" BRINMOR_DMARC_JOIN
    BRINMOR_DMARC_RECORD_FILTER " GROUP BY day ORDER BY day";
inline constexpr Sql kDispositions =
    "SELECT rec.disposition, SUM(rec.count)" BRINMOR_DMARC_JOIN BRINMOR_DMARC_RECORD_FILTER
    " GROUP BY rec.disposition ORDER BY rec.disposition";
// Equal totals are ordered by address, so the limit cuts at the same place each time.
inline constexpr Sql kTopSources =
    "SELECT rec.source_ip, SUM(rec.count) AS total" BRINMOR_DMARC_JOIN BRINMOR_DMARC_RECORD_FILTER
    " GROUP BY rec.source_ip ORDER BY total DESC, rec.source_ip LIMIT ?5";
inline constexpr Sql kTopFailingDomains =
    "SELECT rec.header_from, SUM(rec.count) AS failed" BRINMOR_DMARC_JOIN BRINMOR_DMARC_RECORD_FILTER
    " AND NOT " BRINMOR_DMARC_PASSES " GROUP BY rec.header_from ORDER BY failed DESC, rec.header_from LIMIT ?5";
inline constexpr Sql kDomains = "SELECT DISTINCT policy_domain FROM dmarc_reports ORDER BY policy_domain";

// EXISTS counts a report once however many records match, and keeps reports without records when
// no disposition is given.
#define BRINMOR_DMARC_LIST_FILTER                                                                    \
  " FROM dmarc_reports r WHERE " BRINMOR_DMARC_REPORT_FILTER                                        \
  " AND (?4 = '' OR EXISTS (SELECT 1 FROM dmarc_records rec WHERE rec.report_id = r.id AND rec.disposition = ?4))"
inline constexpr Sql kCountFiltered = "SELECT count(*)" BRINMOR_DMARC_LIST_FILTER;
// The id settles equal begin times: of rows 1 and 2, row 2 comes first.
inline constexpr Sql kPageFiltered =
    "SELECT r.id" BRINMOR_DMARC_LIST_FILTER " ORDER BY r.date_begin DESC, r.id DESC LIMIT ?5 OFFSET ?6";

#undef BRINMOR_DMARC_LIST_FILTER
#undef BRINMOR_DMARC_JOIN
#undef BRINMOR_DMARC_PASSES
#undef BRINMOR_DMARC_RECORD_FILTER
#undef BRINMOR_DMARC_REPORT_FILTER

}  // namespace brinmor::mail::dmarc::queries
