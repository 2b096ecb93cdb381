/*
 * Converts attachment metadata and stored records to JSON text and back, with times written as RFC
 * 3339 strings. Encoding builds an ordered JSON object and serialises it in one place; decoding
 * checks the type of each member it reads and returns an error for a wrong one. A missing or null
 * member is no error and leaves the field's default. The time functions work in UTC and keep no
 * state.
 */
#include "mail/attachment/meta.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::mail::attachment {

namespace {

using Json = nlohmann::ordered_json;

// The JSON type keeps insertion order, so the order of these lines is the order in the output.
// MetaFromJson looks up the same keys, so a key must be changed in both.
Json MetaJson(const Meta& m) {
  Json out = Json::object();
  out["id"] = m.ID;
  out["from"] = m.From;
  out["recipients"] = m.Recipients;
  out["subject"] = m.Subject;
  out["filename"] = m.Filename;
  out["content_type"] = m.ContentType;
  out["size"] = m.Size;
  out["received_at"] = FormatTime(m.ReceivedAt);
  return out;
}

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; by default the
// library throws on them. The indent of -1 keeps the text on one line.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Leaves out untouched when the member is missing or null, so the caller's default survives.
Status TextMember(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Errorf("%s: want a string", key);
  out = it->get<std::string>();
  return Ok();
}

Result<Meta> MetaFromJson(const Json& j) {
  if (!j.is_object()) return Error("meta: want an object");
  Meta m;
  BRINMOR_TRY(TextMember(j, "id", m.ID));
  BRINMOR_TRY(TextMember(j, "from", m.From));
  BRINMOR_TRY(TextMember(j, "subject", m.Subject));
  BRINMOR_TRY(TextMember(j, "filename", m.Filename));
  BRINMOR_TRY(TextMember(j, "content_type", m.ContentType));
  if (auto it = j.find("recipients"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("recipients: want a list");
    for (const Json& r : *it) {
      if (!r.is_string()) return Error("recipients: want strings");
      m.Recipients.push_back(r.get<std::string>());
    }
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // A number stored as floating point is refused, even a whole one such as 3.0.
    if (!it->is_number_integer()) return Error("size: want an integer");
    m.Size = it->get<int64_t>();
  }
  std::string received;
  BRINMOR_TRY(TextMember(j, "received_at", received));
  // A missing, null or empty time leaves ReceivedAt at its default instead of failing to parse.
  if (!received.empty()) {
    auto t = ParseTime(received);
    if (!t) return Errorf("received_at: %w", t.error());
    m.ReceivedAt = *t;
  }
  return m;
}

// The digits of text[at, at+n), or -1.
int Digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970: half a
  // second before the epoch gives second -1 plus 500000000 ns, printed as 1969-12-31T23:59:59.5Z.
  const auto secs = floor<seconds>(t);
  const int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The padding to nine digits keeps leading zeros: 50000000 ns is "050000000", which shortens
    // to "05". The value is not zero, so the trimming stops at a digit.
    std::string fraction = Sprintf("%09d", nanos);
    while (fraction.ends_with('0')) fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

Result<TimePoint> ParseTime(std::string_view text) {
  auto bad = [&] { return Errorf("invalid time %q: want RFC 3339", std::string(text)); };
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // Order matters: a second that was read proves the text has at least 19 bytes, so the separator
  // lookups at the end stay in range. Second 60 and a lower-case "t" are refused.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return bad();
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits >= 9) return bad();
      nanos = nanos * 10 + (text[at] - '0');
    }
    if (digits == 0) return bad();
    // Scales the fraction to nanoseconds: ".05" has read 5 in two digits, and seven more factors
    // of ten make it 50000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int oh = Digits(text, at + 1, 2), om = Digits(text, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || at + 3 >= text.size() || text[at + 3] != ':') return bad();
    // The offset is subtracted from the local time later on, so 12:00:00+02:00, with an offset of
    // 7200, becomes 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != text.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The fields are read as UTC whatever the process's time zone. timegm also normalises tm in
  // place, which the check below relies on.
  const std::time_t local = ::timegm(&tm);
  // timegm moves 31 April to 1 May; such a date is no date.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return bad();
  using namespace std::chrono;
  return TimePoint(duration_cast<system_clock::duration>(seconds(local - offset) + nanoseconds(nanos)));
}

std::string EncodeMetaList(const std::vector<Meta>& list) {
  // Starting from an explicit array makes an empty list come out as "[]" and not as "null".
  Json out = Json::array();
  for (const Meta& m : list) out.push_back(MetaJson(m));
  return Dump(out);
}

Result<std::string> EncodeRecord(const Record& record) {
  Json out = Json::object();
  out["meta"] = MetaJson(record.Meta);
  out["data_filename"] = record.DataFilename;
  try {
    return Dump(out);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Accepts what EncodeRecord writes. A missing or null "meta" leaves a default Meta, and other
// members are ignored.
Result<Record> DecodeRecord(std::string_view text) {
  BRINMOR_TRY_ASSIGN(Json j, platform::record::ParseJson(text));
  if (!j.is_object()) return Error("record: want an object");
  Record out;
  if (auto it = j.find("meta"); it != j.end() && !it->is_null()) {
    BRINMOR_TRY_ASSIGN(out.Meta, MetaFromJson(*it));
  }
  BRINMOR_TRY(TextMember(j, "data_filename", out.DataFilename));
  return out;
}

}  // namespace brinmor::mail::attachment
