/*
 * Turns report values into JSON answers, and query text into times and limits. Times are read
 * strictly by position: the RFC 3339 reader builds on the date reader, and a bare date is tried
 * only after the full form fails. Time errors go back to the caller as results, while a bad limit
 * is answered here on the response itself. The functions share no state beyond the request and
 * response passed to them.
 */
#include "mail/reportdb/analytics_http.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/log/logger.h"
#include "platform/record/json.h"

namespace brinmor::mail::reportdb {

namespace http = platform::http;
namespace chrono = std::chrono;

namespace internal {

asio::awaitable<void> WriteJSONValue(http::ResponseWriter& w, http::Request& r, const platform::record::TypeInfo& type,
                                     const void* value) {
  // The whole body is built before anything is sent, so a value that fails halfway through
  // encoding leaves an empty body, not a cut-off document.
  std::string body;
  Error failed;
  try {
    body = platform::record::ToJsonValue(type, value).dump();
    body += '\n';
  } catch (const std::exception& e) {  // text that is not UTF-8
    failed = Error(e.what());
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (failed) {
    platform::log::FromContext(r.Context()).Error().Err(failed).Msg("encoding analytics response");
    co_return;
  }
  if (Status sent = co_await w.WriteString(std::move(body)); !sent) {
    platform::log::FromContext(r.Context()).Error().Err(sent.error()).Msg("encoding analytics response");
  }
}

}  // namespace internal

namespace {

// The calendar date at `at` in s (YYYY-MM-DD), checked; the error says what is wrong.
Result<chrono::sys_days> ParseDate(std::string_view whole, std::string_view s) {
  int y = 0, m = 0, d = 0;
  // The length test comes first because the later tests index up to s[9]. Only the first ten
  // characters are examined, so callers must deal with whatever follows them.
  if (s.size() < 10 || !ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, m) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d))
    return Errorf("parsing time %q: want a date as YYYY-MM-DD", whole);
  if (m < 1 || m > 12) return Errorf("parsing time %q: month out of range", whole);
  const chrono::year_month_day ymd{chrono::year(y), chrono::month(static_cast<unsigned>(m)),
                                   chrono::day(static_cast<unsigned>(d))};
  // Catches days that the month lacks, such as 30 February, and day 0.
  if (!ymd.ok()) return Errorf("parsing time %q: day out of range", whole);
  return chrono::sys_days(ymd);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  BRINMOR_TRY_ASSIGN(chrono::sys_days day, ParseDate(s, s));
  int hh = 0, mm = 0, ss = 0;
  // Twenty characters are the nineteen up to the seconds plus at least one of zone, which makes
  // reading s[19] below valid.
  if (s.size() < 20 || s[10] != 'T' || !ParseDigits(s, 11, 2, hh) || s[13] != ':' || !ParseDigits(s, 14, 2, mm) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, ss))
    return Errorf("parsing time %q: want RFC 3339", s);
  if (hh > 23 || mm > 59 || ss > 59) return Errorf("parsing time %q: time out of range", s);
  size_t at = 19;
  chrono::nanoseconds fraction{0};
  if (s[at] == '.') {
    ++at;
    const size_t start = at;
    int64_t nanos = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are consumed but dropped, which keeps nanos below one billion.
      if (at - start < 9) nanos = nanos * 10 + (s[at] - '0');
      ++at;
    }
    if (at == start) return Errorf("parsing time %q: want RFC 3339", s);
    // Scales to nanoseconds: ".75" gives 75 with two digits read, then seven multiplications by
    // ten make 750000000.
    for (size_t n = std::min<size_t>(at - start, 9); n < 9; ++n) nanos *= 10;
    fraction = chrono::nanoseconds(nanos);
  }
  chrono::seconds offset{0};
  const std::string_view zone = s.substr(at);
  if (zone != "Z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ParseDigits(zone, 1, 2, oh) || zone[3] != ':' ||
        !ParseDigits(zone, 4, 2, om))
      return Errorf("parsing time %q: want RFC 3339", s);
    if (oh > 23 || om > 59) return Errorf("parsing time %q: time zone offset out of range", s);
    offset = chrono::hours(oh) + chrono::minutes(om);
    if (zone[0] == '-') offset = -offset;
  }
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 10:00:00+02:00
  // becomes 08:00 UTC.
  return TimePoint(day) + chrono::hours(hh) + chrono::minutes(mm) + chrono::seconds(ss) - offset +
         chrono::duration_cast<TimePoint::duration>(fraction);
}

}  // namespace

Result<TimePoint> ParseTimeParam(std::string_view text) {
  // The error of this first attempt is dropped, so a timestamp with hour 25 is reported as extra
  // text after a valid date.
  if (auto t = ParseRFC3339(text)) return t;
  BRINMOR_TRY_ASSIGN(chrono::sys_days day, ParseDate(text, text));
  if (text.size() != 10) return Errorf("parsing time %q: extra text after the date", text);
  return TimePoint(day);
}

int64_t UnixSeconds(TimePoint t) {
  // A plain duration_cast would round towards zero: half a second before the epoch must give -1,
  // not 0.
  return chrono::floor<chrono::seconds>(t.time_since_epoch()).count();
}

asio::awaitable<std::optional<int64_t>> ParseLimit(http::ResponseWriter& w, http::Request& r) {
  const std::string text = r.QueryValue("limit");
  if (text.empty()) co_return int64_t{10};
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes "-" only
  int64_t limit = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  // The end check refuses "1x", where parsing stops early, and ec refuses numbers that do not fit
  // in 64 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with("+")) {
    co_await http::WriteError(w, "invalid limit", 400);
    co_return std::nullopt;
  }
  co_return limit;
}

}  // namespace brinmor::mail::reportdb
