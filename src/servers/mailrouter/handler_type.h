#pragma once

// Mail handler types: what a mail-router route does, chosen by its `type` from a registry.

#include <boost/asio/awaitable.hpp>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/types/spec.h"
#include "common/config/collector.h"
#include "common/httpserver/resource.h"
#include "mail/handler/message_handler.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/base/result.h"

namespace brinmor::servers::mailrouter {

namespace asio = boost::asio;

// A route's settings block as the configuration gives it.
using Block = agent::types::Block;

// What a handler type builds for one route: the handler, and the resource that shows what it
// stored (null when the type has none).
struct BuiltHandler {
  mail::handler::MessageHandlerPtr Handler;
  std::shared_ptr<common::httpserver::Resource> Resource;
};

class HandlerType {
 public:
  virtual ~HandlerType() = default;
  // Files the findings of a route's settings.
  virtual void CheckConfig(const Block& block, const common::config::Collector& collector) const = 0;
  // A new settings record holding the type's defaults (a std::shared_ptr in the any).
  virtual std::any ConfigPrototype() const = 0;
  virtual const std::string& Name() const = 0;
  // Builds a route's handler from its settings (an absent block is an empty one).
  virtual asio::awaitable<Result<BuiltHandler>> NewHandler(Context ctx, Block block) const = 0;
};

using HandlerTypePtr = std::shared_ptr<const HandlerType>;

// A taken name.
inline constexpr Sentinel ErrHandlerTypeRegistered{"mail handler type already registered"};

// Mail handler types by name; filled at start-up, read by every tunnel's checks and builds.
class Registry {
 public:
  Status RegisterType(HandlerTypePtr type);
  // The type, or null.
  HandlerTypePtr Get(const std::string& name) const;
  // The type, or "no mail handler type registered for %q".
  Result<HandlerTypePtr> Find(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, HandlerTypePtr> handlers_;
};

// The constructor of a typed handler type, given the decoded record.
template <class T>
using NewHandlerFunc = std::function<asio::awaitable<Result<BuiltHandler>>(Context ctx, std::shared_ptr<T> record)>;

template <class T>
class TypedHandlerType final : public HandlerType {
 public:
  TypedHandlerType(std::string name, agent::types::Spec<T> spec, NewHandlerFunc<T> fn)
      : name_(std::move(name)), spec_(std::move(spec)), new_handler_(std::move(fn)) {}

  void CheckConfig(const Block& block, const common::config::Collector& collector) const override {
    spec_.Check(block, collector);
  }
  std::any ConfigPrototype() const override { return spec_.Prototype(); }
  const std::string& Name() const override { return name_; }
  asio::awaitable<Result<BuiltHandler>> NewHandler(Context ctx, Block block) const override {
    auto record = spec_.Decode(block);
    if (!record) co_return Errorf("decoding %s handler config: %w", name_, record.error());
    co_return co_await new_handler_(std::move(ctx), std::move(*record));
  }

 private:
  std::string name_;
  agent::types::Spec<T> spec_;
  NewHandlerFunc<T> new_handler_;
};

template <class T>
HandlerTypePtr NewHandlerType(std::string name, NewHandlerFunc<T> fn, const std::vector<agent::types::Option<T>>& options = {}) {
  return std::make_shared<TypedHandlerType<T>>(std::move(name), agent::types::NewSpec<T>(options), std::move(fn));
}

}  // namespace brinmor::servers::mailrouter
