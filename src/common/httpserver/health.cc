/*
 * Keeps named sources and metadata behind a reader-writer lock and turns them into the JSON
 * answers of three probes: liveness, readiness and status. A probe copies what it needs under the
 * lock, releases it, then asks the capable sources one after another and folds their answers into
 * a single response. Liveness runs its own loop, since its sources return no value; the other two
 * share one path, from gathering through shaping the body to the closing debug log. One failing
 * source changes the HTTP status, but the rest are still asked.
 */
#include "common/httpserver/health.h"

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "common/httpserver/resource.h"
#include "common/httpserver/response.h"

namespace brinmor::common::httpserver {

namespace phttp = platform::http;

struct HealthRegistry::Snapshot {
  // Shared pointers, so a source replaced in the registry while a probe awaits it stays alive
  // until that probe drops its copy.
  std::map<std::string, std::shared_ptr<HealthSource>> Sources;
  nlohmann::ordered_json Metadata = nlohmann::ordered_json::object();
};

struct HealthRegistry::State {
  mutable std::shared_mutex Mu;
  platform::log::Logger Logger;
  // Sorted by name, which also fixes the order in which sources are asked and their failures
  // logged.
  std::map<std::string, std::shared_ptr<HealthSource>> Sources;
  std::map<std::string, nlohmann::ordered_json> Metadata;
};

HealthRegistry::HealthRegistry(platform::log::Logger logger) : state_(std::make_unique<State>()) {
  state_->Logger = std::move(logger);
}

// Defined here, where State is complete, because unique_ptr must see the full type to delete it.
HealthRegistry::~HealthRegistry() = default;

std::shared_ptr<HealthRegistry> NewHealthRegistry(platform::log::Logger logger) {
  return std::make_shared<HealthRegistry>(std::move(logger));
}

void HealthRegistry::Register(std::string name, std::shared_ptr<Resource> resource) {
  std::unique_lock lock(state_->Mu);
  state_->Sources[std::move(name)] = std::move(resource);
}

brinmor::Status HealthRegistry::RegisterHealthSource(std::string name, std::shared_ptr<HealthSource> source) {
  HealthSource* s = source.get();
  // HealthSource is a virtual base, so static_cast cannot get from it to a capability. A null
  // source fails all three casts and is refused like one without capabilities.
  if (!dynamic_cast<LivenessResource*>(s) && !dynamic_cast<ReadinessResource*>(s) &&
      !dynamic_cast<StatusResource*>(s)) {
    return Error("health source implements none of Live, Ready and Status");
  }
  std::unique_lock lock(state_->Mu);
  state_->Sources[std::move(name)] = std::move(source);
  return Ok();
}

void HealthRegistry::AddStaticMetadata(std::string key, nlohmann::ordered_json value) {
  std::unique_lock lock(state_->Mu);
  state_->Metadata[std::move(key)] = std::move(value);
}

void HealthRegistry::SetLogger(platform::log::Logger logger) {
  std::unique_lock lock(state_->Mu);
  state_->Logger = std::move(logger);
}

platform::log::Logger HealthRegistry::GetLogger() const {
  std::shared_lock lock(state_->Mu);
  return state_->Logger;
}

HealthRegistry::Snapshot HealthRegistry::TakeSnapshot() const {
  Snapshot s;
  // Held only while copying. No lock may span a co_await: the coroutine could resume on another
  // thread, and a shared_mutex has to be released by the thread that took it.
  std::shared_lock lock(state_->Mu);
  s.Sources = state_->Sources;
  for (const auto& [k, v] : state_->Metadata) s.Metadata[k] = v;
  return s;
}

namespace {

asio::awaitable<void> ServeLive(std::shared_ptr<HealthRegistry> reg, phttp::ResponseWriter& w, phttp::Request& r) {
  auto snap = reg->TakeSnapshot();
  auto logger = reg->GetLogger();
  int status = 200;
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();
  for (const auto& [name, source] : snap.Sources) {
    auto* live = dynamic_cast<LivenessResource*>(source.get());
    // A source without Live neither counts nor fails; if none offers it, the answer is 200 with
    // "live" true.
    if (!live) continue;
    brinmor::Status st = co_await live->Live(r.Context());
    if (!st) {
      logger.Error().Err(st.error()).Str("path", name).Msg("resource not alive");
      errors[name] = st.error().Message();
      status = 500;
    }
  }
  nlohmann::ordered_json body = {{"live", status == 200}, {"errors", std::move(errors)}};
  co_await common::httpserver::NewResponseFromRequest(w, r).Data(status, std::move(body));
  logger.Debug()
      .Int("status_code", status)
      .Bool("live", status == 200)
      .Str("method", r.Method)
      .Str("path", r.URL.Path)
      .Msg("liveness request processed");
}

}  // namespace

Error NotReadyWithDetails(nlohmann::ordered_json details, Error err) {
  // Copied first, because err itself is moved away in the call below.
  std::string message = err.Message();
  return Error::FromDetail(
      std::make_shared<const NotReadyDetails>(std::make_shared<const nlohmann::ordered_json>(std::move(details)),
                                              message),
      std::move(message), {std::move(err)});
}

namespace {

// What one probe gathered from the sources that offer its capability: their answers and their
// failures, each by source name.
struct Gathered {
  nlohmann::ordered_json Results = nlohmann::ordered_json::object();
  nlohmann::ordered_json Errors = nlohmann::ordered_json::object();
  bool Failed = false;
};

// Asks every source that offers `Capability`, through `ask`; a failure is logged with
// `failure_message` and the source's path, and kept as its error text.
template <class Capability>
asio::awaitable<Gathered> GatherAnswers(std::map<std::string, std::shared_ptr<HealthSource>> sources,
                                        platform::log::Logger logger, Context ctx,
                                        asio::awaitable<Result<nlohmann::ordered_json>> (Capability::*ask)(Context),
                                        const char* failure_message) {
  Gathered g;
  for (const auto& [name, source] : sources) {
    auto* capable = dynamic_cast<Capability*>(source.get());
    if (!capable) continue;
    // A call through the member pointer still dispatches virtually, so &ReadinessResource::Ready
    // reaches the source's own override.
    auto result = co_await (capable->*ask)(ctx);
    if (!result) {
      logger.Error().Err(result.error()).Str("path", name).Msg(failure_message);
      g.Errors[name] = result.error().Message();
      // A failure may carry details too, and then the name appears in both objects: "d" failing
      // with "draining" and {"x":"gone"} gives Errors {"d":"draining"} and Results
      // {"d":{"x":"gone"}}.
      if (const auto* d = result.error().template As<NotReadyDetails>()) g.Results[name] = d->Details();
      g.Failed = true;
    } else {
      g.Results[name] = std::move(*result);
    }
  }
  co_return g;
}

// Answers one probe: gathers through `ask`, writes `failed_status` when a source failed (200
// otherwise) with the body `shape` makes of the answers and the metadata, and logs the request at
// debug level with `done_message`.
template <class Capability>
asio::awaitable<void> ServeProbe(std::shared_ptr<HealthRegistry> reg, phttp::ResponseWriter& w, phttp::Request& r,
                                 asio::awaitable<Result<nlohmann::ordered_json>> (Capability::*ask)(Context),
                                 const char* failure_message, int failed_status,
                                 nlohmann::ordered_json (*shape)(Gathered g, nlohmann::ordered_json metadata),
                                 const char* done_message) {
  auto snap = reg->TakeSnapshot();
  auto logger = reg->GetLogger();
  // Moves out Sources alone; Metadata stays in snap for the body, and logger is passed as a copy
  // because the last step needs it.
  Gathered g = co_await GatherAnswers(std::move(snap.Sources), logger, r.Context(), ask, failure_message);
  int status = g.Failed ? failed_status : 200;
  // Read before g is moved into shape. It counts entries in Results, so a failure with details is
  // included and one without is not: values from "a" and "c", details from "d" and a plain failure
  // of "b" make 3.
  size_t count = g.Results.size();
  nlohmann::ordered_json body = shape(std::move(g), std::move(snap.Metadata));
  co_await common::httpserver::NewResponseFromRequest(w, r).Data(status, std::move(body));
  logger.Debug()
      .Int("status_code", status)
      .Int("resource_count", static_cast<int64_t>(count))
      .Str("method", r.Method)
      .Str("path", r.URL.Path)
      .Msg(done_message);
}

// Readiness leaves the metadata out; the unnamed parameter is there to match the signature
// ServeProbe calls.
nlohmann::ordered_json ReadyBody(Gathered g, nlohmann::ordered_json) {
  return {{"ready", !g.Failed}, {"details", std::move(g.Results)}, {"errors", std::move(g.Errors)}};
}

nlohmann::ordered_json StatusBody(Gathered g, nlohmann::ordered_json metadata) {
  return {{"Routes", std::move(g.Results)}, {"Metadata", std::move(metadata)}, {"Errors", std::move(g.Errors)}};
}

asio::awaitable<void> ServeReady(std::shared_ptr<HealthRegistry> reg, phttp::ResponseWriter& w, phttp::Request& r) {
  co_await ServeProbe(std::move(reg), w, r, &ReadinessResource::Ready, "error checking resource readiness", 503,
                      &ReadyBody, "readiness request processed");
}

asio::awaitable<void> ServeStatus(std::shared_ptr<HealthRegistry> reg, phttp::ResponseWriter& w, phttp::Request& r) {
  co_await ServeProbe(std::move(reg), w, r, &StatusResource::Status, "error getting resource status", 500,
                      &StatusBody, "status request processed");
}

}  // namespace

phttp::HandlerPtr HealthRegistry::AggregateLivenessHandler() {
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the registry, as
  // NewHealthRegistry arranges. The bound pointer keeps the registry alive as long as the handler.
  return phttp::MakeHandler(std::bind_front(&ServeLive, shared_from_this()));
}

phttp::HandlerPtr HealthRegistry::AggregateReadinessHandler() {
  return phttp::MakeHandler(std::bind_front(&ServeReady, shared_from_this()));
}

phttp::HandlerPtr HealthRegistry::AggregateStatusHandler() {
  return phttp::MakeHandler(std::bind_front(&ServeStatus, shared_from_this()));
}

}  // namespace brinmor::common::httpserver
