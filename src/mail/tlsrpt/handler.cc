#include "mail/tlsrpt/handler.h"

#include "mail/compress/decompress.h"
#include "mail/tlsrpt/report_json.h"
#include "mail/tlsrpt/sqlite_store.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::mail::tlsrpt {

namespace log = platform::log;

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(MaxMessageBytes), "max-message-bytes")
          .Doc("the most bytes read from one message part, and the most its unpacked report may have")
          .Field(BRINMOR_FIELD(DatabasePath), "database-path")
          .Doc("the SQLite file of the report store; empty keeps the reports in memory")
          .Field(BRINMOR_FIELD(MaxReports), "max-reports")
          .Doc("the most reports kept in memory, the oldest going first; 0 or less means no bound");
  return fields;
}

namespace {

// Zip types are not among them: a zipped report is taken only when it comes as octet-stream.
const std::vector<std::string>& AcceptedTypes() {
  static const std::vector<std::string> types = {
      "application/tlsrpt+json", "application/tlsrpt+gzip", "application/gzip",
      "application/x-gzip",      "application/json",        "application/octet-stream",
  };
  return types;
}

}  // namespace

Handler::Handler(std::shared_ptr<Store> store, int64_t max_bytes) : store_(std::move(store)), max_bytes_(max_bytes) {}

std::vector<std::string> Handler::ContentTypes() const { return AcceptedTypes(); }

bool Handler::Matches(std::string_view content_type, std::string_view file_name) const {
  return handler::MatchesContentType(AcceptedTypes(), content_type, file_name);
}

asio::awaitable<Status> Handler::Handle(Context ctx, handler::Envelope, std::string content_type,
                                        std::string file_name, handler::PartReader& reader) {
  auto data = co_await handler::ReadAtMost(reader, max_bytes_);
  if (!data) co_return Errorf("reading tls-rpt part: %w", data.error());
  if (max_bytes_ < 0 || data->size() > static_cast<uint64_t>(max_bytes_))
    co_return Errorf("attachment exceeds %d byte limit", max_bytes_);

  // Unpacking and parsing a report of many megabytes is work for the pool, not the event loop.
  const int64_t limit = max_bytes_;
  auto decode = [content_type = std::move(content_type), file_name = std::move(file_name),
                 data = std::move(*data), limit]() mutable -> Result<Report> {
    auto document = compress::Decompress(content_type, file_name, std::move(data), limit, ".json");
    if (!document) return Errorf("decompressing tls-rpt part: %w", document.error());
    auto report = DecodeReportJSON(*document);
    if (!report) return Errorf("parsing tls-rpt json: %w", report.error());
    return report;
  };
  auto decoded = co_await RunBlocking(ctx, std::move(decode));
  if (!decoded) co_return decoded.error();
  auto report = std::make_shared<const Report>(std::move(*decoded));

  const std::string org_name = report->OrganizationName;
  const std::string report_id = report->ReportID;
  log::UpdateContextLogger(ctx, [&](const log::Logger& current) {
    return current.With().Str("tlsrpt_org_name", org_name).Str("tlsrpt_report_id", report_id).Logger();
  });
  co_return co_await store_->Save(ctx, std::move(report));
}

asio::awaitable<Result<HandlerAndResource>> NewHandler(Context ctx, Config config) {
  std::shared_ptr<Store> store;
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
