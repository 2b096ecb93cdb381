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
#include "mail/reports/report_handler.h"
#include "mail/tlsrpt/report_resource.h"
#include "mail/tlsrpt/store.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::mail::tlsrpt {

using Config = reports::Config;

// What makes the report handler this route's.
struct HandlerKind {
  using Report = tlsrpt::Report;
  using Store = tlsrpt::Store;
  static constexpr std::string_view kName = "tls-rpt";
  static constexpr std::string_view kMember = ".json";
  static constexpr std::string_view kOrgField = "tlsrpt_org_name";
  static constexpr std::string_view kIdField = "tlsrpt_report_id";
  static const std::vector<std::string>& AcceptedTypes();
  static Result<Report> Decode(const std::string& document);
  static std::string OrgName(const Report& r) { return r.OrganizationName; }
  static std::string ReportID(const Report& r) { return r.ReportID; }
};

using Handler = reports::ReportHandler<HandlerKind>;

// A route's handler and the resource that shows what it stored, over one store.
struct HandlerAndResource {
  std::shared_ptr<tlsrpt::Handler> Handler;  // saves into the store
  std::shared_ptr<ReportResource> Resource;  // reads it back
};

// Builds both from the route's settings: over the SQLite file at database-path (opened and brought
// up to date here), else over a memory store that logs through the context's logger.
asio::awaitable<Result<HandlerAndResource>> NewHandler(Context ctx, Config config);

}  // namespace brinmor::mail::tlsrpt
