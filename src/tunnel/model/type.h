#pragma once

// The names of the events the server posts about its tunnels.

#include <string>

namespace brinmor::tunnel::model {

// The name of an event, such as "TunnelConnected".
using Type = std::string;

inline constexpr char kTunnelConnected[] = "TunnelConnected";
inline constexpr char kTunnelDisconnected[] = "TunnelDisconnected";
inline constexpr char kEndpointRegistered[] = "EndpointRegistered";
inline constexpr char kEndpointDeregistered[] = "EndpointDeregistered";
inline constexpr char kTunnelUpdates[] = "TunnelUpdates";

}  // namespace brinmor::tunnel::model
