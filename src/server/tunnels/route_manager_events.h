#pragma once

// The endpoint events of the route manager, apart from it: their JSON payload is the only part
// that needs the JSON library's full header.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tunnel/model/type.h"

namespace brinmor::server::events {
class EventPublisher;
}  // namespace brinmor::server::events

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

struct ReverseTunnelInfo;

namespace internal {

// One endpoint event about a domain of a tunnel.
struct EndpointPost {
  tunnel::model::Type Type;    // "EndpointRegistered" or "EndpointDeregistered"
  std::string Domain;          // the event's Hostname
  std::string ServiceType;     // the service's, or the principal-only type for such a domain
  std::string VisibilityType;  // likewise
  bool WithTags = false;  // principal-only domains carry none
};

// Posts post's EndpointLocation; with no publisher nothing is posted and the post succeeds.
asio::awaitable<Status> PostEndpointEvent(Context ctx, std::shared_ptr<events::EventPublisher> publisher,
                                          std::shared_ptr<const ReverseTunnelInfo> info, std::string listen_address,
                                          EndpointPost post);

}  // namespace internal
}  // namespace brinmor::server::tunnels
