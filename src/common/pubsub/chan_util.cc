/*
 * Runs the tasks that carry events from input channels to an output through a caller's function.
 * Each task loops on Receive and offers what passes with TrySend, which does not wait, so a slow
 * reader of the output costs values instead of holding up the input. A failed Receive, from a
 * closed input or an ended context, ends the loop and leads to the close of the output.
 */
#include "common/pubsub/chan_util.h"

#include <boost/asio/this_coro.hpp>

namespace brinmor::common::pubsub::detail {

namespace {

struct MergeState {
  MergeState(size_t inputs, std::shared_ptr<ChanCore> output, Keep keep)
      : Open(inputs), Output(std::move(output)), Keep(std::move(keep)) {}
  std::atomic<size_t> Open;
  std::shared_ptr<ChanCore> Output;
  detail::Keep Keep;
};

// One forwarder per input: each input keeps its order, and the last input to close closes the
// output.
asio::awaitable<void> MergeInput(Context ctx, std::shared_ptr<ChanCore> input, std::shared_ptr<MergeState> state) {
  // Otherwise a stop of the group could throw out of a co_await and skip the countdown below,
  // leaving the output open.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Result<Event> event = co_await input->Receive(ctx);
    if (!event) break;
    if (state->Keep(*event)) state->Output->TrySend(std::move(*event));
  }
  // fetch_sub returns the count before subtracting: three forwarders see 3, 2 and 1, and the one
  // that sees 1 closes.
  if (state->Open.fetch_sub(1) == 1) state->Output->Close();
}

asio::awaitable<void> FilterLoop(Context ctx, std::shared_ptr<ChanCore> input, std::shared_ptr<ChanCore> output,
                                 Keep keep) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Result<Event> event = co_await input->Receive(ctx);
    if (!event) break;
    if (keep(*event)) output->TrySend(std::move(*event));
  }
  output->Close();
}

asio::awaitable<void> ApplyLoop(Context ctx, std::shared_ptr<ChanCore> input, std::shared_ptr<ChanCore> output,
                                ApplyFunc fn, std::shared_ptr<DropMetrics> metrics) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Result<Event> event = co_await input->Receive(ctx);
    if (!event) break;
    // Runs inside the loop, so the next event is not received until fn returns.
    Result<Event> result = fn(*event);
    if (!result) {
      metrics->IncrementFiltered();
    } else if (!output->TrySend(std::move(*result))) {
      metrics->IncrementDropped();
    }
  }
  output->Close();
}

}  // namespace

void SpawnMerge(TaskGroup& tasks, std::vector<std::shared_ptr<ChanCore>> inputs, std::shared_ptr<ChanCore> output,
                Keep keep) {
  // With no forwarder to count down, nothing else here would close the output.
  if (inputs.empty()) {
    output->Close();
    return;
  }
  // Open holds the full count before the first spawn, so a forwarder that ends early cannot close
  // the output on the others.
  auto state = std::make_shared<MergeState>(inputs.size(), std::move(output), std::move(keep));
  for (std::shared_ptr<ChanCore>& input : inputs) tasks.Spawn(MergeInput(tasks.Ctx(), std::move(input), state));
}

void SpawnFilter(TaskGroup& tasks, std::shared_ptr<ChanCore> input, std::shared_ptr<ChanCore> output, Keep keep) {
  tasks.Spawn(FilterLoop(tasks.Ctx(), std::move(input), std::move(output), std::move(keep)));
}

void SpawnApply(TaskGroup& tasks, std::shared_ptr<ChanCore> input, std::shared_ptr<ChanCore> output, ApplyFunc fn,
                std::shared_ptr<DropMetrics> metrics) {
  tasks.Spawn(ApplyLoop(tasks.Ctx(), std::move(input), std::move(output), std::move(fn), std::move(metrics)));
}

}  // namespace brinmor::common::pubsub::detail
