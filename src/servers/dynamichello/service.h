#pragma once

// The message of a dynamichello tunnel, shared by its public page and its management extension:
// the extension changes it, the page renders whatever it holds at each request.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>

#include "platform/base/result.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::dynamichello {

class Service {
 public:
  Service(std::string message, const tunnel::model::TunnelMetadata& metadata);

  std::string GetCustomMessage() const;
  void SetCustomMessage(std::string message);
  // Back to the configured message.
  void ResetCustomMessgage();
  // The current message parsed as an HTML template and executed with the metadata; parsed and
  // run outside the lock at every call, so a slow render never holds up a change.
  Result<std::string> RenderMessage() const;

  const std::string& OriginalMessage() const { return original_; }

 private:
  const std::string original_;
  const std::shared_ptr<const nlohmann::ordered_json> metadata_;  // the snapshot as template data
  mutable std::shared_mutex mu_;
  std::string custom_;  // guarded by mu_
};

}  // namespace brinmor::servers::dynamichello
