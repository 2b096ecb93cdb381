#include "mail/tlsrpt/report_resource.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "common/httpserver/response.h"
#include "platform/http/serve_mux.h"
#include "platform/log/logger.h"
#include "platform/record/json.h"

namespace brinmor::mail::tlsrpt {

namespace http = platform::http;
namespace log = platform::log;

namespace {

// A report is written with its keys in the record's order, as senders write them; the shared JSON
// answer would sort them. Compact, one line, "<", ">" and "&" escaped.
asio::awaitable<void> WriteJSON(http::ResponseWriter& w, nlohmann::ordered_json value) {
  std::string body;
  common::httpserver::AppendJSONText(body, value);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // A client that went away is no failure of the route.
  [[maybe_unused]] auto written = co_await w.WriteString(std::move(body));
}

// The store's failure is logged; the client only gets the route's message.
asio::awaitable<void> StoreFailed(http::ResponseWriter& w, http::Request& r, Error err, std::string message,
                                  std::string report_id) {
  auto entry = log::FromContext(r.Context()).Error();
  entry.Err(err);
  if (!report_id.empty()) entry.Str("report_id", report_id);
  entry.Msg(message);
  co_await http::WriteError(w, std::move(message), 500);
}

asio::awaitable<void> ServeList(std::shared_ptr<Store> store, http::ResponseWriter& w, http::Request& r) {
  auto reports = co_await store->List(r.Context());
  if (!reports) {
    co_await StoreFailed(w, r, reports.error(), "failed to list reports", "");
    co_return;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ReportPtr& report : *reports) out.push_back(platform::record::ToJson(*report));
  co_await WriteJSON(w, std::move(out));
}

asio::awaitable<void> ServeOne(std::shared_ptr<Store> store, http::ResponseWriter& w, http::Request& r) {
  const std::string report_id = r.PathValue("reportID");
  auto report = co_await store->Get(r.Context(), report_id);
  if (!report) {
    co_await StoreFailed(w, r, report.error(), "failed to get report", report_id);
    co_return;
  }
  if (*report == nullptr) {
    co_await http::NotFound(w, r);
    co_return;
  }
  nlohmann::ordered_json out = platform::record::ToJson(**report);
  co_await WriteJSON(w, std::move(out));
}

}  // namespace

http::HandlerPtr ReportResource::Handler() {
  auto mux = std::make_shared<http::ServeMux>();
  BRINMOR_CHECK(mux->HandleFunc("GET /reports", std::bind_front(&ServeList, store_)).has_value(), "reports route");
  BRINMOR_CHECK(mux->HandleFunc("GET /reports/{reportID}", std::bind_front(&ServeOne, store_)).has_value(),
                "report route");
  return mux;
}

}  // namespace brinmor::mail::tlsrpt
