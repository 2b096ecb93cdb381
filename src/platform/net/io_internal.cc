#include "platform/net/io_internal.h"

#include <cctype>

namespace brinmor::platform::net::internal {

namespace {
struct Forwarder {
  asio::cancellation_signal* target;
  void operator()(asio::cancellation_type type) const { target->emit(type); }
};
}  // namespace

ForwardCancellation::ForwardCancellation(asio::cancellation_slot parent, asio::cancellation_signal& target)
    : parent_(parent) {
  if (parent_.is_connected()) parent_.assign(Forwarder{&target});
}

ForwardCancellation::~ForwardCancellation() {
  if (parent_.is_connected()) parent_.clear();
}

void Direction::SetDeadline(std::optional<TimePoint> t, std::weak_ptr<void> owner) {
  deadline_ = t;
  if (pending_) Arm(std::move(owner));
}

void Direction::Begin(std::weak_ptr<void> owner) {
  pending_ = true;
  timed_out_ = false;
  Arm(std::move(owner));
}

void Direction::End() {
  pending_ = false;
  ++arm_;
  timer_.cancel();
}

void Direction::Arm(std::weak_ptr<void> owner) {
  uint64_t arm = ++arm_;
  timer_.cancel();
  if (!deadline_) return;
  // Even a deadline that has passed goes through the timer: its handler runs after the
  // operation has started and bound its slot, so the cancellation cannot be lost.
  timer_.expires_at(*deadline_);
  timer_.async_wait([this, arm, owner = std::move(owner)](const boost::system::error_code& ec) {
    if (ec) return;
    auto alive = owner.lock();
    if (!alive || arm != arm_ || !pending_) return;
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
