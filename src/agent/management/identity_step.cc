/*
 * Runs device-flow sign-ins in the background and lets the console follow them by id. Start
 * registers a flow and spawns its task, which waits for the provider, records the code to show and
 * then the outcome; the status and QR routes read the same entry. The flows live in one map behind
 * one mutex, which is never held across a co_await. Whether an entry still exists is how a task
 * learns that it was replaced. A successful sign-in ends by starting the tunnels that are down.
 * The wizard step reads the token file and the skipped mark apart from the flows.
 */
#include "agent/management/identity_step.h"

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/management/qr_png.h"
#include "agent/management/random_id.h"
#include "agent/signin/signin.h"
#include "auth/oidc/token_file.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/check.h"
#include "platform/http/serve_mux.h"
#include "platform/net/conn.h"

namespace brinmor::agent::management {

namespace {

namespace phttp = platform::http;
namespace log = platform::log;

// 16 bytes are 128 bits. The id is the only key by which the status and QR routes find a flow.
constexpr size_t kFlowIDBytes = 16;
// An ended flow stays readable this long, and goes at the next start after it.
constexpr auto kEndedFlowLifetime = std::chrono::minutes(10);

// A flow begins as "starting", becomes "pending" with the provider's code, and ends as "complete"
// or "error"; it can fail before any code arrives. Start treats the first two as active.
constexpr std::string_view kPhaseStarting = "starting";
constexpr std::string_view kPhasePending = "pending";
constexpr std::string_view kPhaseComplete = "complete";
constexpr std::string_view kPhaseError = "error";

// Forwards to the controller without a null check; NewControllerRecoverer keeps a null one from
// getting here.
class ControllerRecoverer final : public TunnelRecoverer {
 public:
  explicit ControllerRecoverer(std::shared_ptr<tunnels::Controller> controller) : controller_(std::move(controller)) {}
  bool IsTunnelRunning(const std::string& id) const override { return controller_->IsTunnelRunning(id); }
  Status StartTunnel(const std::string& id) override { return controller_->StartTunnel(id); }
  std::vector<std::string> TunnelIDs() const override { return controller_->TunnelIDs(); }

 private:
  std::shared_ptr<tunnels::Controller> controller_;
};

}  // namespace

struct DeviceFlowResource::Flow {
  std::string Phase = std::string(kPhaseStarting);
  std::string VerificationURI;
  std::string VerificationURIComplete;
  std::string UserCode;
  // Zero when the provider gave none.
  brinmor::auth::WallTime Expiry{};
  std::string ErrMsg;
  // Cancels the context that Start derived for this flow. Start calls it to replace the flow,
  // RunDeviceFlow when the flow is over.
  CancelFunc Cancel;
  // Zero until the flow ends.
  brinmor::auth::WallTime TerminalAt{};
};

// Owned jointly by the resource, its handlers and each running flow, so a flow can finish its
// bookkeeping without a pointer to the resource. Options and Logger are set in the constructor and
// only read afterwards, so they need no lock.
struct DeviceFlowResource::Shared {
  DeviceFlowOptions Options;
  log::Logger Logger;
  // Guards Flows and every field of every flow.
  std::mutex Mu;
  std::map<std::string, Flow, std::less<>> Flows;

  brinmor::auth::WallTime Now() const { return Options.Now ? Options.Now() : std::chrono::system_clock::now(); }
};

namespace {

using DeviceFlow = DeviceFlowResource::Flow;
using FlowSharedPtr = std::shared_ptr<DeviceFlowResource::Shared>;

// Called once the provider has issued the code. It always reports success: a flow removed
// meanwhile has its context cancelled, which ends the wait.
Status RecordDeviceCode(const FlowSharedPtr& shared, const std::string& id,
                        const platform::oauth2::DeviceAuthResponse& answer) {
  {
    std::lock_guard lock(shared->Mu);
    auto it = shared->Flows.find(id);
    // A missing entry means a newer start replaced this flow; its code is dropped so that it
    // cannot show up under the new one.
    if (it != shared->Flows.end()) {
      DeviceFlow& flow = it->second;
      flow.Phase = std::string(kPhasePending);
      flow.VerificationURI = answer.VerificationURI;
      flow.VerificationURIComplete = answer.VerificationURIComplete;
      flow.UserCode = answer.UserCode;
      // With 900 the code expires 15 minutes from now. At zero or below, Expiry stays unset and
      // the status leaves it out.
      if (answer.ExpiresIn > 0) flow.Expiry = shared->Now() + std::chrono::seconds(answer.ExpiresIn);
    }
  }
  shared->Logger.Info().Str("flow_id", id).Msg("device flow awaiting user authorization");
  return Ok();
}

// Tunnels that waited for an identity come up now, whatever their earlier failures.
void RecoverTunnels(const FlowSharedPtr& shared, const std::string& id) {
  const std::shared_ptr<TunnelRecoverer>& recoverer = shared->Options.Recoverer;
  if (!recoverer) return;
  // Runs without the flow mutex, so slow tunnel starts do not hold up status requests. A tunnel
  // that fails is logged and the loop goes on to the next.
  for (const std::string& tunnel_id : recoverer->TunnelIDs()) {
    if (recoverer->IsTunnelRunning(tunnel_id)) continue;
    Status started = recoverer->StartTunnel(tunnel_id);
    if (!started) {
      shared->Logger.Warn()
          .Err(started.error())
          .Str("flow_id", id)
          .Str("tunnel_id", tunnel_id)
          .Msg("failed to restart tunnel after device flow completed");
    }
  }
}

// Takes its arguments by value because it goes on after Start has returned. The config reference
// below points into shared, which this frame keeps alive.
asio::awaitable<void> RunDeviceFlow(FlowSharedPtr shared, std::string id, Context ctx) {
  brinmor::auth::oidc::DeviceCodeUI ui = [shared, id](const platform::oauth2::DeviceAuthResponse& answer) {
    return RecordDeviceCode(shared, id, answer);
  };
  const brinmor::auth::oidc::ClientConfig& config = shared->Options.ClientConfig;
  Result<brinmor::auth::Token> token = co_await signin::FetchTokenWithUI(ctx, config, shared->Options.Scopes, config.TokenFile,
                                                                std::move(ui), shared->Options.Client);
  {
    std::lock_guard lock(shared->Mu);
    // Looked up again after the wait, since the entry may have been erased meanwhile. In that case
    // the result is neither logged nor followed by tunnel starts.
    auto it = shared->Flows.find(id);
    // A newer start removed it: that flow owns the outcome now.
    if (it == shared->Flows.end()) co_return;
    DeviceFlow& flow = it->second;
    // The end time and the final phase are set under one lock, so no reader sees an ended flow
    // without its outcome.
    flow.TerminalAt = shared->Now();
    if (!token) {
      flow.Phase = std::string(kPhaseError);
      flow.ErrMsg = token.error().Message();
    } else {
      flow.Phase = std::string(kPhaseComplete);
    }
    // The fetch has returned by now, so this ends no wait of this flow.
    if (flow.Cancel) flow.Cancel();
  }
  if (!token) {
    shared->Logger.Warn().Err(token.error()).Str("flow_id", id).Msg("device flow failed");
    co_return;
  }
  shared->Logger.Info().Str("flow_id", id).Time("token_expiry", token->Expiry).Msg("device flow completed");
  // The phase is already "complete" here, so a client may read that while tunnels are still being
  // started.
  RecoverTunnels(shared, id);
}

// The caller must hold the mutex.
void EvictEndedFlowsLocked(DeviceFlowResource::Shared& shared) {
  const brinmor::auth::WallTime now = shared.Now();
  std::erase_if(shared.Flows, [&](const auto& entry) {
    const DeviceFlow& flow = entry.second;
    // The zero test spares active flows, whose age would otherwise count from the clock's epoch.
    // An ended flow aged exactly 10 minutes still stays; it must be older to go.
    return flow.TerminalAt != brinmor::auth::WallTime{} && now - flow.TerminalAt > kEndedFlowLifetime;
  });
}

asio::awaitable<void> WriteFlowJSON(phttp::ResponseWriter& w, const nlohmann::ordered_json& body, const log::Logger& logger,
                                std::string_view failure) {
  std::string text = body.dump();
  text += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  Status written = co_await w.Write(platform::net::AsBytes(text));
  // The 200 is already set by now, so a failed write can only be logged.
  if (!written) logger.Error().Err(written.error()).Msg(failure);
}

// Holds the resource itself, not just the shared state, because Start also uses its task group.
asio::awaitable<void> ServeDeviceFlowStart(std::shared_ptr<DeviceFlowResource> resource, phttp::ResponseWriter& w,
                                 phttp::Request& r) {
  co_await resource->Start(w, r);
}

asio::awaitable<void> ServeFlowStatus(FlowSharedPtr shared, phttp::ResponseWriter& w, phttp::Request& r) {
  const std::string id = r.QueryValue("flow");
  if (id.empty()) {
    co_await phttp::WriteError(w, "missing flow parameter", 400);
    co_return;
  }
  // A snapshot taken under the lock, so the body is built and written without it and all fields
  // belong to the same moment.
  std::optional<DeviceFlow> copy;
  {
    std::lock_guard lock(shared->Mu);
    auto it = shared->Flows.find(id);
    if (it != shared->Flows.end()) copy = it->second;
  }
  if (!copy) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  // Fields without a value are left out, not sent empty: a flow still starting gives
  // {"phase":"starting"}.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["phase"] = copy->Phase;
  if (!copy->VerificationURI.empty()) body["verification_uri"] = copy->VerificationURI;
  if (!copy->VerificationURIComplete.empty()) body["verification_uri_complete"] = copy->VerificationURIComplete;
  if (!copy->UserCode.empty()) body["user_code"] = copy->UserCode;
  if (copy->Expiry != brinmor::auth::WallTime{}) body["expiry"] = brinmor::auth::oidc::FormatRFC3339(copy->Expiry);
  if (!copy->ErrMsg.empty()) body["error"] = copy->ErrMsg;
  co_await WriteFlowJSON(w, body, log::FromContext(r.Context()), "failed to write device-flow status response");
}

asio::awaitable<void> ServeQRPNG(FlowSharedPtr shared, phttp::ResponseWriter& w, phttp::Request& r) {
  const std::string id = r.QueryValue("flow");
  std::string link;
  {
    std::lock_guard lock(shared->Mu);
    auto it = shared->Flows.find(id);
    if (it != shared->Flows.end()) {
      // The complete link already includes the user code, but providers need not send one; the
      // plain link then leaves the code to be typed.
      link = it->second.VerificationURIComplete.empty() ? it->second.VerificationURI
                                                        : it->second.VerificationURIComplete;
    }
  }
  // Unknown, or still waiting for the provider's code.
  if (link.empty()) {
    co_await phttp::NotFound(w, r);
    co_return;
  }
  const log::Logger logger = log::FromContext(r.Context());
  Result<QRMatrix> matrix = EncodeQR(link);
  if (!matrix) {
    logger.Error().Err(matrix.error()).Msg("failed to generate qr code");
    co_await phttp::WriteError(w, "Internal Server Error", 500);
    co_return;
  }
  // Drawn before anything is sent, so a failure is a 500 rather than an empty image.
  Result<std::string> png = DrawQRPNG(*matrix);
  if (!png) {
    logger.Error().Err(png.error()).Msg("failed to encode qr code");
    co_await phttp::WriteError(w, "Internal Server Error", 500);
    co_return;
  }
  w.Header().Set("Content-Type", "image/png");
  // The image may carry the user code, so caches are told not to keep it.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  Status written = co_await w.Write(platform::net::AsBytes(*png));
  if (!written) logger.Error().Err(written.error()).Msg("failed to encode qr code");
}

}  // namespace

// Reads the file anew at each call, so a token saved by a finished flow shows up without any
// notice to this class.
bool IdentityState::HasToken() const { return brinmor::auth::oidc::ResolveTokenFromFile(token_file_).has_value(); }

// Nothing sets the mark back, and skipping twice changes nothing.
void IdentityState::Skip() {
  std::lock_guard lock(mu_);
  skipped_ = true;
}

bool IdentityState::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

// Status is left empty here; the step's state comes from the Status method, which has to read a
// file.
Step IdentityStepHandler::Describe() const {
  return Step{
      .ID = "identity",
      .Title = "Brinmor agent identity",
      .Description = "Authorize this agent so its tunnels can connect. You can do this later from the management UI.",
      .Kind = "device-flow",
      .Optional = true,
      .Status = {},
  };
}

asio::awaitable<Result<StepStatus>> IdentityStepHandler::Status(Context ctx) {
  std::shared_ptr<IdentityState> state = state_;
  // Captures its own pointer to the state, so the read does not depend on this handler staying
  // alive. It runs on the blocking pool to keep file access off the executor's threads.
  std::function<Result<bool>()> read = [state]() -> Result<bool> { return state->HasToken(); };
  Result<bool> has_token = co_await BlockingPool::Default().Run(ctx, std::move(read));
  // The request went away before the file was read: there is nobody to answer.
  if (!has_token) co_return has_token.error();
  // The token is tested before the mark, so signing in after a skip still shows "complete".
  if (*has_token) co_return StepStatus(kStepComplete);
  if (state_->Skipped()) co_return StepStatus(kStepSkipped);
  co_return StepStatus(kStepPending);
}

// An empty body, or an object without "action", leaves action empty and gets the
// unsupported-action error. Malformed JSON, a non-object such as [] and a non-string action each
// get an error of their own.
asio::awaitable<brinmor::Status> IdentityStepHandler::Submit(Context, std::string body) {
  std::string action;
  if (!body.empty()) {
    nlohmann::json payload;
    try {
      payload = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      co_return Errorf("invalid submit payload: %s", e.what());
    }
    if (!payload.is_object()) co_return Error("invalid submit payload: not a JSON object");
    if (auto it = payload.find("action"); it != payload.end()) {
      if (!it->is_string()) co_return Error("invalid submit payload: action is not a string");
      action = it->get<std::string>();
    }
  }
  if (action == "skip") {
    state_->Skip();
    co_return Ok();
  }
  co_return Errorf("unsupported action %q: start the device flow via POST /api/identity/device-flow/start, not this "
                   "endpoint",
                   action);
}

std::shared_ptr<TunnelRecoverer> NewControllerRecoverer(std::shared_ptr<tunnels::Controller> controller) {
  // A null recoverer makes RecoverTunnels return at once, so sign-in works without a controller.
  if (!controller) return nullptr;
  return std::make_shared<ControllerRecoverer>(std::move(controller));
}

// The resource does not call this: flows ask for whatever scopes the options carry.
std::vector<std::string> DeviceFlowScopes(const brinmor::auth::oidc::ClientConfig& config) {
  if (config.Type == "github") return {"user:email", "read:user"};
  return {"openid", "microprofile-jwt"};
}

bool IsInteractiveOIDCType(const brinmor::auth::oidc::ClientConfig& config) {
  // One of the four fields is enough to count as set, so a config with only a URL passes even with
  // an empty type.
  const bool set = !config.Type.empty() || !config.URL.empty() || !config.ClientID.empty() || !config.TokenFile.empty();
  return set && config.Type != "aws" && config.Type != "flyio" && config.Type != "githubactions";
}

DeviceFlowResource::DeviceFlowResource(DeviceFlowOptions options) : shared_(std::make_shared<Shared>()) {
  BRINMOR_CHECK(options.State != nullptr, "the identity state");
  // Must come before the move below, which empties options.
  shared_->Logger = options.Logger.With().Str("component", "identity-wizard").Logger();
  shared_->Options = std::move(options);
}

DeviceFlowResource::~DeviceFlowResource() = default;

asio::awaitable<void> DeviceFlowResource::Start(phttp::ResponseWriter& w, phttp::Request& r) {
  const log::Logger logger = log::FromContext(r.Context());
  // Done before any flow is touched, so a failure here leaves the active flow running.
  Result<std::string> id = RandomBase32(kFlowIDBytes, shared_->Options.Random);
  if (!id) {
    logger.Error().Err(id.error()).Msg("failed to generate device-flow id");
    co_await phttp::WriteError(w, "Internal Server Error", 500);
    co_return;
  }
  // From the agent's context, not the request's: the flow outlives the request.
  std::pair<Context, CancelFunc> derived = WithCancel(shared_->Options.Ctx);
  {
    // Evicting, ending the active flow and adding the new one share one lock, so two simultaneous
    // starts cannot both leave an active flow.
    std::lock_guard lock(shared_->Mu);
    EvictEndedFlowsLocked(*shared_);
    for (auto it = shared_->Flows.begin(); it != shared_->Flows.end();) {
      DeviceFlow& active = it->second;
      if (active.Phase != kPhaseStarting && active.Phase != kPhasePending) {
        ++it;
        continue;
      }
      // Cancelled before the erase, which drops the entry's Cancel. The old task then wakes, finds
      // no entry and leaves quietly.
      if (active.Cancel) active.Cancel();
      it = shared_->Flows.erase(it);
    }
    DeviceFlow flow;
    flow.Cancel = derived.second;
    // Must be in the map before the task is spawned, because a task that finds no entry takes
    // itself for replaced.
    shared_->Flows.emplace(*id, std::move(flow));
  }
  // Fetched before locking, so the coroutine does not await while it holds tasks_mu_.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(tasks_mu_);
    // Later starts reuse this group, though each task is spawned on the executor of its own
    // request.
    if (!tasks_) tasks_ = std::make_unique<TaskGroup>(executor, shared_->Options.Ctx);
    tasks_->Spawn(executor, RunDeviceFlow(shared_, *id, derived.first));
  }
  logger.Info().Str("flow_id", *id).Msg("device flow started");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The reply carries the id only; links and user code follow through the status route once the
  // provider has answered.
  body["flow"] = *id;
  co_await WriteFlowJSON(w, body, logger, "failed to write device-flow start response");
}

phttp::HandlerPtr DeviceFlowResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  // shared_from_this needs the resource to be owned by a shared_ptr already, as
  // NewDeviceFlowResource arranges. The other two routes hold just the shared state.
  brinmor::Status start =
      mux->Handle("POST /start", phttp::MakeHandler(std::bind_front(&ServeDeviceFlowStart, shared_from_this())));
  // A refused pattern is a programming error, so it stops the program instead of leaving a route
  // out.
  BRINMOR_CHECK(start.has_value(), "the device-flow start route");
  brinmor::Status status = mux->Handle("GET /status", phttp::MakeHandler(std::bind_front(&ServeFlowStatus, shared_)));
  BRINMOR_CHECK(status.has_value(), "the device-flow status route");
  brinmor::Status qr = mux->Handle("GET /qr.png", phttp::MakeHandler(std::bind_front(&ServeQRPNG, shared_)));
  BRINMOR_CHECK(qr.has_value(), "the device-flow QR route");
  return mux;
}

std::shared_ptr<DeviceFlowResource> NewDeviceFlowResource(DeviceFlowOptions options) {
  return std::make_shared<DeviceFlowResource>(std::move(options));
}

}  // namespace brinmor::agent::management
