#pragma once

// GET /metadata (on the management listener): which build is running.

#include "common/cli/version.h"
#include "common/httpserver/resource.h"
#include "platform/http/handler.h"

namespace brinmor::server::http {

class MetadataResource final : public common::httpserver::Resource {
 public:
  // The build information the version command prints.
  explicit MetadataResource(common::cli::BuildInfo info) : info_(std::move(info)) {}

  // Every GET at or below the mount point answers 200 with {"commit", "date", "version"}.
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Get() const;

 private:
  common::cli::BuildInfo info_;
};

}  // namespace brinmor::server::http
