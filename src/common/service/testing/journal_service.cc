/*
 * Start and Stop append their journal entry before they choose an outcome, so a start that fails
 * and a stop that hangs still leave a trace in call order.
 */
#include "common/service/testing/journal_service.h"

#include "platform/base/task_group.h"

namespace brinmor::common::service::testing {

asio::awaitable<Status> JournalService::Start(Context) {
  journal_->push_back("start:" + Name());
  if (StartError) co_return StartError;
  co_return Ok();
}

asio::awaitable<Status> JournalService::Stop(Context ctx) {
  journal_->push_back("stop:" + Name());
  // Read before the wait below, which would use up the time left.
  StopRemaining = ctx.Remaining();
  if (HangInStop) {
    Error err = co_await WaitDone(ctx);
    co_return err;
  }
  if (StopError) co_return StopError;
  co_return Ok();
}

asio::awaitable<Status> JournalService::Health(Context) { co_return Ok(); }

}  // namespace brinmor::common::service::testing
