#pragma once

// The splice pipes of one event loop; included by this package's .cc files and tests only.

#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brinmor::platform::net::internal {

namespace asio = boost::asio;

// A pipe for moving bytes between two sockets inside the kernel, non-blocking on both ends.
struct SplicePipe {
  int Read = -1;  // the pipe's read end; -1 when none is open
  int Write = -1;  // the pipe's write end; -1 when none is open
};

// The pipes that in-kernel copies on one loop lend and give back, so that a routed connection
// does not make (and size, and close) two pipes of its own. Only a pipe proven empty is kept: a
// pipe that may still hold bytes of one connection would hand them to the next. At most
// kKeep are kept; the rest are closed. They are closed when the loop shuts down.
class SplicePipes final : public asio::execution_context::service {
 public:
  using key_type = SplicePipes;
  static inline asio::execution_context::id id;  // Asio's key of the service in its execution context
  static constexpr size_t kKeep = 16;

  // What the copies hold while they run: it outlives the loop's services if a copy does.
  class Pool {
   public:
    ~Pool();
    // An empty pipe: a kept one, or a new one; none when the system refuses a pipe.
    std::optional<SplicePipe> Take();
    // Gives a pipe back: `empty` when everything written into it was read out again.
    void Give(SplicePipe pipe, bool empty);
    // Pipes made so far (for tests: reuse shows as a count that stays put).
    size_t Made();
    void Shut();

   private:
    std::mutex mu_;
    std::vector<SplicePipe> kept_;
    size_t made_ = 0;
    bool shut_ = false;
  };

  explicit SplicePipes(asio::execution_context& ctx) : service(ctx), pool_(std::make_shared<Pool>()) {}
  static std::shared_ptr<Pool> Of(asio::execution_context& ctx) { return asio::use_service<SplicePipes>(ctx).pool_; }

 private:
  void shutdown() override { pool_->Shut(); }

  std::shared_ptr<Pool> pool_;
};

void ClosePipe(SplicePipe pipe);

}  // namespace brinmor::platform::net::internal
