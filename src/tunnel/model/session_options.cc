#include "tunnel/model/session_options.h"

namespace brinmor::tunnel::model {

platform::yamux::Options SessionOptions() {
  platform::yamux::Options o;
  o.AcceptBacklog = 256;
  o.MaxStreams = 1024;
  o.EnableKeepAlive = true;
  o.KeepAliveInterval = 30 * Second;
  o.ConnectionWriteTimeout = 10 * Second;  // also how long a ping waits for its answer
  o.MaxStreamWindowSize = 256 * 1024;
  o.StreamOpenTimeout = 75 * Second;
  o.StreamCloseTimeout = 5 * Minute;
  o.LogOutput = nullptr;
  return o;
}

}  // namespace brinmor::tunnel::model
