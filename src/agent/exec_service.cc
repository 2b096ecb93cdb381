#include "agent/exec_service.h"

namespace brinmor::agent {

asio::awaitable<Status> execServiceAdapter::Start(Context) { co_return Ok(); }
asio::awaitable<Status> execServiceAdapter::Stop(Context) { co_return Ok(); }
asio::awaitable<Status> execServiceAdapter::Health(Context) { co_return Ok(); }

}  // namespace brinmor::agent
