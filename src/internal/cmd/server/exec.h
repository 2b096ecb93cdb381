#pragma once

#include "internal/cmd/server/config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::internal::cmd::server {

// The exit status of a server whose configuration is valid but that this build cannot run yet,
// apart from 1 (any other failure, a bad configuration file among them).
inline constexpr int kExitServingNotBuilt = 3;

// Runs the server from a loaded and validated configuration until ctx is cancelled (SIGINT or
// SIGTERM). The assembly of listeners and services is not part of this build yet: it fails with
// an ExitStatusError of kExitServingNotBuilt that says so.
Status Exec(Context ctx, Config& cfg);

}  // namespace brinmor::internal::cmd::server
