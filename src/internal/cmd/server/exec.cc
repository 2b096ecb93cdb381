/*
 * Runs the server to its end on the calling thread, with an event loop made for that one run. The
 * result travels through a shared status that the coroutine fills in.
 */
#include "internal/cmd/server/exec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "internal/cmd/server/application.h"

namespace brinmor::internal::cmd::server {

namespace {

asio::awaitable<void> BuildAndRun(Context ctx, Config cfg, cli::metadata::BuildInfo info,
                                  std::shared_ptr<brinmor::Status> out) {
  auto app = co_await Build(ctx, std::move(cfg), std::move(info));
  if (!app) {
    *out = app.error();
    co_return;
  }
  auto ran = co_await (*app)->Run(ctx);
  *out = ran;
}

}  // namespace

Status ExecWithBuildInfo(Context ctx, Config& cfg, cli::metadata::BuildInfo info) {
  asio::io_context ioc(1);
  // This error stands if the loop runs out of work before the coroutine stores a result.
  auto out = std::make_shared<brinmor::Status>(Errorf("server ended without a result"));
  // The configuration is copied, so the caller's stays unchanged. An exception from the coroutine
  // arrives in this handler and becomes an error status.
  asio::co_spawn(ioc, BuildAndRun(ctx, cfg, std::move(info), out), [out](std::exception_ptr e) {
    if (e) *out = Errorf("server failed with an exception");
  });
  ioc.run();
  return *out;
}

Status Exec(Context ctx, Config& cfg) { return ExecWithBuildInfo(std::move(ctx), cfg, {}); }

}  // namespace brinmor::internal::cmd::server
