#pragma once

// The mail handler of DMARC routes: it takes report attachments (zip, gzip or XML), unpacks them,
// decodes the report and saves it in the route's store.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/dmarc/report_resource.h"
#include "mail/dmarc/store.h"
#include "mail/handler/message_handler.h"
#include "mail/reports/report_handler.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::mail::dmarc {

using Config = reports::Config;

// What makes the report handler this route's.
struct HandlerKind {
  using Report = dmarc::Feedback;
  using Store = dmarc::Store;
  static constexpr std::string_view kName = "dmarc";
  static constexpr std::string_view kMember = ".xml";
  static constexpr std::string_view kOrgField = "dmarc_org_name";
  static constexpr std::string_view kIdField = "dmarc_report_id";
  static const std::vector<std::string>& AcceptedTypes();
  static Result<Report> Decode(const std::string& document);
  static std::string OrgName(const Report& r) { return r.ReportMetadata.OrgName; }
  static std::string ReportID(const Report& r) { return r.ReportMetadata.ReportID; }
};

using Handler = reports::ReportHandler<HandlerKind>;

// A route's handler and the resource that shows what it stored, over one store.
struct HandlerAndResource {
  std::shared_ptr<dmarc::Handler> Handler;  // saves into the store
  std::shared_ptr<ReportResource> Resource;  // reads it back
};

// Builds both from the route's settings: over an SQLite store when DatabasePath is set (opened and
// migrated here; its handle closes when the handler and resource have both gone), else over a new
// memory store that logs through the context's logger.
asio::awaitable<Result<HandlerAndResource>> NewHandler(Context ctx, Config config);

}  // namespace brinmor::mail::dmarc
