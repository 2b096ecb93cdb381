#pragma once

#include <memory>

#include "platform/base/task_group.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"
#include "platform/tls/config.h"

namespace brinmor::test::fakes {

// Serves `handler` on `listener` in a task of `tasks` until the returned server is closed; every
// loopback fake's HTTP side starts this way.
std::shared_ptr<platform::http::Server> ServeHTTP(TaskGroup& tasks, platform::net::ListenerPtr listener,
                                                  platform::http::HandlerPtr handler);

// A certificate for 127.0.0.1 that signs itself: the server side of a fake behind TLS, and the
// PEM a client trusts as the root that verifies it.
struct LoopbackTLS {
  std::shared_ptr<const platform::tls::ServerContext> Server;
  std::string RootPEM;
};
Result<LoopbackTLS> NewLoopbackTLS();

// A loopback listener, its connections served over tls when it is not null; the URL's scheme
// follows ("http://" or "https://" and the address).
Result<std::pair<platform::net::ListenerPtr, std::string>> ListenLoopback(
    TaskGroup& tasks, std::shared_ptr<const platform::tls::ServerContext> tls);

}  // namespace brinmor::test::fakes
