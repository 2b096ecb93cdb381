#pragma once

// What the handlers of the aggregate-report routes (DMARC, TLS-RPT) share: their settings, and a
// handler that reads a report part within its limit, unpacks and decodes it on the blocking pool,
// names the report in the message's later log lines and saves it in the route's store.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/compress/decompress.h"
#include "mail/handler/message_handler.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"

namespace brinmor::mail::reports {

namespace asio = boost::asio;

// The reports a memory store keeps unless told otherwise.
inline constexpr int64_t kDefaultMaxMemoryReports = 10'000;

// The settings of one report route.
struct Config {
  // the most bytes read from one message part, and the most its unpacked report may have
  int64_t MaxMessageBytes = 26'214'400;
  // the SQLite file of the report store; empty keeps the reports in memory
  std::string DatabasePath = {};
  // the most reports a memory store keeps, the oldest going first; 0 or less: no bound
  int64_t MaxReports = kDefaultMaxMemoryReports;
  static const platform::record::Record<Config>& Fields();
};

// A report route's handler. Kind gives, as static members:
//   Report, Store            the decoded report and where it is saved (Save(ctx, shared_ptr<const Report>))
//   kName                    the report kind in messages ("dmarc": "reading dmarc part: ...")
//   kMember                  the extension of the archive member that holds the report (".xml")
//   kOrgField, kIdField      the log fields naming the report
//   AcceptedTypes()          the content types taken
//   Decode(document)         the report, or the failure in the kind's own words
//   OrgName(r), ReportID(r)  what the log fields show
template <class Kind>
class ReportHandler final : public handler::MessageHandler {
 public:
  using Report = typename Kind::Report;
  using Store = typename Kind::Store;

  ReportHandler(std::shared_ptr<Store> store, int64_t max_bytes) : store_(std::move(store)), max_bytes_(max_bytes) {}

  std::vector<std::string> ContentTypes() const override { return Kind::AcceptedTypes(); }

  bool Matches(std::string_view content_type, std::string_view file_name) const override {
    return handler::MatchesContentType(Kind::AcceptedTypes(), content_type, file_name);
  }

  asio::awaitable<Status> Handle(Context ctx, handler::Envelope, std::string content_type, std::string file_name,
                                 handler::PartReader& reader) override {
    auto data = co_await handler::ReadAtMost(reader, max_bytes_);
    if (!data) co_return Errorf("reading %s part: %w", Kind::kName, data.error());
    if (max_bytes_ < 0 || data->size() > static_cast<uint64_t>(max_bytes_))
      co_return Errorf("attachment exceeds %d byte limit", max_bytes_);

    // Unpacking and parsing a report of many megabytes is work for the pool, not the event loop.
    auto decode = [content_type = std::move(content_type), file_name = std::move(file_name),
                   data = std::move(*data), limit = max_bytes_]() mutable -> Result<Report> {
      auto document = compress::Decompress(content_type, file_name, std::move(data), limit, Kind::kMember);
      if (!document) return Errorf("decompressing %s part: %w", Kind::kName, document.error());
      return Kind::Decode(*document);
    };
    auto decoded = co_await RunBlocking(ctx, std::move(decode));
    if (!decoded) co_return decoded.error();
    auto report = std::make_shared<const Report>(std::move(*decoded));

    const std::string org_name = Kind::OrgName(*report);
    const std::string report_id = Kind::ReportID(*report);
    platform::log::UpdateContextLogger(ctx, [&](const platform::log::Logger& current) {
      return current.With().Str(Kind::kOrgField, org_name).Str(Kind::kIdField, report_id).Logger();
    });
    co_return co_await store_->Save(ctx, std::move(report));
  }

 private:
  const std::shared_ptr<Store> store_;
  const int64_t max_bytes_;
};

}  // namespace brinmor::mail::reports
