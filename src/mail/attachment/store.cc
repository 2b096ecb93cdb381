/*
 * Keeps attachments in a map behind a reader-writer lock: Get and List share it, Save holds it
 * alone. Nothing is awaited under the lock, so the thread that took it also releases it.
 */
#include "mail/attachment/store.h"

#include <mutex>

namespace brinmor::mail::attachment {

asio::awaitable<Result<AttachmentPtr>> Memory::Get(Context, std::string id) {
  std::shared_lock lock(mu_);
  auto it = attachments_.find(id);
  co_return it == attachments_.end() ? AttachmentPtr() : it->second;
}

asio::awaitable<Result<std::vector<Meta>>> Memory::List(Context) {
  std::vector<Meta> out;
  std::shared_lock lock(mu_);
  out.reserve(attachments_.size());
  for (const auto& [id, a] : attachments_) out.push_back(static_cast<const Meta&>(*a));
  co_return out;
}

asio::awaitable<Status> Memory::Save(Context, AttachmentPtr attachment) {
  std::unique_lock lock(mu_);
  // The attachment must not be null: its ID is read for the key.
  attachments_[attachment->ID] = std::move(attachment);
  co_return Ok();
}

}  // namespace brinmor::mail::attachment
