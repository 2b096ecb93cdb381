/*
 * Serves stored reports and their analytics as JSON. Handler binds a store pointer into each
 * route's coroutine, which reads its parameters, awaits the store and writes one answer. Store
 * failures go through StoreFailed, which logs them and answers 500. ReadFilter answers bad input
 * itself and ParseLimit is used the same way, so their callers return without writing again;
 * IntParam only signals bad input, and its caller writes the 400. The functions that take an
 * SQLite pointer are routed only when the store is of that type.
 */
#include "mail/tlsrpt/report_resource.h"

#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>

#include "mail/reportdb/analytics_http.h"
#include "mail/tlsrpt/sqlite_store.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"
#include "platform/record/json.h"

namespace brinmor::mail::tlsrpt {

namespace http = platform::http;
namespace log = platform::log;

// The strings are the JSON keys clients see, so changing one changes the answer even when the
// member keeps its name. The record is built on the first call and shared afterwards; C++ runs
// that build once even when threads race to it.
const platform::record::Record<resource::Summary>& resource::Summary::Fields() {
  static const auto fields = platform::record::Record<Summary>()
                                 .Field(BRINMOR_FIELD(ReportCount), "report_count")
                                 .Field(BRINMOR_FIELD(TotalSessions), "total_sessions")
                                 .Field(BRINMOR_FIELD(SuccessCount), "success_count")
                                 .Field(BRINMOR_FIELD(FailureCount), "failure_count")
                                 .Field(BRINMOR_FIELD(SuccessRate), "success_rate");
  return fields;
}

namespace {

// The store's failure is logged; the client only gets the route's message.
asio::awaitable<void> StoreFailed(http::ResponseWriter& w, http::Request& r, Error err, std::string message,
                                  std::string report_id) {
  auto entry = log::FromContext(r.Context()).Error();
  entry.Err(err);
  // Only the single-report route has an ID to log; the other callers pass an empty text, and the
  // field is left out.
  if (!report_id.empty()) entry.Str("report_id", report_id);
  // Logging has to come before the answer, because the next line moves the message away.
  entry.Msg(message);
  co_await http::WriteError(w, std::move(message), 500);
}

// Reports are written with their keys in the record's order, as senders write them: the kit's
// writer keeps it.
asio::awaitable<void> ServeList(std::shared_ptr<Store> store, http::ResponseWriter& w, http::Request& r) {
  auto reports = co_await store->List(r.Context());
  if (!reports) {
    co_await StoreFailed(w, r, reports.error(), "failed to list reports", "");
    co_return;
  }
  // The reports are shared, not copied: the list goes out as a free-form value.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Since the value was made with array(), an empty store answers [], where a default-made JSON
  // value would be null.
  for (const ReportPtr& report : *reports) out.push_back(platform::record::ToJson(*report));
  co_await reportdb::WriteJSON(w, r, out);
}

asio::awaitable<void> ServeOne(std::shared_ptr<Store> store, http::ResponseWriter& w, http::Request& r) {
  const std::string report_id = r.PathValue("reportID");
  auto report = co_await store->Get(r.Context(), report_id);
  if (!report) {
    co_await StoreFailed(w, r, report.error(), "failed to get report", report_id);
    co_return;
  }
  // Get succeeds with a null pointer when no report has this ID. That is a 404, not a failure, so
  // nothing is logged here.
  if (*report == nullptr) {
    co_await http::NotFound(w, r);
    co_return;
  }
  co_await reportdb::WriteJSON(w, r, **report);
}

// The filter of the query parameters; a bad time is answered 400 and gives none.
asio::awaitable<std::optional<Filter>> ReadFilter(http::ResponseWriter& w, http::Request& r) {
  Filter f;
  f.Domain = r.QueryValue("domain");
  // The first bad time ends the loop, so when both are bad the answer names only "from". An absent
  // or empty parameter leaves its bound at the default. The first letter of the name picks the
  // member to set.
  for (const char* name : {"from", "to"}) {
    const std::string text = r.QueryValue(name);
    if (text.empty()) continue;
    auto t = reportdb::ParseTimeParam(text);
    if (!t) {
      co_await http::WriteError(w, std::string("invalid ") + name + ": " + t.error().Message(), 400);
      co_return std::nullopt;
    }
    (name[0] == 'f' ? f.From : f.To) = *t;
  }
  co_return f;
}

// A decimal integer with an optional sign; absent or empty gives `absent`.
std::optional<int64_t> IntParam(const http::Request& r, std::string_view name, int64_t absent) {
  const std::string text = r.QueryValue(name);
  if (text.empty()) return absent;
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed first: "+20"
  // becomes "20".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must use up the whole text. "12x" stops at the x, so end falls short; a number past
  // 64 bits sets ec; a lone "+" leaves no digits. These give no value, which callers can tell from
  // the default for an absent parameter.
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return v;
}

// The shared ending of the analytics routes that pass a store result straight on. The result is
// taken by value, so it lives in this coroutine's frame while the answer is written. On failure
// the message goes both to the log and to the client.
template <class T>
asio::awaitable<void> Answer(http::ResponseWriter& w, http::Request& r, Result<T> got, const char* message) {
  if (!got) {
    co_await StoreFailed(w, r, got.error(), message, "");
    co_return;
  }
  co_await reportdb::WriteJSON(w, r, *got);
}

// The list answer.
struct ListAnswer {
  std::vector<ReportSummary> Items = {};  // this page
  int64_t Total = 0;  // every matching report
  static const platform::record::Record<ListAnswer>& Fields() {
    static const auto fields = platform::record::Record<ListAnswer>()
                                   .Field(BRINMOR_FIELD(Items), "items")
                                   .Field(BRINMOR_FIELD(Total), "total");
    return fields;
  }
};

// Parameters are checked in the order filter, offset, limit, and the first bad one ends the
// request, so the client gets a single 400 and the store is not asked.
asio::awaitable<void> ServeFiltered(std::shared_ptr<SQLite> store, http::ResponseWriter& w, http::Request& r) {
  auto filter = co_await ReadFilter(w, r);
  if (!filter) co_return;
  auto offset = IntParam(r, "offset", 0);
  if (!offset) {
    co_await http::WriteError(w, "invalid offset", 400);
    co_return;
  }
  // An absent limit goes to the store as 0, and so does an explicit 0; ListFiltered decides what
  // that means.
  auto limit = IntParam(r, "limit", 0);
  if (!limit) {
    co_await http::WriteError(w, "invalid limit", 400);
    co_return;
  }
  ListFilter list{.Domain = std::move(filter->Domain),
                  .From = filter->From,
                  .To = filter->To,
                  .Offset = *offset,
                  .Limit = *limit};
  auto page = co_await store->ListFiltered(r.Context(), std::move(list));
  if (!page) {
    co_await StoreFailed(w, r, page.error(), "failed to list filtered reports", "");
    co_return;
  }
  const ListAnswer answer{.Items = std::move(page->first), .Total = page->second};
  co_await reportdb::WriteJSON(w, r, answer);
}

asio::awaitable<void> ServeSummary(std::shared_ptr<SQLite> store, http::ResponseWriter& w, http::Request& r) {
  auto filter = co_await ReadFilter(w, r);
  if (!filter) co_return;
  // The filter is copied here, not moved, because the count query below needs the same domain and
  // times.
  auto buckets = co_await store->Timeline(r.Context(), *filter);
  if (!buckets) {
    co_await StoreFailed(w, r, buckets.error(), "failed to compute report summary", "");
    co_return;
  }
  // Only the total of this query is used, and it counts every match whatever the page size, so a
  // page of one report is enough.
  ListFilter first{.Domain = filter->Domain, .From = filter->From, .To = filter->To, .Offset = 0, .Limit = 1};
  auto page = co_await store->ListFiltered(r.Context(), std::move(first));
  if (!page) {
    co_await StoreFailed(w, r, page.error(), "failed to compute report summary", "");
    co_return;
  }
  resource::Summary s;
  for (const TimelineBucket& b : *buckets) {
    s.SuccessCount += b.SuccessCount;
    s.FailureCount += b.FailureCount;
  }
  s.TotalSessions = s.SuccessCount + s.FailureCount;
  // The rate is a fraction from 0 to 1, not a percentage: 90 successes and 10 failures give 90 /
  // 100 = 0.9. Without the casts, integer division would give 0. The test for zero sessions avoids
  // 0 / 0, which is NaN and has no JSON form.
  s.SuccessRate =
      s.TotalSessions > 0 ? static_cast<double>(s.SuccessCount) / static_cast<double>(s.TotalSessions) : 0;
  s.ReportCount = page->second;
  co_await reportdb::WriteJSON(w, r, s);
}

asio::awaitable<void> ServeTimeseries(std::shared_ptr<SQLite> store, http::ResponseWriter& w, http::Request& r) {
  auto filter = co_await ReadFilter(w, r);
  if (!filter) co_return;
  // Returns the same buckets that the summary adds up, one by one. This is the filter's last use,
  // so it can be moved.
  auto got = co_await store->Timeline(r.Context(), std::move(*filter));
  co_await Answer(w, r, std::move(got), "failed to query timeline");
}

asio::awaitable<void> ServeFailureReasons(std::shared_ptr<SQLite> store, http::ResponseWriter& w, http::Request& r) {
  auto filter = co_await ReadFilter(w, r);
  if (!filter) co_return;
  auto limit = co_await reportdb::ParseLimit(w, r);
  if (!limit) co_return;
  auto got = co_await store->FailureReasonBreakdown(r.Context(), std::move(*filter), *limit);
  co_await Answer(w, r, std::move(got), "failed to query failure reason breakdown");
}

asio::awaitable<void> ServeTopMX(std::shared_ptr<SQLite> store, http::ResponseWriter& w, http::Request& r) {
  auto filter = co_await ReadFilter(w, r);
  if (!filter) co_return;
  auto limit = co_await reportdb::ParseLimit(w, r);
  if (!limit) co_return;
  auto got = co_await store->TopMXHosts(r.Context(), std::move(*filter), *limit);
  co_await Answer(w, r, std::move(got), "failed to query top MX hosts");
}

asio::awaitable<void> ServeDomains(std::shared_ptr<SQLite> store, http::ResponseWriter& w, http::Request& r) {
  auto got = co_await store->Domains(r.Context());
  co_await Answer(w, r, std::move(got), "failed to list domains");
}

}  // namespace

http::HandlerPtr ReportResource::Handler() {
  auto mux = std::make_shared<http::ServeMux>();
  // Registration happens inside the check, so the check's expression has to be evaluated in every
  // build or the route would be missing. Each bound handler holds its own shared pointer to the
  // store, which keeps the store alive even if this resource goes away first.
  BRINMOR_CHECK(mux->HandleFunc("GET /reports", std::bind_front(&ServeList, store_)).has_value(), "reports route");
  BRINMOR_CHECK(mux->HandleFunc("GET /reports/{reportID}", std::bind_front(&ServeOne, store_)).has_value(),
                "report route");
  // The analytics exist only where the store can answer them; their fixed paths win over
  // /reports/{reportID}.
  if (auto analytics = std::dynamic_pointer_cast<SQLite>(store_)) {
    // One function pointer type lets a single loop register the whole table, so a new analytics
    // route needs this same signature. Query parameters are not part of a pattern; each function
    // reads its own.
    const std::pair<const char*, asio::awaitable<void> (*)(std::shared_ptr<SQLite>, http::ResponseWriter&,
                                                           http::Request&)>
        routes[] = {
            {"GET /reports/list", &ServeFiltered},
            {"GET /reports/summary", &ServeSummary},
            {"GET /reports/timeseries", &ServeTimeseries},
            {"GET /reports/failure-reasons", &ServeFailureReasons},
            {"GET /reports/top-mx", &ServeTopMX},
            {"GET /reports/domains", &ServeDomains},
        };
    for (const auto& [pattern, serve] : routes)
      BRINMOR_CHECK(mux->HandleFunc(pattern, std::bind_front(serve, analytics)).has_value(), "analytics route");
  }
  return mux;
}

}  // namespace brinmor::mail::tlsrpt
