#pragma once

// Routing plain-text HTTP by the host its request names, read from peeked bytes only.

#include <memory>
#include <string>
#include <string_view>

#include "tunnel/routing/proxy.h"

namespace brinmor::tunnel::routing {

// A route whose matcher is asked with the request's host (also when it is empty).
std::shared_ptr<Route> NewHTTPHostRoute(Matcher matcher, TargetPtr target);

// The host of a complete request head (up to and including its empty line): an absolute
// target's authority, else the Host header's value. Empty for a head that does not parse or
// that carries more than one Host header.
std::string HTTPHostFromHead(std::string_view head);

// The value of the first "Host:" (or "host:") line of an incomplete head, trimmed; empty when
// there is none.
std::string HTTPHostFromBytes(std::string_view bytes);

}  // namespace brinmor::tunnel::routing
