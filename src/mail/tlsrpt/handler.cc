/*
 * Supplies what the shared report handler needs for TLS reports, the types it accepts and the
 * decoding step, and builds the handler with its resource. The store is chosen once, in
 * NewHandler, and the same one goes to both, so the resource can show what the handler saves.
 */
#include "mail/tlsrpt/handler.h"

#include "mail/tlsrpt/report_json.h"
#include "mail/tlsrpt/sqlite_store.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::mail::tlsrpt {

namespace log = platform::log;

// Zip types are not among them: a zipped report is taken only when it comes as octet-stream.
const std::vector<std::string>& HandlerKind::AcceptedTypes() {
  static const std::vector<std::string> types = {
      "application/tlsrpt+json", "application/tlsrpt+gzip", "application/gzip",
      "application/x-gzip",      "application/json",        "application/octet-stream",
  };
  return types;
}

Result<Report> HandlerKind::Decode(const std::string& document) {
  auto report = DecodeReportJSON(document);
  if (!report) return Errorf("parsing tls-rpt json: %w", report.error());
  return report;
}

asio::awaitable<Result<HandlerAndResource>> NewHandler(Context ctx, Config config) {
  std::shared_ptr<Store> store;
  // An empty path means reports are held only in memory, bounded by MaxReports; a database gets no
  // such bound here.
  if (!config.DatabasePath.empty()) {
    auto opened = co_await SQLite::NewSQLite(ctx, config.DatabasePath);
    if (!opened) co_return Errorf("creating tls-rpt report database: %w", opened.error());
    store = std::move(*opened);
  } else {
    store = std::make_shared<Memory>(config.MaxReports, log::FromContext(ctx));
  }
  co_return HandlerAndResource{
      .Handler = std::make_shared<Handler>(store, config.MaxMessageBytes),
      .Resource = std::make_shared<ReportResource>(store),
  };
}

}  // namespace brinmor::mail::tlsrpt
