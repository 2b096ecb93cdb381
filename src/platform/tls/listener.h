#pragma once

#include <memory>

#include "platform/net/conn.h"
#include "platform/tls/config.h"

namespace brinmor::platform::tls {

// A listener whose connections are tls::Conn servers over those of inner. Accept does not
// run the handshake: the owner of each connection runs it (Handshake with a bounded context),
// so that a slow client holds up only its own task. Close closes inner.
net::ListenerPtr NewListener(net::ListenerPtr inner, std::shared_ptr<const ServerContext> config);

}  // namespace brinmor::platform::tls
