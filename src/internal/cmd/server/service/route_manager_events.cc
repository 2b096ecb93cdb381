/*
 * Builds the location record of one endpoint from the tunnel's information and the details of the
 * post, and sends it to the publisher as JSON. The publisher's status goes back unchanged, so the
 * caller decides how to log it.
 */
#include "internal/cmd/server/service/route_manager_events.h"

#include <nlohmann/json.hpp>

#include "internal/cmd/server/service/event_publisher.h"
#include "internal/cmd/server/service/route_manager.h"
#include "internal/cmd/server/service/tunnel_info.h"
#include "platform/record/json.h"
#include "sdk/tunnel/metadata.h"

namespace brinmor::internal::cmd::server::service::internal {

asio::awaitable<Status> PostEndpointEvent(Context ctx, std::shared_ptr<EventPublisher> publisher,
                                          std::shared_ptr<const ReverseTunnelInfo> info, std::string listen_address,
                                          EndpointPost post) {
  // The publisher is optional; without one, the post counts as a success.
  if (!publisher) co_return Ok();
  sdk::tunnel::EndpointLocation loc;
  loc.Principal = info->Principal;
  loc.ConnectionID = info->ConnectionID;
  loc.Hostname = post.Domain;
  loc.ExternalPort = info->TrafficPort;
  loc.ServiceType = post.ServiceType;
  loc.VisibilityType = post.VisibilityType;
  // Left unset, not empty, when the post is to carry no tags.
  if (post.WithTags) loc.Tags = info->Tags;
  // Derived from the configured address, unlike ExternalPort: ":8443" gives 8443, and
  // "localhost:8443" gives 0.
  loc.ServicePort = ServicePort(listen_address);
  loc.RemoteInternetAddresses = info->PublicIPAddresses;
  nlohmann::ordered_json payload = platform::record::ToJson(loc);
  Status posted = co_await publisher->PostSimpleEvent(std::move(ctx), std::move(post.Type), std::move(payload));
  co_return posted;
}

}  // namespace brinmor::internal::cmd::server::service::internal
