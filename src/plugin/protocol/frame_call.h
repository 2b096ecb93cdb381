#pragma once

// What the client's and the server's ServeConn streams share: reads and writes started from our
// tasks and completed by gRPC's reactions. At most one of each is in flight; the reaction only
// records the outcome and sets an Event, which resumes the waiting task on its own executor, so no
// code of ours runs on gRPC's threads beyond that hand-off.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "platform/base/event.h"
#include "platform/base/result.h"
#include "plugin/protocol/frame_stream.h"

namespace brinmor::plugin::protocol {

namespace asio = boost::asio;

// The gRPC status of a failed call as our error (RPCError detail).
Error RPCErrorOf(int code, std::string description);

class FrameCall {
 public:
  virtual ~FrameCall() = default;

  // A task whose wait is cancelled gets ErrCanceled; the operation it started stays in flight and
  // the next call of the same kind takes its outcome over first.
  static asio::awaitable<Result<ConnFrame>> Recv(std::shared_ptr<FrameCall> call);
  static asio::awaitable<Status> Send(std::shared_ptr<FrameCall> call, ConnFrame frame);

 protected:
  // From the reactions' OnReadDone and OnWriteDone.
  void ReadDone(bool ok);
  void WriteDone(bool ok);

  // The rest run under mu_.
  // Starts a read into read_msg_ / a write of write_msg_; false when the call allows no more.
  virtual bool StartReadLocked() = 0;
  virtual bool StartWriteLocked() = 0;
  // Reads are over (a read came back empty); the client gives up its holds here.
  virtual void ReadsOverLocked() {}
  // A write came back (ok or not); writes_over_ tells whether more may follow.
  virtual void WriteBackLocked(bool ok) { (void)ok; }
  // What Recv returns once reads are over, and Send once writes are; the client waits for the
  // call's status first.
  virtual asio::awaitable<Error> ReadEndError() = 0;
  virtual Error WriteEndError() = 0;

  struct Op {
    enum class Phase { kIdle, kBusy, kReady };
    Phase phase = Phase::kIdle;
    bool ok = false;
    std::shared_ptr<Event> done;
  };

  std::mutex mu_;
  Op read_;
  Op write_;
  bool reads_over_ = false;
  bool writes_over_ = false;
  ConnFrame read_msg_;
  ConnFrame write_msg_;
};

}  // namespace brinmor::plugin::protocol
