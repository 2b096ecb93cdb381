#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"

namespace brinmor::common::httpserver {

namespace asio = boost::asio;

// Anything a health registry may hold. A source offers its capabilities by also deriving from
// LivenessResource, ReadinessResource or StatusResource; the registry asks for them at each
// probe.
class HealthSource {
 public:
  virtual ~HealthSource() = default;
};

// No error means alive.
class LivenessResource : public virtual HealthSource {
 public:
  virtual asio::awaitable<brinmor::Status> Live(Context ctx) = 0;
};

// No error means ready; the value is reported as the source's details.
class ReadinessResource : public virtual HealthSource {
 public:
  virtual asio::awaitable<Result<nlohmann::ordered_json>> Ready(Context ctx) = 0;
};

// A readiness failure that still reports details (what fails, say): the readiness route lists
// them under the source's name beside its error. Made by NotReadyWithDetails.
class NotReadyDetails final : public ErrorDetail {
 public:
  NotReadyDetails(std::shared_ptr<const nlohmann::ordered_json> details, std::string message)
      : details_(std::move(details)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const nlohmann::ordered_json& Details() const { return *details_; }

 private:
  std::shared_ptr<const nlohmann::ordered_json> details_;
  std::string message_;
};

// err, with details the readiness route shows for the failing source.
Error NotReadyWithDetails(nlohmann::ordered_json details, Error err);

// The value is reported under the source's name by "GET /status".
class StatusResource : public virtual HealthSource {
 public:
  virtual asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) = 0;
};

class Resource;

// The health sources and static metadata of a server, aggregated by the health and status
// routes. Safe to use from any thread; sources are called outside the lock.
class HealthRegistry : public std::enable_shared_from_this<HealthRegistry> {
 public:
  explicit HealthRegistry(platform::log::Logger logger);
  ~HealthRegistry();
  HealthRegistry(const HealthRegistry&) = delete;
  HealthRegistry& operator=(const HealthRegistry&) = delete;

  // Stores a mounted resource under its mount path, replacing a source of that name. A
  // resource without capabilities is never listed.
  void Register(std::string name, std::shared_ptr<Resource> resource);
  // Stores the source (replacing) when it offers at least one capability; otherwise stores
  // nothing and fails with "health source implements none of Live, Ready and Status".
  brinmor::Status RegisterHealthSource(std::string name, std::shared_ptr<HealthSource> source);
  // An item reported by "GET /status", replacing one of the same key.
  void AddStaticMetadata(std::string key, nlohmann::ordered_json value);

  void SetLogger(platform::log::Logger logger);
  platform::log::Logger GetLogger() const;

  struct Snapshot;
  // Copies of the sources and the metadata, taken under the read lock.
  Snapshot TakeSnapshot() const;

  // "GET /health/live", "GET /health/ready" and "GET /status", bound to this registry.
  platform::http::HandlerPtr AggregateLivenessHandler();
  platform::http::HandlerPtr AggregateReadinessHandler();
  platform::http::HandlerPtr AggregateStatusHandler();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::shared_ptr<HealthRegistry> NewHealthRegistry(platform::log::Logger logger);

}  // namespace brinmor::common::httpserver
