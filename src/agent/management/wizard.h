#pragma once

// The set-up wizard the console walks a new administrator through once the first account
// exists: an ordered list of optional steps, each telling its own state and taking its own
// submissions, offered as JSON under "/api/wizard".

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

// "pending", "complete" or "skipped".
using StepStatus = std::string;
inline constexpr std::string_view kStepPending = "pending";
inline constexpr std::string_view kStepComplete = "complete";
inline constexpr std::string_view kStepSkipped = "skipped";

// What a step shows.
struct Step {
  // Unique within the wizard; the path segment that addresses the step.
  std::string ID;
  std::string Title;
  // Left out of the JSON when empty.
  std::string Description;
  // How the console presents it ("device-flow").
  std::string Kind;
  bool Optional = false;
  StepStatus Status;

  // {"id","title","description"?,"kind","optional","status"}, in that order.
  nlohmann::ordered_json ToJSON() const;
};

// One step of the wizard.
class WizardStepHandler {
 public:
  virtual ~WizardStepHandler() = default;
  // The step as shown; its Status is not read.
  virtual Step Describe() const = 0;
  virtual asio::awaitable<Result<StepStatus>> Status(Context ctx) = 0;
  // Applies a submission: the request body as received, possibly empty.
  virtual asio::awaitable<brinmor::Status> Submit(Context ctx, std::string body) = 0;
};

inline constexpr Sentinel ErrUnknownStep{"wizard: unknown step"};

class WizardEngine {
 public:
  explicit WizardEngine(std::vector<std::shared_ptr<WizardStepHandler>> steps) : steps_(std::move(steps)) {}

  // Every step in order with its current status; the first status failure fails the whole
  // listing ("wizard: step %q: %w").
  asio::awaitable<Result<std::vector<Step>>> Steps(Context ctx) const;
  // The submission for the first step of that id; "wizard: unknown step: %q" (ErrUnknownStep)
  // when none has it.
  asio::awaitable<brinmor::Status> Submit(Context ctx, std::string id, std::string body) const;

 private:
  // Fixed once made, so read without a lock.
  const std::vector<std::shared_ptr<WizardStepHandler>> steps_;
};

// "GET /steps" (200, the JSON array of steps) and "POST /steps/{id}/submit" (204; 404 for an
// unknown step, 400 with the step's own refusal).
class WizardResource final : public common::httpserver::Resource {
 public:
  explicit WizardResource(std::shared_ptr<const WizardEngine> engine) : engine_(std::move(engine)) {}
  platform::http::HandlerPtr Handler() override;

 private:
  std::shared_ptr<const WizardEngine> engine_;
};

}  // namespace brinmor::agent::management
