#pragma once

// The mail handler of TLS report routes: it takes report attachments (gzip or JSON, or a zip that
// arrives as octet-stream), unpacks them, decodes the report and saves it in the route's store.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/handler/message_handler.h"
#include "mail/tlsrpt/report_resource.h"
#include "mail/tlsrpt/store.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::mail::tlsrpt {

// The settings of one TLS report route.
struct Config {
  // the most bytes read from one message part, and the most its unpacked report may have
  int64_t MaxMessageBytes = 26'214'400;
  // the SQLite file of the report store; empty keeps the reports in memory
  std::string DatabasePath = {};
  // the most reports a memory store keeps, the oldest going first; 0 or less: no bound
  int64_t MaxReports = kDefaultMaxMemoryReports;
  static const platform::record::Record<Config>& Fields();
};

class Handler final : public handler::MessageHandler {
 public:
  Handler(std::shared_ptr<Store> store, int64_t max_bytes);

  std::vector<std::string> ContentTypes() const override;
  asio::awaitable<Status> Handle(Context ctx, handler::Envelope envelope, std::string content_type,
                                 std::string file_name, handler::PartReader& reader) override;
  bool Matches(std::string_view content_type, std::string_view file_name) const override;

 private:
  const std::shared_ptr<Store> store_;
  const int64_t max_bytes_;
};

// A route's handler and the resource that shows what it stored, over one store.
struct HandlerAndResource {
  std::shared_ptr<tlsrpt::Handler> Handler;  // saves into the store
  std::shared_ptr<ReportResource> Resource;  // reads it back
};

// Builds both from the route's settings: over the SQLite file at database-path (opened and brought
// up to date here), else over a memory store that logs through the context's logger.
asio::awaitable<Result<HandlerAndResource>> NewHandler(Context ctx, Config config);

}  // namespace brinmor::mail::tlsrpt
