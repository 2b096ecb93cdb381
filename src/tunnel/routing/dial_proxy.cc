#include "tunnel/routing/dial_proxy.h"

#include "platform/base/format.h"

namespace brinmor::tunnel::routing {

std::shared_ptr<DialProxy> To(std::string addr) {
  auto p = std::make_shared<DialProxy>();
  p->Addr = std::move(addr);
  return p;
}

std::string DialProxy::String() const { return Sprintf("DialProxy(%s)", Addr); }

// Not a coroutine of its own: the caller awaits the bridge directly.
asio::awaitable<void> DialProxy::HandleConn(Context ctx, platform::net::ConnPtr conn) {
  return Bridge(std::move(ctx), this, std::move(conn));
}

}  // namespace brinmor::tunnel::routing
