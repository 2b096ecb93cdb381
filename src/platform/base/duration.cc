/*
 * Turns durations into text and back. String fills a buffer from its end towards the front, since
 * division by ten yields the last digit first, while ParseDuration reads left to right and sums
 * number and unit pairs in unsigned arithmetic. ChronoText gives the same text for a bare
 * nanosecond count.
 */
#include "platform/base/duration.h"

#include "platform/base/format.h"

namespace brinmor {

namespace {

// Writes v/10^prec with its fraction, dropping trailing zeros, into the end of buf; returns start.
size_t FormatFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Stays false through the trailing zeros: 1500 with prec 3 gives ".5" and a rest of 1, while
  // 2000 writes no point at all and leaves 2.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Negating in unsigned form also works for INT64_MIN, whose magnitude does not fit in int64_t.
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(Second.Nanoseconds())) {
    // Below a second: the largest fitting small unit, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      // The micro sign takes two bytes, stored last byte first; w ends on the first one, and the
      // digits continue to its left.
      prec = 3;
      // "µs" in UTF-8
      buf[w--] = static_cast<char>(0xB5);
      buf[w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = FormatFrac(buf, w, u, prec, &rest);
    w = FormatInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest;
    w = FormatFrac(buf, w, u, 9, &rest);
    u = rest;
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when they are needed, but the zeros below them are kept: 3600
    // seconds print as 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&orig] { return Errorf("time: invalid duration %s", Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tests before multiplying whether v * 10 plus the digit would pass kMax; the flag survives
      // a later wrap of v.
      if (v > (kMax - (s[i] - '0')) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) return Errorf("time: invalid duration %s", Quote(orig));
    bool pre = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that no longer fit are read but dropped, and scale grows only with the kept ones,
        // so the two stay in step.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // Accepts "1.s" and ".5s" but not a lone point.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Errorf("time: missing unit in duration %s", Quote(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(orig));
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale is 10, so this adds 500000000 to 1000000000.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    // Both terms are at most kMax, so the sum cannot wrap uint64_t before the check.
    total += v;
    if (total > kMax) return invalid();
  }
  int64_t ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

namespace fmt_internal {
std::string ChronoText(long long nanoseconds) { return Duration(nanoseconds).String(); }
}  // namespace fmt_internal

}  // namespace brinmor
