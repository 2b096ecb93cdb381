#include "internal/cmd/server/exec.h"

#include "cli/command.h"

namespace brinmor::internal::cmd::server {

Status Exec(Context ctx, Config& cfg) {
  (void)ctx;
  (void)cfg;
  return Error::Make<cli::ExitStatusError>(
      kExitServingNotBuilt,
      "the configuration is valid, but serving is not built yet: this build cannot start the server's listeners");
}

}  // namespace brinmor::internal::cmd::server
