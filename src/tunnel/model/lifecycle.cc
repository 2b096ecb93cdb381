/*
 * Drives one tunnel from creation to close in a single coroutine. Execute calls the callbacks in a
 * fixed order, and after kConnecting its returns go through TunnelRun::Finish, which reports
 * kClosing and kClosed around the cleanup. Meanwhile a watcher on the context can close the
 * resource early, which gets a cancelled run out of RunTunnel. A run without errors reports
 * kConnecting, kConnected, kClosing, kClosed.
 */
#include "tunnel/model/lifecycle.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/check.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/conn.h"
#include "platform/yamux/session.h"

namespace brinmor::tunnel::model {

namespace log = platform::log;

bool IsExpectedCloseError(const Error& err) {
  return err.Is(platform::net::ErrClosed) || err.Is(ErrCanceled) || err.Is(platform::yamux::ErrSessionShutdown);
}

namespace {

// What one run keeps: the callbacks, the logger given to Execute, and the tunnel's identifier,
// type and name, read once.
class TunnelRun {
 public:
  TunnelRun(Lifecycle lifecycle, log::Logger logger, const TunnelIdentity& identity)
      : lc_(std::move(lifecycle)),
        logger_(std::move(logger)),
        id_(identity.ID),
        type_(identity.Type),
        name_(identity.Name) {}

  const Lifecycle& Callbacks() const { return lc_; }
  const std::string& ID() const { return id_; }

  void Report(State s) const {
    if (lc_.OnStateChange) lc_.OnStateChange(s);
  }

  // An OnCreateError callback decides about the log line and nothing else: kFailed is reported and
  // the wrapped error returned either way.
  Error HandleCreateError(const Error& err) const {
    bool log_it = lc_.OnCreateError ? lc_.OnCreateError(err) : !err.Is(platform::net::ErrClosed);
    if (log_it) {
      logger_.Error()
          .Err(err)
          .Str("tunnel_id", id_)
          .Str("tunnel_type", type_)
          .Str("tunnel_name", name_)
          .Msgf("failed to create %s tunnel", type_);
    }
    Report(State::kFailed);
    return Errorf("%s: %w", lc_.ErrorMessage, err);
  }

  // Cleanup gets the resource before this method closes it. After a failed creation there is no
  // resource, so Cleanup is skipped and just the two states are reported.
  Error Finish(const ResourcePtr& resource, const log::Logger& resource_logger, Error err) const {
    Report(State::kClosing);
    if (resource) {
      if (lc_.Cleanup) {
        brinmor::Status cleaned = lc_.Cleanup(id_, resource);
        // The first error wins: a Cleanup failure becomes the result only if the run itself had
        // none.
        if (!err && !cleaned.has_value()) err = cleaned.error();
      }
      // The context watcher may have closed the resource already, so an expected close error is
      // not logged here. No close error changes the result.
      brinmor::Status closed = resource->Close();
      if (!closed.has_value() && !IsExpectedCloseError(closed.error()))
        resource_logger.Debug().Err(closed.error()).Msg("resource close error");
    }
    Report(State::kClosed);
    return err;
  }

 private:
  Lifecycle lc_;
  log::Logger logger_;
  std::string id_;
  std::string type_;
  std::string name_;
};

brinmor::Status ToStatus(Error err) {
  if (err) return err;
  return Ok();
}

}  // namespace

asio::awaitable<brinmor::Status> Execute(Context ctx, std::shared_ptr<const MetadataProvider> provider,
                                         log::Logger logger, Lifecycle lifecycle) {
  BRINMOR_CHECK(lifecycle.CreateTunnel && lifecycle.RunTunnel, "a Lifecycle needs CreateTunnel and RunTunnel");
  BRINMOR_CHECK(provider != nullptr, "Execute needs a tunnel");
  // Both arguments are moved from here, so the code below reaches the callbacks through lc, which
  // refers into run.
  const TunnelRun run(std::move(lifecycle), std::move(logger), provider->Identity());
  const Lifecycle& lc = run.Callbacks();

  if (lc.PreCreate) {
    brinmor::Status prepared = lc.PreCreate();
    // No state has been reported yet, so this return skips Finish and the listener hears nothing.
    if (!prepared.has_value()) co_return prepared.error();
  }
  run.Report(State::kConnecting);

  Result<ResourcePtr> created = co_await lc.CreateTunnel(ctx);
  if (!created.has_value()) {
    Error err = run.HandleCreateError(created.error());
    // The listener has then seen kConnecting, kFailed, kClosing, kClosed.
    co_return ToStatus(run.Finish(nullptr, log::Logger(), err));
  }
  ResourcePtr resource = *created;
  BRINMOR_CHECK(resource != nullptr, "CreateTunnel returned no resource and no error");

  const log::Logger resource_logger = resource->Logger();
  Context run_ctx = log::WithLogger(ctx, resource_logger);

  // Closes the resource when the context ends first; what makes a RunTunnel that still serves
  // return. The close runs on this run's executor; once the run has returned it is skipped.
  auto executor = co_await asio::this_coro::executor;
  // Shared, because a posted close may run after this coroutine's frame is gone and must still be
  // able to read the flag.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Context::Registration watcher = run_ctx.OnDone([executor, resource, finished, resource_logger] {
    asio::post(executor, [resource, finished, resource_logger] {
      if (finished->load()) return;
      brinmor::Status closed = resource->Close();
      if (!closed.has_value() && !IsExpectedCloseError(closed.error()))
        resource_logger.Debug().Err(closed.error()).Msg("resource close error during context cancellation");
    });
  });
  // Runs at scope exit, after Finish has closed the resource and before the two locals it refers
  // to are destroyed. The flag stops a close that is already posted but has not yet run.
  Defer stop_watching([&] {
    finished->store(true);
    watcher.Release();
  });

  // If this fails, Cleanup still runs, so it has to cope with a registration that was made only in
  // part.
  if (lc.UpdateMaps) {
    brinmor::Status updated = lc.UpdateMaps(run.ID(), resource);
    if (!updated.has_value()) {
      run.Report(State::kFailed);
      co_return ToStatus(run.Finish(resource, resource_logger, Errorf("failed to update service maps: %w", updated.error())));
    }
    resource_logger.Debug().Msg("registered tunnel resource");
  }
  run.Report(State::kConnected);

  brinmor::Status ran = co_await lc.RunTunnel(run_ctx, run.ID(), resource);
  Error err = ran.has_value() ? Error() : ran.error();
  // After a session shutdown the states go from kConnected straight to kClosing, yet the error is
  // still returned.
  if (err && !IsExpectedCloseError(err)) run.Report(State::kFailed);
  co_return ToStatus(run.Finish(resource, resource_logger, err));
}

}  // namespace brinmor::tunnel::model
