#pragma once

// NewExecType: an exec type whose settings (the entry's `config` block) are a typed record,
// decoded strictly onto the type's defaults. Validation runs in CheckConfig only.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/exec/exec_type.h"
#include "agent/types/spec.h"
#include "platform/base/format.h"

namespace brinmor::agent::exec {

// The constructor of a typed exec type, given the entry (unchanged) and the decoded record; its
// error is returned unchanged.
template <class T>
using NewExecFunc = std::function<Result<ExecPtr>(Context ctx, const ExecConfig& config, std::shared_ptr<T> record)>;

template <class T>
class TypedExecType final : public ExecType {
 public:
  TypedExecType(std::string name, agent::types::Spec<T> spec, NewExecFunc<T> fn)
      : ExecType(std::move(name)), spec_(std::move(spec)), new_exec_(std::move(fn)) {}

  // Findings lie below the key `config` of the entry.
  void CheckConfig(const ExecConfig& config, const common::config::Collector& collector) const override {
    spec_.Check(agent::types::BlockOrEmpty(config.Config), collector.Field("config"));
  }
  std::any ConfigPrototype() const override { return spec_.Prototype(); }
  Result<ExecPtr> NewExec(Context ctx, const ExecConfig& config) const override {
    auto record = spec_.Decode(agent::types::BlockOrEmpty(config.Config));
    if (!record) return Errorf("failed to decode %s exec config: %w", Name(), record.error());
    return new_exec_(std::move(ctx), config, std::move(*record));
  }

 private:
  agent::types::Spec<T> spec_;
  NewExecFunc<T> new_exec_;
};

template <class T>
ExecTypePtr NewExecType(std::string name, NewExecFunc<T> fn, const std::vector<agent::types::Option<T>>& options = {}) {
  return std::make_shared<TypedExecType<T>>(std::move(name), agent::types::NewSpec<T>(options), std::move(fn));
}

}  // namespace brinmor::agent::exec
