#pragma once

// One ServeConn stream of ConnFrame messages, as either end sees it. A stream allows one Recv
// and one Send outstanding at a time (one reader task, one writer task); both complete on the
// awaiting coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "plugin/protocol/plugin.pb.h"
#include "platform/base/result.h"

namespace brinmor::plugin::protocol {

namespace asio = boost::asio;

using ConnFrame = quarn::brinmor::plugin::v1::ConnFrame;
using ConnOpen = quarn::brinmor::plugin::v1::ConnOpen;
using ConnTarget = quarn::brinmor::plugin::v1::ConnTarget;
using TLSInfo = quarn::brinmor::plugin::v1::TLSInfo;

class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // The next frame; platform::net::ErrEOF once the peer finished the stream cleanly, any other
  // error when the call failed.
  virtual asio::awaitable<Result<ConnFrame>> Recv() = 0;
  virtual asio::awaitable<Status> Send(ConnFrame frame) = 0;
};

// The agent's end of a stream: it can also half-close its request side and abort the call.
class ClientFrameStream : public FrameStream {
 public:
  // No more frames will be sent (gRPC's writes-done). Never fails; later Sends fail.
  virtual void CloseSend() = 0;
  // Aborts the call: pending and later operations fail. Safe from any thread.
  virtual void Cancel() = 0;
};

}  // namespace brinmor::plugin::protocol
