/*
 * Turns gRPC's completion callbacks into reads and writes that a coroutine can await. Recv and
 * Send start an operation under mu_, leave an Event in its Op and wait on it with the lock
 * released; ReadDone and WriteDone record the outcome, mark the Op kReady and set that Event. An
 * Op goes from kIdle to kBusy to kReady, and the task that takes the outcome puts it back to
 * kIdle, which lets the next operation start.
 */
#include "plugin/protocol/frame_call.h"

#include <utility>

#include "plugin/protocol/client.h"

namespace brinmor::plugin::protocol {

Error RPCErrorOf(int code, std::string description) {
  return Error::Make<RPCError>(code, std::move(description));
}

asio::awaitable<Result<ConnFrame>> FrameCall::Recv(std::shared_ptr<FrameCall> call) {
  for (;;) {
    std::shared_ptr<Event> wait;
    {
      std::lock_guard lock(call->mu_);
      Op& op = call->read_;
      if (op.phase == Op::Phase::kReady) {
        op.phase = Op::Phase::kIdle;
        op.done.reset();
        if (op.ok) {
          // A moved-from message is valid but its content is unspecified, so it is cleared before
          // the next read fills it.
          ConnFrame frame = std::move(call->read_msg_);
          call->read_msg_.Clear();
          co_return frame;
        }
        call->reads_over_ = true;
        call->ReadsOverLocked();
      } else if (op.phase == Op::Phase::kBusy) {
        wait = op.done;  // an earlier Recv's read, whose waiter was cancelled
      } else if (!call->reads_over_) {
        op.phase = Op::Phase::kBusy;
        op.done = std::make_shared<Event>();
        wait = op.done;
        if (!call->StartReadLocked()) {
          op.phase = Op::Phase::kIdle;
          op.done.reset();
          wait.reset();
          call->reads_over_ = true;
          call->ReadsOverLocked();
        }
      }
    }
    // No Event means reads are over, found out now or by an earlier Recv. ReadEndError may
    // suspend, so it is awaited after mu_ is released.
    if (!wait) co_return co_await call->ReadEndError();
    if (Status s = co_await wait->Wait(Background()); !s) co_return s.error();
  }
}

asio::awaitable<Status> FrameCall::Send(std::shared_ptr<FrameCall> call, ConnFrame frame) {
  for (;;) {
    std::shared_ptr<Event> wait;
    bool mine = false;
    {
      std::lock_guard lock(call->mu_);
      Op& op = call->write_;
      if (op.phase == Op::Phase::kReady) {
        // An earlier Send's write whose waiter was cancelled: its outcome is already counted.
        op.phase = Op::Phase::kIdle;
        op.done.reset();
      }
      if (op.phase == Op::Phase::kBusy) {
        wait = op.done;
      } else if (call->writes_over_) {
        co_return call->WriteEndError();
      } else {
        // The frame is moved only on the pass that starts its write; a pass that waited for an
        // earlier write still holds it intact.
        call->write_msg_ = std::move(frame);
        op.phase = Op::Phase::kBusy;
        op.done = std::make_shared<Event>();
        wait = op.done;
        mine = true;
        if (!call->StartWriteLocked()) {
          op.phase = Op::Phase::kIdle;
          op.done.reset();
          call->writes_over_ = true;
          co_return call->WriteEndError();
        }
      }
    }
    if (Status s = co_await wait->Wait(Background()); !s) co_return s.error();
    if (!mine) continue;
    std::lock_guard lock(call->mu_);
    Op& op = call->write_;
    op.phase = Op::Phase::kIdle;
    op.done.reset();
    if (op.ok) co_return Ok();
    co_return call->WriteEndError();
  }
}

void FrameCall::ReadDone(bool ok) {
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(mu_);
    read_.ok = ok;
    read_.phase = Op::Phase::kReady;
    done = read_.done;
  }
  if (done) done->Set();
}

void FrameCall::WriteDone(bool ok) {
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(mu_);
    write_.ok = ok;
    write_.phase = Op::Phase::kReady;
    // Comes before WriteBackLocked, which may look at writes_over_.
    if (!ok) writes_over_ = true;
    WriteBackLocked(ok);
    done = write_.done;
  }
  // Set after the lock is released, so the resumed task does not find mu_ still held here.
  if (done) done->Set();
}

}  // namespace brinmor::plugin::protocol
