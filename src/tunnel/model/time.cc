/*
 * Converts between RFC 3339 text and a system-clock instant. Parse checks the fixed-width date and
 * time first, then walks a cursor over the optional fraction and the zone, refuses leftovers and
 * moves the result to UTC. String writes UTC and drops trailing zeros of the fraction. Both treat
 * the first instant of year 1 as the text of an unset time.
 */
#include "tunnel/model/time.h"

#include <charconv>
#include <cstdio>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::tunnel::model {

namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

}  // namespace

Result<Time> Time::Parse(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Errorf("parsing time %q: not RFC 3339", text); };
  int year, month, day, hour, minute, second;
  if (!ParseDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !ParseDigits(text, 5, 2, month) ||
      text[7] != '-' || !ParseDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !ParseDigits(text, 11, 2, hour) || text[13] != ':' || !ParseDigits(text, 14, 2, minute) || text[16] != ':' ||
      !ParseDigits(text, 17, 2, second))
    return bad();
  // The date and time fill bytes 0 to 18; the 20-byte minimum above makes text[19] readable.
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Pads the fraction to nine digits: ".12" gives 1, 12, then seven zeros, so 120000000 ns.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? text[start + i] - '0' : 0);
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ParseDigits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // "+05:30" gives 330 and "-05:30" gives -330. Subtracting it below turns 13:00+05:30 into
    // 07:30 UTC.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is let through for leap seconds; the addition below carries it into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // Nanosecond time points reach from 1677 to 2262; the unset instant is the only one before.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 &&
      offset_minutes == 0)
    return Time();
  // This must follow the unset check, which accepts year 1. The written year is tested before the
  // offset is applied; a shift of under a day from 1678 or 2261 still fits.
  if (year < 1678 || year > 2261) return Errorf("parsing time %q: year out of range", text);
  auto point = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  return Time(time_point_cast<system_clock::duration>(point) + duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

std::string Time::String() const {
  using namespace std::chrono;
  if (IsZero()) return std::string(kZeroText);
  auto ns = time_point_cast<nanoseconds>(t_);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch is 23:59:59.999999999 on 1969-12-31.
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss hms(ns - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    char digits[16];
    // Leading zeros carry place value: 5000000 ns prints as "005000000" and is trimmed to "005".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string_view d(digits, 9);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    out += '.';
    out += d;
  }
  out += 'Z';
  return out;
}

}  // namespace brinmor::tunnel::model
