#pragma once

// The record every event sent to the broker is built in.

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "platform/cloudevents/event.h"

namespace brinmor::clients::eventbroker {

struct Event {
  std::string ID;  // "id"; GenerateEventID makes one
  std::string Source;  // "source": a URI reference naming the producer
  std::string Type;  // "type"
  std::string Subject;  // "subject"; empty: not sent
  std::chrono::system_clock::time_point Time;  // "time"; always sent, so the default goes out as the epoch
  // The producer's content type; the wire form always declares application/json.
  std::string DataContentType;
  std::map<std::string, std::string> Extensions;
  // Any value JSON can hold.
  nlohmann::ordered_json Data;

  // The CloudEvent for the wire, its data the JSON encoding of Data; fails when Data cannot be
  // encoded (text that is not UTF-8).
  Result<platform::cloudevents::Event> ToCloudEvent() const;
};

// A random version 4 UUID in its 36-character text form.
std::string GenerateEventID();

}  // namespace brinmor::clients::eventbroker
