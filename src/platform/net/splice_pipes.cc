/*
 * Take pops a kept pipe or makes one, and Give puts it back or closes it. One mutex guards the
 * list, the count and the shut flag, while the system calls run outside it.
 */
#include "platform/net/splice_pipes.h"

#include <fcntl.h>
#include <unistd.h>

namespace brinmor::platform::net::internal {

namespace {

// A larger pipe moves more per splice call where the system allows it.
constexpr int kPipeSize = 1 << 20;

}  // namespace

void ClosePipe(SplicePipe pipe) {
  ::close(pipe.Read);
  ::close(pipe.Write);
}

SplicePipes::Pool::~Pool() { Shut(); }

std::optional<SplicePipe> SplicePipes::Pool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      SplicePipe p = kept_.back();
      kept_.pop_back();
      return p;
    }
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  std::lock_guard lock(mu_);
  ++made_;
  return SplicePipe{fds[0], fds[1]};
}

void SplicePipes::Pool::Give(SplicePipe pipe, bool empty) {
  if (empty) {
    std::lock_guard lock(mu_);
    // After Shut, a copy still running may give its pipe back; it is then closed below, not kept.
    if (!shut_ && kept_.size() < kKeep) {
      kept_.push_back(pipe);
      return;
    }
  }
  ClosePipe(pipe);
}

size_t SplicePipes::Pool::Made() {
  std::lock_guard lock(mu_);
  return made_;
}

void SplicePipes::Pool::Shut() {
  std::vector<SplicePipe> kept;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    // The swap leaves kept_ empty, so the destructor's second Shut closes no descriptor twice.
    kept.swap(kept_);
  }
  for (SplicePipe p : kept) ClosePipe(p);
}

}  // namespace brinmor::platform::net::internal
