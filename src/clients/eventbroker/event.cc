/*
 * Turns an event record into the CloudEvent that goes on the wire and creates event IDs.
 */
#include "clients/eventbroker/event.h"

#include "common/httpserver/request_id.h"
#include "platform/base/format.h"

namespace brinmor::clients::eventbroker {

Result<platform::cloudevents::Event> Event::ToCloudEvent() const {
  platform::cloudevents::Event e;
  e.ID = ID;
  e.Source = Source;
  e.Type = Type;
  e.Time = Time;
  e.Subject = Subject;
  e.Extensions = Extensions;
  try {
    // Encoding throws on text that is not UTF-8; the exception becomes an error result here, so
    // callers need no handler.
    e.SetJSONData(Data.dump());
  } catch (const nlohmann::json::exception& ex) {
    return Errorf("failed to encode event data: %s", std::string(ex.what()));
  }
  return e;
}

std::string GenerateEventID() { return common::httpserver::NewUUID(); }

}  // namespace brinmor::clients::eventbroker
