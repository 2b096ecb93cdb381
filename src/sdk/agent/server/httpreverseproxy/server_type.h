#pragma once

// The registration of the server type "httpreverseproxy", without the type's configuration
// record (whose authentication settings bring in the JSON library).

#include <string>

#include "sdk/agent/tunnel/server_type.h"

namespace brinmor::sdk::agent::server::httpreverseproxy {

// The typed server type for the proxy's Config under `name`.
tunnel::ServerTypePtr NewServerType(std::string name);

}  // namespace brinmor::sdk::agent::server::httpreverseproxy
