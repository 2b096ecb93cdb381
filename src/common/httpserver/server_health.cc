// The parts of Server that handle JSON values, apart from server.cc to keep its compile short.

#include <nlohmann/json.hpp>

#include "common/httpserver/pprof_resource.h"
#include "common/httpserver/server.h"

namespace brinmor::common::httpserver {

namespace phttp = platform::http;
namespace plog = platform::log;

namespace {

// The profiling resource as a mounted resource with a status.
class ProfilingResource final : public Resource, public StatusResource {
 public:
  explicit ProfilingResource(plog::Logger logger) { pprof_.Logger = std::move(logger); }
  phttp::HandlerPtr Handler() override { return pprof_.Handler(); }
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override { co_return pprof_.Status(ctx); }

 private:
  common::httpserver::pprof::Resource pprof_;
};

}  // namespace

std::shared_ptr<Resource> NewProfilingResource(plog::Logger logger) {
  return std::make_shared<ProfilingResource>(std::move(logger));
}

void Server::AddStatusStaticMetadataItem(std::string key, nlohmann::ordered_json value) {
  health_registry_->AddStaticMetadata(std::move(key), std::move(value));
}

}  // namespace brinmor::common::httpserver
