#include "mail/dmarc/handler.h"

#include "mail/compress/decompress.h"
#include "mail/dmarc/feedback_xml.h"
#include "mail/dmarc/sqlite_store.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::mail::dmarc {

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

const std::vector<std::string>& AcceptedTypes() {
  static const std::vector<std::string> types = {
      "application/zip", "application/x-zip-compressed", "application/gzip", "application/x-gzip",
      "application/xml", "text/xml",                     "application/octet-stream",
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
  if (!data) co_return Errorf("reading dmarc part: %w", data.error());
  if (max_bytes_ < 0 || data->size() > static_cast<uint64_t>(max_bytes_))
    co_return Errorf("attachment exceeds %d byte limit", max_bytes_);

  // Unpacking and parsing a report of many megabytes is work for the pool, not the event loop.
  const int64_t limit = max_bytes_;
  auto decode = [content_type = std::move(content_type), file_name = std::move(file_name),
                 data = std::move(*data), limit]() mutable -> Result<Feedback> {
    auto document = compress::Decompress(content_type, file_name, std::move(data), limit, ".xml");
    if (!document) return Errorf("decompressing dmarc part: %w", document.error());
    auto report = DecodeFeedbackXML(*document);
    if (!report) return Errorf("parsing dmarc xml: %w", report.error());
    return report;
  };
  auto decoded = co_await RunBlocking(ctx, std::move(decode));
  if (!decoded) co_return decoded.error();
  auto report = std::make_shared<const Feedback>(std::move(*decoded));

  const std::string org_name = report->ReportMetadata.OrgName;
  const std::string report_id = report->ReportMetadata.ReportID;
  log::UpdateContextLogger(ctx, [&](const log::Logger& current) {
    return current.With().Str("dmarc_org_name", org_name).Str("dmarc_report_id", report_id).Logger();
  });
  co_return co_await store_->Save(ctx, std::move(report));
}

asio::awaitable<Result<HandlerAndResource>> NewHandler(Context ctx, Config config) {
  std::shared_ptr<Store> store;
  if (!config.DatabasePath.empty()) {
    auto opened = co_await SQLite::NewSQLite(ctx, config.DatabasePath);
    if (!opened) co_return Errorf("creating dmarc report database: %w", opened.error());
    store = std::move(*opened);
  } else {
    store = std::make_shared<Memory>(config.MaxReports, log::FromContext(ctx));
  }
  co_return HandlerAndResource{
      .Handler = std::make_shared<Handler>(store, config.MaxMessageBytes),
      .Resource = std::make_shared<ReportResource>(store),
  };
}

}  // namespace brinmor::mail::dmarc
