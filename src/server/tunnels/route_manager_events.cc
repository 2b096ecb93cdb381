/*
 * Turns one endpoint post and its tunnel's information into an EndpointLocation, hands it to the
 * publisher as JSON, and gives the publisher's status back unchanged, so that the caller decides
 * how a failure is logged.
 */
#include "server/tunnels/route_manager_events.h"

#include <nlohmann/json.hpp>

#include "platform/record/json.h"
#include "server/events/event_publisher.h"
#include "server/tunnels/route_manager.h"
#include "server/tunnels/tunnel_info.h"
#include "tunnel/model/metadata.h"

namespace brinmor::server::tunnels::internal {

// The arguments are taken by value, so they stay valid while the coroutine is suspended in the
// publisher.
asio::awaitable<Status> PostEndpointEvent(Context ctx, std::shared_ptr<events::EventPublisher> publisher,
                                          std::shared_ptr<const ReverseTunnelInfo> info, std::string listen_address,
                                          EndpointPost post) {
  if (!publisher) co_return Ok();
  tunnel::model::EndpointLocation loc;
  loc.Principal = info->Principal;
  loc.ConnectionID = info->ConnectionID;
  loc.Hostname = post.Domain;
  loc.ExternalPort = info->TrafficPort;
  loc.ServiceType = post.ServiceType;
  loc.VisibilityType = post.VisibilityType;
  // Otherwise Tags stays unset, which differs from an empty list.
  if (post.WithTags) loc.Tags = info->Tags;
  // ":8443" gives 8443; "localhost:8443" gives 0, as its host is a name.
  loc.ServicePort = ServicePort(listen_address);
  loc.RemoteInternetAddresses = info->PublicIPAddresses;
  nlohmann::ordered_json payload = platform::record::ToJson(loc);
  Status posted = co_await publisher->PostSimpleEvent(std::move(ctx), std::move(post.Type), std::move(payload));
  co_return posted;
}

}  // namespace brinmor::server::tunnels::internal
