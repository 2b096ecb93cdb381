#pragma once

// CloudEvents 1.0 events and their HTTP binding: binary content mode (attributes in "ce-"
// headers, the data as the body), structured mode (one JSON object) and batched mode (a JSON
// array of structured events).

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace brinmor::platform::cloudevents {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr char kSpecVersion[] = "1.0";
inline constexpr char kStructuredContentType[] = "application/cloudevents+json";
inline constexpr char kBatchContentType[] = "application/cloudevents-batch+json";
inline constexpr char kJSONContentType[] = "application/json";

struct Event {
  std::string SpecVersion = kSpecVersion;  // "specversion"; Validate accepts only "1.0"
  std::string ID;  // "id"; required, unique within Source
  std::string Source;  // "source", a URI reference; required
  std::string Type;  // "type"; required
  std::string Subject;  // "subject"; empty: not sent
  std::string DataSchema;  // "dataschema", a URI; empty: not sent
  std::optional<TimePoint> Time;  // "time", RFC 3339 on the wire; none: not sent
  // Empty: no content type stated (JSON is then assumed).
  std::string DataContentType;
  // Extension attributes by name, as strings.
  std::map<std::string, std::string> Extensions;
  // The encoded data; for a JSON content type its JSON text.
  std::optional<std::string> Data;

  // Sets Data to the JSON text and the content type to application/json.
  void SetJSONData(std::string json_text);
  // The required attributes are present, the version is 1.0 and the extension names are valid
  // (lower-case letters and digits, at most 20, none a context attribute's name).
  Status Validate() const;
  bool operator==(const Event&) const = default;
};

// True for application/json and any "+json" type (parameters ignored); an empty type counts.
bool IsJSONContentType(std::string_view content_type);

// RFC 3339 in UTC with as many fractional digits as needed ("2024-05-01T13:04:05.12Z").
std::string FormatTime(TimePoint t);
// RFC 3339 with "Z" or a numeric offset.
Result<TimePoint> ParseTime(std::string_view text);

// Puts a valid event on the request in binary mode: headers and body (with its length).
Status WriteBinary(const Event& event, http::Request& request);
// Puts valid events on the request in batched mode, in order.
Status WriteBatch(std::span<const Event> events, http::Request& request);

// One event as the JSON text of structured mode.
Result<std::string> ToStructured(const Event& event);

// Reads the events of a request in any of the three modes, chosen by its Content-Type.
Result<std::vector<Event>> ReadRequest(const http::Header& header, std::string body);

}  // namespace brinmor::platform::cloudevents
