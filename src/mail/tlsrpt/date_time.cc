/*
 * Turns a date-time text into whole seconds since 1970-01-01 UTC. Parse first checks the layout
 * from left to right, then the ranges of the date and time, and only then does the arithmetic, so
 * a text with several mistakes reports the layout first. ParseDateTime adds the quoted text to
 * whatever Parse reports.
 */
#include "mail/tlsrpt/date_time.h"

#include <chrono>
#include <optional>

#include "platform/base/format.h"

namespace brinmor::mail::tlsrpt {

namespace {

// Reads `n` digits at `at`; nothing when any is not a digit or the text ends first.
std::optional<int> Digits(std::string_view text, size_t at, size_t n) {
  if (text.size() < at + n) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// False past the end, so callers can probe a short text without checking its length.
bool CharAt(std::string_view text, size_t at, char want) { return at < text.size() && text[at] == want; }

// The seconds, or what is wrong with the text. The layout is fixed:
// YYYY-MM-DD 'T' hh:mm:ss [ '.' 1-9 digits ] ( 'Z' | ('+'|'-') hh:mm ); 'T' and 'Z' in either case.
Result<int64_t> Parse(std::string_view text) {
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 5, 2);
  const auto day = Digits(text, 8, 2);
  if (!year || !CharAt(text, 4, '-') || !month || !CharAt(text, 7, '-') || !day)
    return Error("the date is not of the form YYYY-MM-DD");
  if (!CharAt(text, 10, 'T') && !CharAt(text, 10, 't')) return Error("no 'T' between the date and the time");
  const auto hour = Digits(text, 11, 2);
  const auto minute = Digits(text, 14, 2);
  const auto second = Digits(text, 17, 2);
  if (!hour || !CharAt(text, 13, ':') || !minute || !CharAt(text, 16, ':') || !second)
    return Error("the time is not of the form hh:mm:ss");
  // The length of "YYYY-MM-DDThh:mm:ss"; from here on the parts vary in length and `at` moves
  // along.
  size_t at = 19;
  if (CharAt(text, at, '.')) {
    size_t digits = 0;
    while (at + 1 + digits < text.size() && text[at + 1 + digits] >= '0' && text[at + 1 + digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return Error("the fraction of a second must have 1 to 9 digits");
    // The fraction is checked but not kept: 12:00:00.9 gives the same result as 12:00:00.
    at += 1 + digits;
  }
  int offset_seconds = 0;
  if (CharAt(text, at, 'Z') || CharAt(text, at, 'z')) {
    at += 1;
  } else if (CharAt(text, at, '+') || CharAt(text, at, '-')) {
    const auto offset_hour = Digits(text, at + 1, 2);
    const auto offset_minute = Digits(text, at + 4, 2);
    if (!offset_hour || !CharAt(text, at + 3, ':') || !offset_minute)
      return Error("the offset is not of the form +hh:mm or -hh:mm");
    if (*offset_hour > 23 || *offset_minute > 59) return Error("offset out of range");
    offset_seconds = (*offset_hour * 60 + *offset_minute) * 60;
    if (text[at] == '-') offset_seconds = -offset_seconds;
    // The sign and hh:mm take six characters.
    at += 6;
  } else {
    return Error("no time zone: 'Z' or an offset must follow the time");
  }
  if (at != text.size()) return Error("extra text after the time zone");

  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The month is tested by itself first, since date.ok() is also false for a bad month and would
  // blame the day. It knows leap years: 2023-02-29 fails, 2024-02-29 passes.
  if (!date.month().ok()) return Error("month out of range");
  if (!date.ok()) return Error("day out of range");
  if (*hour > 23) return Error("hour out of range");
  if (*minute > 59) return Error("minute out of range");
  // A leap second written as 60 is refused.
  if (*second > 59) return Error("second out of range");
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time runs ahead of UTC by the offset, so it is subtracted: 1970-01-02T01:00:00+02:00
  // gives 86400 + 3600 - 7200 = 82800. Dates before 1970 give negative results.
  return days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_seconds;
}

}  // namespace

Result<int64_t> ParseDateTime(std::string_view text) {
  auto seconds = Parse(text);
  if (!seconds) return Errorf("parsing %q as RFC 3339: %w", text, seconds.error());
  return seconds;
}

}  // namespace brinmor::mail::tlsrpt
