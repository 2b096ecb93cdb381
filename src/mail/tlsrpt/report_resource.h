#pragma once

#include <memory>

#include "common/httpserver/resource.h"
#include "mail/tlsrpt/store.h"
#include "platform/http/handler.h"

namespace brinmor::mail::tlsrpt {

// Shows a route's stored reports as JSON, relative to where it is mounted:
//   GET /reports             every report ([] when there are none)
//   GET /reports/{reportID}  one report by its report ID, 404 when there is none
class ReportResource final : public common::httpserver::Resource {
 public:
  explicit ReportResource(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  platform::http::HandlerPtr Handler() override;
  // Offered among the mail router's dashboard routes.
  bool Dashboard() const { return true; }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace brinmor::mail::tlsrpt
