#pragma once

// The mail handler of attachment routes: every message part with a file name is filed, with its
// metadata, in the route's store.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/attachment/attachment_resource.h"
#include "mail/attachment/layout.h"
#include "mail/attachment/store.h"
#include "mail/handler/message_handler.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::mail::attachment {

// The settings of one attachment route.
struct Config {
  // largest part, in bytes after transfer decoding, that is filed
  int64_t MaxAttachmentBytes = 26'214'400;
  // files go below this folder ("~" and environment variables expanded); empty keeps them in memory
  std::string RootDirectory = {};
  // folder layout below the root directory
  std::string PathTemplate = std::string(kDefaultPathTemplate);
  // subject patterns tried before the well-known ones
  std::vector<SubjectPattern> SubjectPatterns = {};
  // leaves the well-known subject patterns out
  bool DisableWellKnownSubjectPatterns = false;
  static const platform::record::Record<Config>& Fields();
};

class Handler final : public handler::MessageHandler {
 public:
  using Clock = std::function<TimePoint()>;
  // `now` gives the filing time; the system clock when empty.
  Handler(std::shared_ptr<Store> store, int64_t max_bytes, Clock now = {});

  std::vector<std::string> ContentTypes() const override;
  // Files the part when it has a file name; other parts are skipped.
  asio::awaitable<Status> Handle(Context ctx, handler::Envelope envelope, std::string content_type,
                                 std::string file_name, handler::PartReader& reader) override;
  // Every part.
  bool Matches(std::string_view content_type, std::string_view file_name) const override;

 private:
  const std::shared_ptr<Store> store_;
  const int64_t max_bytes_;
  const Clock now_;
};

// A route's handler and the resource that shows what it filed, over one store.
struct HandlerAndResource {
  std::shared_ptr<attachment::Handler> Handler;  // files into the store
  std::shared_ptr<AttachmentResource> Resource;  // reads it back
};

// Builds both from the route's settings: a file store with a root directory ("creating attachment
// file store: %w" when it cannot be made), a memory store without one.
Result<HandlerAndResource> NewHandler(Context ctx, const Config& config);

}  // namespace brinmor::mail::attachment
