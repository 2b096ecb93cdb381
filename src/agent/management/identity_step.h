#pragma once

// Signing the agent in from the console. The wizard's identity step tells whether the agent has
// a token and lets the user skip it; the device-flow routes under "/api/identity/device-flow"
// start a sign-in, report it while the user confirms the code at the provider (with a QR code of
// the link), save the token in the agent's token file and then start every registered tunnel
// that is not running, so tunnels that waited for an identity come up at once. At most one flow
// is active: a new start ends the one before.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/management/wizard.h"
#include "agent/tunnels/manager.h"
#include "auth/oidc/client.h"
#include "auth/oidc/config.h"
#include "auth/token.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/diceware/diceware.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

// Whether the agent has signed in, and whether the user chose to do it later. One per agent,
// shared by the step and the device-flow routes; the skipped mark lives in memory only.
class IdentityState {
 public:
  // token_file: the identity's token file ("~" allowed).
  explicit IdentityState(std::string token_file) : token_file_(std::move(token_file)) {}

  const std::string& TokenFile() const { return token_file_; }
  // The token file exists, decodes by its extension and holds an access or a refresh token;
  // expiry is not looked at. Blocks on the file.
  bool HasToken() const;
  void Skip();
  bool Skipped() const;

 private:
  const std::string token_file_;
  mutable std::mutex mu_;
  bool skipped_ = false;
};

// The wizard's "identity" step: "complete" with a token (whatever the skipped mark), else
// "skipped" once skipped, else "pending". It takes {"action":"skip"} only: sign-in itself goes
// through the device-flow routes.
class IdentityStepHandler final : public WizardStepHandler {
 public:
  explicit IdentityStepHandler(std::shared_ptr<IdentityState> state) : state_(std::move(state)) {}

  Step Describe() const override;
  asio::awaitable<Result<StepStatus>> Status(Context ctx) override;
  asio::awaitable<brinmor::Status> Submit(Context ctx, std::string body) override;

 private:
  std::shared_ptr<IdentityState> state_;
};

// What sign-in needs of the tunnel manager.
class TunnelRecoverer {
 public:
  virtual ~TunnelRecoverer() = default;
  virtual bool IsTunnelRunning(const std::string& id) const = 0;
  virtual Status StartTunnel(const std::string& id) = 0;
  virtual std::vector<std::string> TunnelIDs() const = 0;
};

// The controller's own operations; null for a null controller.
std::shared_ptr<TunnelRecoverer> NewControllerRecoverer(std::shared_ptr<tunnels::Controller> controller);

// The scopes the sign-in asks for: "user:email" and "read:user" for GitHub, else "openid" and
// "microprofile-jwt".
std::vector<std::string> DeviceFlowScopes(const brinmor::auth::oidc::ClientConfig& config);
// Whether a person can sign in interactively with config: it is set and of none of the
// machine-identity types "aws", "flyio" and "githubactions".
bool IsInteractiveOIDCType(const brinmor::auth::oidc::ClientConfig& config);

struct DeviceFlowOptions {
  // The agent's lifetime: every flow ends when it does. Default: never cancelled.
  Context Ctx;
  // The shared state; its token file is where the token goes. Required.
  std::shared_ptr<IdentityState> State;
  std::vector<std::string> Scopes;
  // Starts the tunnels after sign-in; null: none are started.
  std::shared_ptr<TunnelRecoverer> Recoverer;
  // Extended with component "identity-wizard".
  platform::log::Logger Logger;
  // The identity provider.
  brinmor::auth::oidc::ClientConfig ClientConfig;
  // The client's HTTP, clock and poll wait (tests pass a loopback client here).
  brinmor::auth::oidc::ClientOptions Client;
  // When a flow ended and how old ended flows are; null: the system clock.
  brinmor::auth::WallClock Now;
  // The source of flow ids; null: the operating system's.
  platform::diceware::RandomBytesFunc Random;
};

// "POST /start" (200 {"flow": id}), "GET /status?flow=" (200 with the flow's phase, the
// verification links, the user code, its expiry and the error) and "GET /qr.png?flow=" (the QR
// code of the verification link). Flows that ended stay readable until a later start finds them
// more than 10 minutes old.
class DeviceFlowResource final : public common::httpserver::Resource,
                                 public std::enable_shared_from_this<DeviceFlowResource> {
 public:
  struct Flow;
  struct Shared;

  explicit DeviceFlowResource(DeviceFlowOptions options);
  ~DeviceFlowResource() override;

  platform::http::HandlerPtr Handler() override;

  // The route handlers; public for the handler functions only.
  asio::awaitable<void> Start(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex tasks_mu_;
  // Made at the first start, on the executor that serves it.
  std::unique_ptr<TaskGroup> tasks_;
};

std::shared_ptr<DeviceFlowResource> NewDeviceFlowResource(DeviceFlowOptions options);

}  // namespace brinmor::agent::management
