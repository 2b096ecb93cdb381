#include "platform/net/io_internal.h"

#include <boost/asio/strand.hpp>
#include <cctype>

#include "platform/base/check.h"

namespace brinmor::platform::net::internal {

namespace {
struct Forwarder {
  asio::cancellation_signal* Target;
  void operator()(asio::cancellation_type type) const { Target->emit(type); }
};
}  // namespace

ForwardCancellation::ForwardCancellation(asio::cancellation_slot parent, asio::cancellation_signal& target)
    : parent_(parent) {
  if (parent_.is_connected()) parent_.assign(Forwarder{&target});
}

ForwardCancellation::~ForwardCancellation() {
  if (parent_.is_connected()) parent_.clear();
}

std::optional<LoopExecutor> LoopOf(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<LoopExecutor>()) return *e;
  if (auto* s = ex.target<asio::strand<LoopExecutor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return LoopOf(s->get_inner_executor());
  return std::nullopt;
}

LoopExecutor MustLoopOf(const asio::any_io_executor& ex) {
  auto loop = LoopOf(ex);
  BRINMOR_CHECK(loop.has_value(), "net: connections run on an io_context executor");
  return *loop;
}

void Direction::SetDeadline(std::optional<TimePoint> t, std::weak_ptr<void> owner) {
  deadline_ = t;
  if (!deadline_) {
    Disarm();
    return;
  }
  // A later deadline waits for the armed wait to fire; an earlier one must re-arm now.
  if (pending_ && (!armed_at_ || *armed_at_ > *deadline_)) Arm(std::move(owner));
}

void Direction::Begin(std::weak_ptr<void> owner) {
  pending_ = true;
  timed_out_ = false;
  if (deadline_ && (!armed_at_ || *armed_at_ > *deadline_)) Arm(std::move(owner));
}

void Direction::Stop() { Disarm(); }

void Direction::Disarm() {
  if (!armed_at_) return;
  ++arm_;
  armed_at_.reset();
  timer_.cancel();
}

void Direction::Arm(std::weak_ptr<void> owner) {
  uint64_t arm = ++arm_;
  armed_at_ = *deadline_;
  // Even a deadline that has passed goes through the timer: its handler runs after the
  // operation has started and bound its slot, so the cancellation cannot be lost.
  timer_.expires_at(*deadline_);
  timer_.async_wait([this, arm, owner = std::move(owner)](const boost::system::error_code& ec) {
    // A cancelled wait may outlive the connection: nothing of it is touched before the lock.
    if (ec) return;
    auto alive = owner.lock();
    if (!alive || arm != arm_) return;
    armed_at_.reset();
    if (!pending_ || !deadline_) return;
    if (Clock::now() < *deadline_) {
      Arm(owner);  // the deadline moved later while armed
      return;
    }
    timed_out_ = true;
    signal_.emit(asio::cancellation_type::terminal);
  });
}

std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace brinmor::platform::net::internal
