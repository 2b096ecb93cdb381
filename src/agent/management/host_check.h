#pragma once

// A console on a loopback address is reachable from every web page the user opens: a page whose
// name is rebound to 127.0.0.1 could talk to it as its own origin. The browser still sends the
// page's name in Host, so only requests whose Host names the listener itself are served.

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/httpserver/resource.h"

namespace brinmor::agent::management {

// The port the listener has (its ephemeral one once it serves port 0).
using ListenPortFunc = std::function<uint16_t()>;

// Whether a Host value names a loopback listener on port: a loopback IP literal (IPv6 in
// brackets) or "localhost" (any case), with that port; without a port only when it is 80.
bool LoopbackHostAllowed(std::string_view host, uint16_t port);

// Answers 421 to every request whose Host LoopbackHostAllowed refuses.
common::httpserver::Middleware LoopbackHostCheck(ListenPortFunc port);

}  // namespace brinmor::agent::management
