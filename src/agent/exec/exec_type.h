#pragma once

// Exec types: the kinds of outside process the agent supervises, and the registry of them by
// name. The agent fills one registry at start-up; it is a value its composition root owns.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/config.h"
#include "common/config/collector.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent::exec {

// One prepared exec.
class Exec {
 public:
  virtual ~Exec() = default;
  // The configuration file that the prepared exec wrote for the process.
  virtual std::string ConfigFile() const = 0;
};

using ExecPtr = std::shared_ptr<Exec>;

// Offered by an Exec whose process writes to standard error at another level than errors.
class StderrLeveler {
 public:
  virtual ~StderrLeveler() = default;
  virtual platform::log::Level StderrLevel() const = 0;
};

// A kind of exec; its name, fixed when it is made, is the registry key.
class ExecType {
 public:
  explicit ExecType(std::string name) : name_(std::move(name)) {}
  virtual ~ExecType() = default;

  // Adds a finding to the collector (standing at the exec entry) for each problem.
  virtual void CheckConfig(const ExecConfig& config, const common::config::Collector& collector) const = 0;
  // A new record of the type's settings with its defaults (a std::shared_ptr in the any).
  virtual std::any ConfigPrototype() const = 0;
  const std::string& Name() const { return name_; }
  // Prepares one exec: decodes its settings and writes its configuration file.
  virtual Result<ExecPtr> NewExec(Context ctx, const ExecConfig& config) const = 0;
  // What the supervisor calls before every start: NewExec, unless the type must wait for
  // something (a tunnel search) while it prepares.
  virtual boost::asio::awaitable<Result<ExecPtr>> PrepareExec(Context ctx, ExecConfig config) const;

 private:
  std::string name_;
};

using ExecTypePtr = std::shared_ptr<const ExecType>;

inline constexpr Sentinel ErrExecTypeAlreadyRegistered{"exec type already registered"};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A taken name keeps its type: `exec type already registered: "maddy"`.
  Status Register(ExecTypePtr type);
  // The type of that name (byte for byte), or null.
  ExecTypePtr Get(std::string_view name) const;
  // Every type, sorted by name in ascending byte order.
  std::vector<ExecTypePtr> Types() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ExecTypePtr, std::less<>> types_;
};

}  // namespace brinmor::agent::exec
