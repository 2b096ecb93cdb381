#pragma once

#include "cli/metadata/version.h"
#include "internal/cmd/server/config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::internal::cmd::server {

// Runs the server from a loaded and validated configuration until ctx is cancelled (SIGINT or
// SIGTERM) or one of its services fails, then drains and stops it.
Status Exec(Context ctx, Config& cfg);
// The same, with the build's metadata served at "/metadata".
Status ExecWithBuildInfo(Context ctx, Config& cfg, cli::metadata::BuildInfo info);

}  // namespace brinmor::internal::cmd::server
