/*
 * Builds and searches trees of errors. An Error is a shared pointer to a constant Impl, null for
 * no error, so copies share one node that does not change once built. Wrap and FromDetail drop
 * empty causes, and the Is overloads search through Walk, comparing addresses rather than message
 * text.
 */
#include "platform/base/error.h"

#include "platform/base/check.h"

namespace brinmor {

struct Error::Impl {
  std::string Message;
  std::vector<Error> Causes;
  std::shared_ptr<const ErrorDetail> Detail;
  // Set only when the error is made from a sentinel, which must outlive it.
  const brinmor::Sentinel* Sentinel = nullptr;
};

Error::Error(const Sentinel& sentinel)
    : impl_(std::make_shared<const Impl>(Impl{std::string(sentinel.Text()), {}, nullptr, &sentinel})) {}

Error::Error(std::string message) : impl_(std::make_shared<const Impl>(Impl{std::move(message), {}, nullptr, nullptr})) {}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  Error e;
  std::erase_if(causes, [](const Error& c) { return !c; });
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(causes), nullptr, nullptr});
  return e;
}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail, std::vector<Error> causes) {
  BRINMOR_CHECK(detail != nullptr);
  // Taken first, because detail is moved away in the call below.
  std::string message = detail->Message();
  return FromDetail(std::move(detail), std::move(message), std::move(causes));
}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail, std::string message,
                        std::vector<Error> causes) {
  Error e;
  std::erase_if(causes, [](const Error& c) { return !c; });
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(causes), std::move(detail), nullptr});
  return e;
}

const std::string& Error::Message() const {
  // Static, because the caller gets a reference even when there is no Impl.
  static const std::string empty;
  return impl_ ? impl_->Message : empty;
}

std::span<const Error> Error::Causes() const {
  if (!impl_) return {};
  return impl_->Causes;
}

const ErrorDetail* Error::Detail() const { return impl_ ? impl_->Detail.get() : nullptr; }

bool Error::Is(const Sentinel& target) const {
  return Walk([&target](const Error& e) { return e.impl_->Sentinel == &target; });
}

bool Error::Is(const Error& target) const {
  if (!target) return !impl_;
  // Each conversion from a sentinel makes a new Impl, so Impl pointers would differ; the
  // sentinel's address is compared instead.
  if (target.impl_->Sentinel) return Is(*target.impl_->Sentinel);
  return Walk([&target](const Error& e) { return e.impl_ == target.impl_; });
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  // Needed because Wrap returns an error even when no causes are left.
  if (errors.empty()) return {};
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Error::Wrap(std::move(text), std::move(errors));
}

}  // namespace brinmor
