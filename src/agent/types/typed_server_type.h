#pragma once

// NewServerType: a server type whose settings are a typed record. The tunnel's `config` block is
// decoded strictly onto a fresh record holding the type's defaults, and the record is handed to
// the type's constructor. Validation runs in CheckConfig only, never when a server is built.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/types/server_type.h"
#include "agent/types/spec.h"
#include "common/config/collector.h"
#include "platform/base/format.h"
#include "platform/record/record.h"

namespace brinmor::agent::types {

// The constructor of a typed server type: given the tunnel's configuration (a copy of its
// own, whose granted metadata is shared with the agent's record of the tunnel) and the decoded
// record. Its error is returned unchanged.
template <class T>
using NewServerFunc = std::function<Result<ServerPtr>(Context ctx, ReverseConfig& config, std::shared_ptr<T> record)>;

template <class T>
class TypedServerType final : public ServerType {
 public:
  TypedServerType(std::string name, agent::types::Spec<T> spec, NewServerFunc<T> fn)
      : ServerType(std::move(name)), spec_(std::move(spec)), new_server_(std::move(fn)) {}

  // Every finding lies below the key `config` of the entry the collector stands at.
  void CheckConfig(const ReverseConfig& config, const common::config::Collector& collector) const override {
    spec_.Check(agent::types::BlockOrEmpty(config.TunnelConfig), collector.Field("config"));
  }

  std::any ConfigPrototype() const override { return spec_.Prototype(); }
  const platform::record::TypeInfo* ConfigRecordType() const override { return &platform::record::TypeOf<T>(); }

  // Decodes on every call, so tunnels of one type never share a record. An absent block is an
  // empty one, and the constructor sees the configuration with that empty block.
  Result<ServerPtr> NewServer(Context ctx, const ReverseConfig& config) const override {
    ReverseConfig copy = config;
    agent::types::EnsureBlock(copy.TunnelConfig);
    auto record = spec_.Decode(agent::types::BlockOrEmpty(copy.TunnelConfig));
    if (!record) return Errorf("failed to decode %s server config: %w", Name(), record.error());
    return new_server_(std::move(ctx), copy, std::move(*record));
  }

 private:
  agent::types::Spec<T> spec_;
  NewServerFunc<T> new_server_;
};

// A server type for the record T under the name; a taken name is refused later, by Register.
template <class T>
ServerTypePtr NewServerType(std::string name, NewServerFunc<T> fn, const std::vector<agent::types::Option<T>>& options = {}) {
  return std::make_shared<TypedServerType<T>>(std::move(name), agent::types::NewSpec<T>(options), std::move(fn));
}

}  // namespace brinmor::agent::types
