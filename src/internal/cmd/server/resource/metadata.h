#pragma once

// GET /metadata (on the management listener): which build is running.

#include "cli/metadata/version.h"
#include "net/http/resource.h"
#include "platform/http/handler.h"

namespace brinmor::internal::cmd::server::resource {

class MetadataResource final : public net::http::Resource {
 public:
  // The build information the version command prints.
  explicit MetadataResource(cli::metadata::BuildInfo info) : info_(std::move(info)) {}

  // Every GET at or below the mount point answers 200 with {"commit", "date", "version"}.
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Get() const;

 private:
  cli::metadata::BuildInfo info_;
};

}  // namespace brinmor::internal::cmd::server::resource
