// The DMARC report database under load: inserts reports through the store (one transaction per
// report, as the handler saves them), then times the summary, time-series and top-sources
// queries. reportdb.py runs it beside the sqlite3 shell on the same data and SQL.
//
//   reportdb --mode insert --db FILE [--reports 1000] [--records 100]
//   reportdb --mode query --db FILE [--rounds 20]
//   reportdb --mode script [--reports 1000] [--records 100]   the same inserts as shell text
//   reportdb --mode sql                                        the queries' SQL, one a line
//
// Output: one JSON object a line.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "mail/dmarc/sqlite_queries.h"
#include "mail/dmarc/sqlite_store.h"

namespace asio = boost::asio;
namespace dmarc = brinmor::mail::dmarc;
using Clock = std::chrono::steady_clock;

namespace {

// Writes a synthetic data set, prints it as SQL, or times queries on it. MakeReport derives its
// values from the report number and the records per report alone, so Insert and Script produce the
// same report contents for equal counts. Query needs a database already filled with them. Insert
// and Query are coroutines that main spawns on one io_context, and they end the process themselves
// on failure, since nothing receives a result from them.
constexpr int64_t kStart = 1714521600;  // 2024-05-01T00:00:00Z

// The report `i` with `records` records; the same values for the program and the shell.
dmarc::Feedback MakeReport(int i, int records) {
  dmarc::Feedback f;
  f.Version = "1.0";
  f.ReportMetadata.OrgName = "org" + std::to_string(i % 7) + ".example";
  f.ReportMetadata.Email = "dmarc@" + f.ReportMetadata.OrgName;
  f.ReportMetadata.ReportID = "report-" + std::to_string(i);
  // Each report covers one day and the start wraps after 30: report 31 runs from kStart + 86400 to
  // kStart + 172800, the same window as report 1.
  f.ReportMetadata.DateRange = {kStart + (i % 30) * 86400, kStart + (i % 30 + 1) * 86400};
  f.PolicyPublished.Domain = "domain" + std::to_string(i % 5) + ".example";
  f.PolicyPublished.Policy = "reject";
  f.PolicyPublished.Percentage = 100;
  std::vector<dmarc::Record> rs;
  static const char* kDispositions[] = {"none", "quarantine", "reject"};
  for (int j = 0; j < records; ++j) {
    const int k = i * records + j;
    dmarc::Record r;
    // The varying parts repeat together only after 17 * 251 * 3 = 12801 records, so the default
    // 100000 records give each address seven or eight rows.
    r.Row.SourceIP = "10." + std::to_string(k % 17) + "." + std::to_string((k / 17) % 251) + "." + std::to_string(k % 3);
    r.Row.Count = 1 + k % 9;
    r.Row.PolicyEvaluated.Disposition = kDispositions[k % 3];
    r.Row.PolicyEvaluated.DKIM = k % 4 ? "pass" : "fail";
    r.Row.PolicyEvaluated.SPF = k % 5 ? "fail" : "pass";
    r.Identifiers.HeaderFrom = "from" + std::to_string(k % 41) + ".example";
    // The same test on k set DKIM to "fail" above, so exactly the failing records carry an auth
    // result.
    if (k % 4 == 0) r.AuthResults.DKIM = {{.Domain = "d.example", .Selector = "s", .Result = "fail"}};
    rs.push_back(std::move(r));
  }
  f.Records = std::move(rs);
  return f;
}

// Makes an SQL text literal by doubling single quotes: it's becomes 'it''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy. An even count gives the upper middle value, not a mean: 20 rounds give index
// 10, the 11th smallest. No rounds give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

asio::awaitable<void> Insert(std::string path, int reports, int records) {
  auto store = co_await dmarc::SQLite::NewSQLite(brinmor::Background(), path);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    std::exit(1);
  }
  std::vector<dmarc::FeedbackPtr> all;
  // Built in full before the clock starts, so that only the saves are timed.
  for (int i = 0; i < reports; ++i) all.push_back(std::make_shared<const dmarc::Feedback>(MakeReport(i, records)));
  const auto start = Clock::now();
  for (const auto& f : all) {
    auto saved = co_await (*store)->Save(brinmor::Background(), f);
    if (!saved) {
      std::fprintf(stderr, "save: %s\n", saved.error().Message().c_str());
      std::exit(1);
    }
  }
  const double ms = Millis(Clock::now() - start);
  // The records field is the total over all reports: 1000 reports of 100 in 2000 ms give 100000 /
  // 2 = 50000 records per second.
  std::printf("{\"mode\":\"insert\",\"reports\":%d,\"records\":%d,\"ms\":%.1f,\"records_per_s\":%.0f}\n", reports,
              reports * records, ms, reports * records / (ms / 1000));
}

asio::awaitable<void> Query(std::string path, int rounds) {
  auto store = co_await dmarc::SQLite::NewSQLite(brinmor::Background(), path);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    std::exit(1);
  }
  const dmarc::Filter all;
  std::vector<double> summary, timeline, top;
  for (int i = 0; i < rounds; ++i) {
    // The summary route's work: the time series and the count of matching reports.
    auto t0 = Clock::now();
    // Each query is awaited before the next starts, so the intervals don't overlap. Timeline runs
    // twice a round, here within the summary and then alone for its own figure.
    auto buckets = co_await (*store)->Timeline(brinmor::Background(), all);
    const dmarc::ListFilter first{.Filter = all, .Offset = 0, .Limit = 1};
    auto page = co_await (*store)->ListFiltered(brinmor::Background(), first);
    auto t1 = Clock::now();
    auto series = co_await (*store)->Timeline(brinmor::Background(), all);
    auto t2 = Clock::now();
    auto sources = co_await (*store)->TopSourceIPs(brinmor::Background(), all, 10);
    auto t3 = Clock::now();
    // Checked after the last clock reading, so the tests aren't timed. A database that yields
    // fewer than ten sources ends the run with status 1.
    if (!buckets || !page || !series || !sources || sources->size() != 10) {
      std::fprintf(stderr, "query failed\n");
      std::exit(1);
    }
    summary.push_back(Millis(t1 - t0));
    timeline.push_back(Millis(t2 - t1));
    top.push_back(Millis(t3 - t2));
  }
  std::printf("{\"mode\":\"query\",\"summary_ms\":%.3f,\"timeseries_ms\":%.3f,\"top_sources_ms\":%.3f}\n",
              Median(summary), Median(timeline), Median(top));
}

// The shell's inserts: per report the same transaction the store runs, values written as text.
void Script(int reports, int records) {
  // Makes the shell stop at the first error instead of going on with partial data. No tables are
  // created here, so the database must already have them.
  std::printf(".bail on\n");
  for (int i = 0; i < reports; ++i) {
    const dmarc::Feedback f = MakeReport(i, records);
    const auto& m = f.ReportMetadata;
    const auto& p = f.PolicyPublished;
    std::string sql = "BEGIN IMMEDIATE;\n";
    sql += "INSERT INTO dmarc_reports (org_name, email, extra_contact_info, report_id, date_begin, date_end, "
           "metadata_errors, version, policy_domain, policy_adkim, policy_aspf, policy_p, policy_sp, policy_pct, "
           "policy_fo, received_at) VALUES (" +
           Quote(m.OrgName) + "," + Quote(m.Email) + ",''," + Quote(m.ReportID) + "," +
           std::to_string(m.DateRange.Begin) + "," + std::to_string(m.DateRange.End) + ",NULL," + Quote(f.Version) +
           "," + Quote(p.Domain) + ",'',''," + Quote(p.Policy) + ",''," + std::to_string(p.Percentage) +
           ",'',strftime('%s','now')) ON CONFLICT (org_name, report_id) DO UPDATE SET email = excluded.email;\n";
    sql += "DELETE FROM dmarc_records WHERE report_id = last_insert_rowid();\n";
    for (const auto& r : *f.Records) {
      // The JSON is fixed text and has to stay equal to the result MakeReport sets. NULL is left
      // unquoted to be SQL null, not a string.
      const std::string dkim = r.AuthResults.DKIM.empty()
                                   ? "NULL"
                                   : Quote(R"([{"domain":"d.example","selector":"s","result":"fail"}])");
      // Looks the report up by its key, because last_insert_rowid() changes once the first record
      // is inserted.
      sql += "INSERT INTO dmarc_records (report_id, source_ip, count, disposition, dkim_result, spf_result, "
             "reasons_json, envelope_to, envelope_from, header_from, auth_dkim_json, auth_spf_json) VALUES ("
             "(SELECT id FROM dmarc_reports WHERE org_name = " + Quote(m.OrgName) + " AND report_id = " +
             Quote(m.ReportID) + ")," + Quote(r.Row.SourceIP) + "," + std::to_string(r.Row.Count) + "," +
             Quote(r.Row.PolicyEvaluated.Disposition) + "," + Quote(r.Row.PolicyEvaluated.DKIM) + "," +
             Quote(r.Row.PolicyEvaluated.SPF) + ",NULL,'',''," + Quote(r.Identifiers.HeaderFrom) + "," + dkim +
             ",NULL);\n";
    }
    sql += "COMMIT;\n";
    // Written with fputs because sql contains the %s of strftime, which printf would take as a
    // conversion.
    std::fputs(sql.c_str(), stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  const std::string mode = flags.Get("mode");
  const int reports = static_cast<int>(flags.Int("reports", 1000));
  const int records = static_cast<int>(flags.Int("records", 100));
  if (mode == "script") {
    Script(reports, records);
    return 0;
  }
  if (mode == "sql") {
    namespace q = dmarc::queries;
    std::printf("timeseries\t%s\n", std::string(q::kTimeline.Text()).c_str());
    std::printf("count\t%s\n", std::string(q::kCountFiltered.Text()).c_str());
    std::printf("top_sources\t%s\n", std::string(q::kTopSources.Text()).c_str());
    return 0;
  }
  asio::io_context io(1);
  const std::string db = flags.Get("db");
  if (mode == "insert") {
    asio::co_spawn(io, Insert(db, reports, records), asio::detached);
  } else if (mode == "query") {
    asio::co_spawn(io, Query(db, static_cast<int>(flags.Int("rounds", 20))), asio::detached);
  } else {
    std::fprintf(stderr, "--mode insert|query|script|sql\n");
    return 2;
  }
  // The spawned coroutine starts only here, and run() returns once it has finished.
  io.run();
  return 0;
}
