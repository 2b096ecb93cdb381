/*
 * Supplies what the shared report handler needs to handle DMARC, and wires a handler and a
 * resource to one store.
 */
#include "mail/dmarc/handler.h"

#include "mail/dmarc/feedback_xml.h"
#include "mail/dmarc/sqlite_store.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::mail::dmarc {

namespace log = platform::log;

const std::vector<std::string>& HandlerKind::AcceptedTypes() {
  static const std::vector<std::string> types = {
      "application/zip", "application/x-zip-compressed", "application/gzip", "application/x-gzip",
      "application/xml", "text/xml",                     "application/octet-stream",
  };
  return types;
}

// Wraps the decoder's error, adding which step failed while keeping the cause.
Result<Feedback> HandlerKind::Decode(const std::string& document) {
  auto report = DecodeFeedbackXML(document);
  if (!report) return Errorf("parsing dmarc xml: %w", report.error());
  return report;
}

asio::awaitable<Result<HandlerAndResource>> NewHandler(Context ctx, Config config) {
  std::shared_ptr<Store> store;
  if (!config.DatabasePath.empty()) {
    // Opening is awaited before anything is built, so a database that fails to open yields an
    // error and no handler.
    auto opened = co_await SQLite::NewSQLite(ctx, config.DatabasePath);
    if (!opened) co_return Errorf("creating dmarc report database: %w", opened.error());
    store = std::move(*opened);
  } else {
    store = std::make_shared<Memory>(config.MaxReports, log::FromContext(ctx));
  }
  // Both objects share ownership of the store, so reports saved by one are visible through the
  // other.
  co_return HandlerAndResource{
      .Handler = std::make_shared<Handler>(store, config.MaxMessageBytes),
      .Resource = std::make_shared<ReportResource>(store),
  };
}

}  // namespace brinmor::mail::dmarc
