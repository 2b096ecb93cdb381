/*
 * Answers two HTTP routes over a fixed list of step handlers. Handler binds the shared engine into
 * two coroutines on a mux. Listing asks the steps one after another for their description and
 * status and renders the result as JSON; submitting passes the raw body to the step whose id is in
 * the path. The engine reports failures as wrapped errors, and the route functions turn those into
 * status codes.
 */
#include "agent/management/wizard.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/check.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"

namespace brinmor::agent::management {

namespace {

namespace phttp = platform::http;
namespace log = platform::log;

// A submission is a small JSON object; anything near this is not one.
constexpr size_t kWizardBodyLimit = 1 << 20;

asio::awaitable<void> ServeListSteps(std::shared_ptr<const WizardEngine> engine, phttp::ResponseWriter& w,
                                     phttp::Request& r) {
  // The whole list is gathered before a header is written, so a failing step can still become a
  // 500; its error goes to the log and the client gets a fixed text.
  Result<std::vector<Step>> steps = co_await engine->Steps(r.Context());
  if (!steps) {
    log::FromContext(r.Context()).Error().Err(steps.error()).Msg("failed to list wizard steps");
    co_await phttp::WriteError(w, "Internal Server Error", 500);
    co_return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Step& step : *steps) list.push_back(step.ToJSON());
  std::string text = list.dump();
  text += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  brinmor::Status written = co_await w.Write(platform::net::AsBytes(text));
  if (!written) log::FromContext(r.Context()).Error().Err(written.error()).Msg("failed to encode wizard steps");
}

asio::awaitable<void> ServeSubmitStep(std::shared_ptr<const WizardEngine> engine, phttp::ResponseWriter& w,
                                      phttp::Request& r) {
  std::string id = r.PathValue("id");
  Result<std::string> body = co_await r.ReadBody(kWizardBodyLimit);
  if (!body) {
    co_await phttp::WriteError(w, "invalid request body", 400);
    co_return;
  }
  brinmor::Status submitted = co_await engine->Submit(r.Context(), id, std::move(*body));
  if (submitted) {
    w.WriteHeader(204);
    co_return;
  }
  // Matches through the wrapping that Submit adds, and must come before the general 400 below.
  if (submitted.error().Is(ErrUnknownStep)) {
    co_await phttp::WriteError(w, submitted.error().Message(), 404);
    co_return;
  }
  log::FromContext(r.Context()).Warn().Err(submitted.error()).Str("step_id", id).Msg("wizard step submission rejected");
  co_await phttp::WriteError(w, submitted.error().Message(), 400);
}

}  // namespace

nlohmann::ordered_json Step::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = ID;
  out["title"] = Title;
  if (!Description.empty()) out["description"] = Description;
  out["kind"] = Kind;
  out["optional"] = Optional;
  out["status"] = Status;
  return out;
}

asio::awaitable<Result<std::vector<Step>>> WizardEngine::Steps(Context ctx) const {
  std::vector<Step> out;
  for (const std::shared_ptr<WizardStepHandler>& handler : steps_) {
    Step step = handler->Describe();
    Result<StepStatus> status = co_await handler->Status(ctx);
    if (!status) co_return Errorf("wizard: step %q: %w", step.ID, status.error());
    // Replaces whatever Describe left in Status.
    step.Status = std::move(*status);
    out.push_back(std::move(step));
  }
  co_return out;
}

asio::awaitable<brinmor::Status> WizardEngine::Submit(Context ctx, std::string id, std::string body) const {
  for (const std::shared_ptr<WizardStepHandler>& handler : steps_) {
    // The body is moved only on a match, which returns at once, so no later step sees an emptied
    // string. With ids "first", "second", "first", the third is listed but gets no submissions.
    if (handler->Describe().ID == id) co_return co_await handler->Submit(ctx, std::move(body));
  }
  co_return Errorf("%w: %q", Error(ErrUnknownStep), id);
}

phttp::HandlerPtr WizardResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  // The bound copy of engine_ keeps the engine alive for as long as the handler, even after this
  // resource is gone.
  brinmor::Status listed = mux->Handle("GET /steps", phttp::MakeHandler(std::bind_front(&ServeListSteps, engine_)));
  BRINMOR_CHECK(listed.has_value(), "the wizard's step list route");
  brinmor::Status submit =
      mux->Handle("POST /steps/{id}/submit", phttp::MakeHandler(std::bind_front(&ServeSubmitStep, engine_)));
  BRINMOR_CHECK(submit.has_value(), "the wizard's submit route");
  return mux;
}

}  // namespace brinmor::agent::management
