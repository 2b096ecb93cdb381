#pragma once

// NewAnnouncedServerType: a typed server type whose constructor starts as every bundled one
// does, by logging its settings and marking the traffic the tunnel carries.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/types/server_type.h"
#include "agent/types/typed_server_type.h"
#include "platform/log/logger.h"
#include "platform/record/json.h"

namespace brinmor::agent::types {

// What builds the server once the settings are announced: the tunnel's configuration, the
// decoded record and the context's logger.
template <class T>
using BuildServerFunc =
    std::function<Result<ServerPtr>(ReverseConfig& config, std::shared_ptr<T> record, platform::log::Logger logger)>;

// A server type for the record T whose constructor logs the record at trace level as
// "tunnelServerConfig" and marks the tunnel as carrying `traffic` (AnnounceTraffic), then calls
// `build` with the context's logger.
template <class T>
ServerTypePtr NewAnnouncedServerType(std::string name, std::string traffic, BuildServerFunc<T> build,
                                     const std::vector<Option<T>>& options = {}) {
  NewServerFunc<T> announce = [traffic = std::move(traffic), build = std::move(build)](
                                  Context ctx, ReverseConfig& config, std::shared_ptr<T> record) {
    platform::log::Logger logger = platform::log::FromContext(ctx);
    AnnounceTraffic(config, logger, platform::record::ToJson(*record), traffic);
    return build(config, std::move(record), std::move(logger));
  };
  return NewServerType<T>(std::move(name), std::move(announce), options);
}

}  // namespace brinmor::agent::types
