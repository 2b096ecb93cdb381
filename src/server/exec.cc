#include "server/exec.h"

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "platform/net/loops.h"
#include "server/application.h"

namespace brinmor::server {

namespace {

// The run's result, handed from loop 0 to the thread that waits for it. A condition variable, not
// a future: the waiting thread may be the one a stop signal is delivered to, and a sanitizer
// delivers signals only in waits it knows (a future's bare futex call is not among them).
struct Outcome {
  std::mutex Mu;
  std::condition_variable Cv;
  std::optional<brinmor::Status> Result;

  void Set(brinmor::Status s) {
    std::lock_guard lock(Mu);
    if (!Result) Result = std::move(s);
    Cv.notify_all();
  }
  brinmor::Status Wait() {
    std::unique_lock lock(Mu);
    Cv.wait(lock, [this] { return Result.has_value(); });
    return *Result;
  }
};

asio::awaitable<void> BuildAndRun(Context ctx, Config cfg, common::cli::BuildInfo info, platform::net::Loops* loops,
                                  std::shared_ptr<Outcome> out) {
  brinmor::Status result;
  {
    auto app = co_await Build(ctx, std::move(cfg), std::move(info), loops);
    if (!app) {
      result = app.error();
    } else {
      auto ran = co_await (*app)->Run(ctx);
      result = ran;
    }
  }
  // The application is released first: what it still holds goes with it, on this loop.
  out->Set(result);
}

}  // namespace

Status ExecWithBuildInfo(Context ctx, Config& cfg, common::cli::BuildInfo info) {
  // One loop per core, each run by its own thread: the listeners accept on every loop, and a
  // tunnel with everything of it stays on the loop that accepted its agent.
  platform::net::Loops loops;
  auto out = std::make_shared<Outcome>();
  loops.Start();
  asio::co_spawn(loops.Get(0), BuildAndRun(ctx, cfg, std::move(info), &loops, out),
                 [out](std::exception_ptr e) {
                   if (e) out->Set(Errorf("server failed with an exception"));
                 });
  brinmor::Status result = out->Wait();
  // What the run left on the loops (closed listeners' last completions, connections ending)
  // runs to its end before the loops go.
  if (!loops.Drain(std::chrono::seconds(5))) {
    platform::log::FromContext(ctx).Warn().Msg("event loops still busy 5s after the server stopped; stopped them");
  }
  return result;
}

Status Exec(Context ctx, Config& cfg) { return ExecWithBuildInfo(std::move(ctx), cfg, {}); }

}  // namespace brinmor::server
