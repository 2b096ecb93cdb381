#pragma once

// Where an attachment route keeps what it files: the handler saves into a store, the attachment
// API reads it back. Stores are safe for concurrent use.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mail/attachment/meta.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::mail::attachment {

namespace asio = boost::asio;

class Store {
 public:
  virtual ~Store() = default;
  // The attachment with this identifier; null when there is none (not an error).
  virtual asio::awaitable<Result<AttachmentPtr>> Get(Context ctx, std::string id) = 0;
  // The metadata of every stored attachment.
  virtual asio::awaitable<Result<std::vector<Meta>>> List(Context ctx) = 0;
  // Stores the attachment.
  virtual asio::awaitable<Status> Save(Context ctx, AttachmentPtr attachment) = 0;
};

// Attachments in memory, until the store goes. List gives them in order of their identifiers;
// Get hands out the stored attachment itself, shared. None of the operations fails.
class Memory final : public Store {
 public:
  asio::awaitable<Result<AttachmentPtr>> Get(Context ctx, std::string id) override;
  asio::awaitable<Result<std::vector<Meta>>> List(Context ctx) override;
  // Replaces an earlier attachment of the same identifier.
  asio::awaitable<Status> Save(Context ctx, AttachmentPtr attachment) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, AttachmentPtr> attachments_;
};

}  // namespace brinmor::mail::attachment
