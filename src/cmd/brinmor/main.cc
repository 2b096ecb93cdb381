#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cli/command.h"
#include "cli/metadata/version.h"
#include "cli/names.h"
#include "platform/base/context.h"

#ifndef BRINMOR_BUILD_VERSION
#define BRINMOR_BUILD_VERSION "dev"
#endif
#ifndef BRINMOR_BUILD_COMMIT
#define BRINMOR_BUILD_COMMIT ""
#endif
#ifndef BRINMOR_BUILD_DATE
#define BRINMOR_BUILD_DATE ""
#endif

namespace {

namespace cli = brinmor::cli;

constexpr const char* kOrgName = "quarn";
constexpr const char* kAppName = "brinmor";

// A context cancelled by SIGINT or SIGTERM. Both signals are blocked before any other thread
// starts (threads inherit the mask) and taken by one waiting thread, so no handler ever runs in
// the middle of other code.
class SignalContext {
 public:
  explicit SignalContext(const brinmor::Context& parent) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    auto [ctx, cancel] = brinmor::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    waiter_ = std::thread([this] {
      int sig = 0;
      sigwait(&signals_, &sig);
      if (!stopping_.load()) cancel_();
    });
  }

  ~SignalContext() {
    // Wake the waiter with a signal meant for it alone.
    stopping_.store(true);
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    cancel_();
  }

  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const brinmor::Context& Context() const { return ctx_; }

 private:
  sigset_t signals_{};
  brinmor::Context ctx_;
  brinmor::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(
      kAppName, "Share services on private machines with the internet through tunnels",
      "brinmor shares services that run on private machines with the internet through tunnels,\n"
      "with no port forwarding and no firewall changes.");
  root->AddCommand(cli::metadata::NewVersionCommand(
      kOrgName, kAppName,
      cli::metadata::BuildInfo{
          .Version = BRINMOR_BUILD_VERSION, .Commit = BRINMOR_BUILD_COMMIT, .Date = BRINMOR_BUILD_DATE}));
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  {
    SignalContext signals(brinmor::Background());
    brinmor::Context ctx = cli::Context(signals.Context(), {cli::SetOrgName(kOrgName), cli::SetAppName(kAppName)});
    std::unique_ptr<cli::Command> root = NewRootCommand();
    status = cli::ExecuteMain(*root, ctx, argc, argv);
  }
  return status;
}
