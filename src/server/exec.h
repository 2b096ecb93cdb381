#pragma once

#include "common/cli/version.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "server/config.h"

namespace brinmor::server {

// Runs the server from a loaded and validated configuration until ctx is cancelled (SIGINT or
// SIGTERM) or one of its services fails, then drains and stops it.
Status Exec(Context ctx, Config& cfg);
// The same, with the build's metadata served at "/metadata".
Status ExecWithBuildInfo(Context ctx, Config& cfg, common::cli::BuildInfo info);

}  // namespace brinmor::server
