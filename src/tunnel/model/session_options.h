#pragma once

#include "platform/yamux/session.h"

namespace brinmor::tunnel::model {

// The multiplexer's settings, the same at both ends of a tunnel, each set explicitly; its own log
// output is discarded (an end that wants it sets LogOutput).
platform::yamux::Options SessionOptions();

}  // namespace brinmor::tunnel::model
