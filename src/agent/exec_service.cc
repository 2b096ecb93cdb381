#include "agent/exec_service.h"

namespace brinmor::agent {

asio::awaitable<Status> ExecServiceAdapter::Start(Context) { co_return Ok(); }
asio::awaitable<Status> ExecServiceAdapter::Stop(Context) { co_return Ok(); }
asio::awaitable<Status> ExecServiceAdapter::Health(Context) { co_return Ok(); }

}  // namespace brinmor::agent
