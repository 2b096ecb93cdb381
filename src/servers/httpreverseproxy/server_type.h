#pragma once

// The registration of the server type "httpreverseproxy", without the type's configuration
// record (whose authentication settings bring in the JSON library).

#include <string>

#include "agent/types/server_type.h"

namespace brinmor::servers::httpreverseproxy {

// The typed server type for the proxy's Config under `name`.
agent::types::ServerTypePtr NewServerType(std::string name);

}  // namespace brinmor::servers::httpreverseproxy
