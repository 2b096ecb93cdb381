#include "common/service/testing/journal_service.h"

#include "platform/base/task_group.h"

namespace brinmor::common::service::testing {

asio::awaitable<Status> JournalService::Start(Context) {
  journal_->push_back("start:" + Name());
  if (start_error) co_return start_error;
  co_return Ok();
}

asio::awaitable<Status> JournalService::Stop(Context ctx) {
  journal_->push_back("stop:" + Name());
  stop_remaining = ctx.Remaining();
  if (hang_in_stop) {
    Error err = co_await WaitDone(ctx);
    co_return err;
  }
  if (stop_error) co_return stop_error;
  co_return Ok();
}

asio::awaitable<Status> JournalService::Health(Context) { co_return Ok(); }

}  // namespace brinmor::common::service::testing
