/*
 * Turns events into HTTP requests or JSON text and back, running Validate before anything is
 * written and after an event is read. Structured and batched modes share StructuredJson and
 * FromStructuredJson, one event at a time, while binary mode puts attributes in percent-encoded
 * headers and the content type in its own header. ReadRequest picks the reader by media type and
 * takes whatever is not one of the two CloudEvents JSON types as binary. Both readers pass
 * attributes through SetAttribute, which keeps unknown names as extensions for Validate to judge.
 */
#include "platform/cloudevents/event.h"

#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/record/json.h"

namespace brinmor::platform::cloudevents {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kHeaderPrefix = "ce-";
// Names an extension may not take. The two data members are listed as well, since an extension
// with such a name would collide with them in the JSON form.
constexpr std::string_view kContextAttributes[] = {"specversion", "id",          "source",     "type", "subject",
                                                   "time",        "datacontenttype", "dataschema", "data", "data_base64"};

bool IsContextAttribute(std::string_view name) {
  for (std::string_view a : kContextAttributes)
    if (a == name) return true;
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Header values carry printable ASCII only; the rest (and blank, '"', '%') is percent-encoded.
std::string EncodeHeaderValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  // The unsigned type matters: a byte from 0x80 up must not turn negative, or c >> 4 would index
  // before kHex. A blank, 0x20, becomes "%20".
  for (unsigned char c : v) {
    if (c > 0x20 && c < 0x7F && c != '"' && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}


Result<std::string> DecodeHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both digits must lie inside v: for "%41" i is 0 and 2 < 3 holds, giving 4 * 16 + 1 = 65,
    // 'A'. For "%4" 2 < 2 fails, so the value is refused rather than read past its end.
    int hi = i + 2 < v.size() ? HexDigit(v[i + 1]) : -1;
    int lo = i + 2 < v.size() ? HexDigit(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Errorf("invalid percent-encoding in header value %q", std::string(v));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool ValidExtensionName(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return !IsContextAttribute(name);
}

// Cuts the parameters and the blanks around the type, then lowers it: "Application/JSON ;
// charset=utf-8" gives "application/json". Without a ';' the whole text is kept.
std::string BaseMediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return Lower(t);
}

Result<Json> StructuredJson(const Event& e) {
  BRINMOR_TRY(e.Validate());
  Json j = Json::object();
  j["specversion"] = e.SpecVersion;
  j["id"] = e.ID;
  j["source"] = e.Source;
  j["type"] = e.Type;
  if (!e.Subject.empty()) j["subject"] = e.Subject;
  if (!e.DataContentType.empty()) j["datacontenttype"] = e.DataContentType;
  if (!e.DataSchema.empty()) j["dataschema"] = e.DataSchema;
  if (e.Time) j["time"] = FormatTime(*e.Time);
  // Cannot overwrite a member set above, because Validate has refused extensions named like an
  // attribute.
  for (const auto& [name, value] : e.Extensions) j[name] = value;
  if (e.Data) {
    // JSON data is parsed and embedded as a value, so text that does not parse fails the event.
    // Other data becomes a JSON string. An empty content type counts as JSON here.
    if (IsJSONContentType(e.DataContentType)) {
      auto data = record::ParseJson(*e.Data);
      if (!data) return Errorf("event %q: data is not JSON: %w", e.ID, data.error());
      j["data"] = std::move(*data);
    } else {
      j["data"] = *e.Data;
    }
  }
  return j;
}

// Strings are taken without their quotes, other values as their JSON text: 5 becomes "5" and true
// becomes "true".
std::string AttributeText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// An attribute read in any mode; names that are no context attribute are extensions.
Status SetAttribute(Event& e, const std::string& name, std::string value) {
  if (name == "specversion") e.SpecVersion = std::move(value);
  else if (name == "id") e.ID = std::move(value);
  else if (name == "source") e.Source = std::move(value);
  else if (name == "type") e.Type = std::move(value);
  else if (name == "subject") e.Subject = std::move(value);
  else if (name == "datacontenttype") e.DataContentType = std::move(value);
  else if (name == "dataschema") e.DataSchema = std::move(value);
  else if (name == "time") {
    BRINMOR_TRY_ASSIGN(e.Time, ParseTime(value));
  } else if (name == "data_base64") {
    return Error("data_base64 is not supported");
  } else {
    // In binary mode a "ce-data" header also ends here, under the name "data", which Validate then
    // refuses.
    e.Extensions[name] = std::move(value);
  }
  return Ok();
}

Result<Event> FromStructuredJson(const Json& j) {
  if (!j.is_object()) return Error("a structured event must be a JSON object");
  Event e;
  // Clears the default "1.0", so that an event which states no version fails Validate instead of
  // passing as 1.0.
  e.SpecVersion.clear();
  // Held back until all members are read: how data is taken depends on datacontenttype, which may
  // come after it in the object.
  std::optional<Json> data;
  for (const auto& [name, value] : j.items()) {
    if (name == "data") {
      data = value;
      continue;
    }
    // A null attribute counts as absent, so a required one still fails Validate. Null data is
    // handled above and kept.
    if (value.is_null()) continue;
    BRINMOR_TRY(SetAttribute(e, name, AttributeText(value)));
  }
  if (data) {
    // The value is written out again, so blanks of the original text are lost, and a JSON null
    // becomes the text "null".
    if (IsJSONContentType(e.DataContentType)) e.Data = data->dump();
    else if (data->is_string()) e.Data = data->get<std::string>();
    else return Errorf("event %q: data of type %q must be a string", e.ID, e.DataContentType);
  }
  BRINMOR_TRY(e.Validate());
  return e;
}

Result<Event> ReadBinary(const http::Header& header, std::string body) {
  Event e;
  e.SpecVersion.clear();
  for (const auto& [raw_name, raw_value] : header) {
    // Header names may come in any case, while the prefix and the attribute names are compared in
    // lower case.
    std::string name = Lower(raw_name);
    if (name == "content-type") {
      e.DataContentType = raw_value;
      continue;
    }
    if (!name.starts_with(kHeaderPrefix)) continue;
    name.erase(0, kHeaderPrefix.size());
    BRINMOR_TRY_ASSIGN(std::string value, DecodeHeaderValue(raw_value));
    BRINMOR_TRY(SetAttribute(e, name, std::move(value)));
  }
  // An empty body with a content type is present but empty data; with neither, Data stays unset.
  if (!body.empty() || !e.DataContentType.empty()) e.Data = std::move(body);
  BRINMOR_TRY(e.Validate());
  return e;
}

}  // namespace

void Event::SetJSONData(std::string json_text) {
  Data = std::move(json_text);
  DataContentType = kJSONContentType;
}

Status Event::Validate() const {
  if (SpecVersion != kSpecVersion) return Errorf("specversion: unsupported version %q", SpecVersion);
  if (ID.empty()) return Error("id: must not be empty");
  if (Source.empty()) return Error("source: must not be empty");
  if (Type.empty()) return Error("type: must not be empty");
  for (const auto& [name, value] : Extensions) {
    if (!ValidExtensionName(name))
      return Errorf("extension %q: names are 1 to 20 lower-case letters or digits, none an attribute's name", name);
  }
  return Ok();
}

bool IsJSONContentType(std::string_view content_type) {
  std::string t = BaseMediaType(content_type);
  return t.empty() || t == kJSONContentType || t.ends_with("+json") || t == "text/json";
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so nanos is not negative before 1970 either: half a
  // second before the epoch gives second -1 and 500000000 ns.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Padded to nine digits so that leading zeros count: 120000000 ends as "12", 5000000 as "005".
    // As nanos is above zero, the trimming stops at a digit other than '0'.
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

Result<TimePoint> ParseTime(std::string_view s) {
  auto bad = [&] { return Errorf("time %q is not RFC 3339", std::string(s)); };
  auto num = [&](size_t pos, size_t len, int& out) { return ParseDigits(s, pos, len, out); };
  int year, mon, day, hour, min, sec;
  // The size test comes before the first direct index into s. 20 is the length of the shortest
  // form, "2024-05-01T13:04:05Z", so s[19] exists below too.
  if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, min) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  // Second 60 is let in for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".12" adds 1 * 100000000 and 2 * 10000000, making 120000000 ns. Digits after the ninth are
      // read but dropped.
      if (i - start < 9) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // Minutes ahead of UTC, subtracted at the end: "+02:00" gives 120, so 13:04 becomes 11:04 UTC,
    // while "-01:30" gives -90 and moves the time later.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole time invalid.
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the machine's own time zone.
  std::time_t tt = timegm(&tm);
  using namespace std::chrono;
  return system_clock::from_time_t(tt) - minutes(offset_min) +
         duration_cast<system_clock::duration>(nanoseconds(nanos));
}

Status WriteBinary(const Event& event, http::Request& request) {
  // Checked before the first header is set, so an invalid event leaves the request as it was.
  BRINMOR_TRY(event.Validate());
  auto set = [&](std::string_view attribute, const std::string& value) {
    request.Header.Set(std::string(kHeaderPrefix) + std::string(attribute), EncodeHeaderValue(value));
  };
  set("specversion", event.SpecVersion);
  set("id", event.ID);
  set("source", event.Source);
  set("type", event.Type);
  if (!event.Subject.empty()) set("subject", event.Subject);
  if (!event.DataSchema.empty()) set("dataschema", event.DataSchema);
  if (event.Time) set("time", FormatTime(*event.Time));
  for (const auto& [name, value] : event.Extensions) set(name, value);
  if (!event.DataContentType.empty()) request.Header.Set("Content-Type", event.DataContentType);
  // Unset and empty Data both give an empty body, so the reader cannot tell them apart.
  request.SetBody(event.Data.value_or(""));
  return Ok();
}

Result<std::string> ToStructured(const Event& event) {
  BRINMOR_TRY_ASSIGN(Json j, StructuredJson(event));
  return j.dump();
}

Status WriteBatch(std::span<const Event> events, http::Request& request) {
  Json array = Json::array();
  for (const Event& e : events) {
    // One invalid event ends the whole batch, and the request is not touched until every event has
    // been encoded. No events give "[]".
    BRINMOR_TRY_ASSIGN(Json j, StructuredJson(e));
    array.push_back(std::move(j));
  }
  request.Header.Set("Content-Type", kBatchContentType);
  request.SetBody(array.dump());
  return Ok();
}

Result<std::vector<Event>> ReadRequest(const http::Header& header, std::string body) {
  std::string type = BaseMediaType(header.Get("Content-Type"));
  if (type == kBatchContentType || type == kStructuredContentType) {
    BRINMOR_TRY_ASSIGN(Json j, record::ParseJson(body));
    std::vector<Event> events;
    if (type == kStructuredContentType) {
      BRINMOR_TRY_ASSIGN(Event e, FromStructuredJson(j));
      events.push_back(std::move(e));
      return events;
    }
    if (!j.is_array()) return Error("a batch must be a JSON array");
    // The first bad item fails the whole request and drops the events read before it; an empty
    // array gives an empty list.
    for (const Json& item : j) {
      BRINMOR_TRY_ASSIGN(Event e, FromStructuredJson(item));
      events.push_back(std::move(e));
    }
    return events;
  }
  // A plain "application/json" body comes here too and is taken as the data, with the attributes
  // read from the headers.
  BRINMOR_TRY_ASSIGN(Event e, ReadBinary(header, std::move(body)));
  return std::vector<Event>{std::move(e)};
}

}  // namespace brinmor::platform::cloudevents
