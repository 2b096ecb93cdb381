#pragma once

#include <memory>

#include "platform/base/task_group.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"

namespace brinmor::test::fakes {

// Serves `handler` on `listener` in a task of `tasks` until the returned server is closed; every
// loopback fake's HTTP side starts this way.
std::shared_ptr<platform::http::Server> ServeHTTP(TaskGroup& tasks, platform::net::ListenerPtr listener,
                                                  platform::http::HandlerPtr handler);

}  // namespace brinmor::test::fakes
