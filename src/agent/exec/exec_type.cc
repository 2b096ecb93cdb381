/*
 * Gives exec types a default preparation that simply calls NewExec, and keeps the registry under a
 * lock that registration takes exclusively and lookups share.
 */
#include "agent/exec/exec_type.h"

#include <mutex>

#include "platform/base/format.h"

namespace brinmor::agent::exec {

boost::asio::awaitable<Result<ExecPtr>> ExecType::PrepareExec(Context ctx, ExecConfig config) const {
  co_return NewExec(std::move(ctx), config);
}

Status Registry::Register(ExecTypePtr type) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry untouched, so a refused type does not replace the first
  // one.
  auto [it, added] = types_.try_emplace(type->Name(), type);
  if (!added) return Errorf("%w: %q", ErrExecTypeAlreadyRegistered, type->Name());
  return Ok();
}

ExecTypePtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second;
}

std::vector<ExecTypePtr> Registry::Types() const {
  std::shared_lock lock(mu_);
  std::vector<ExecTypePtr> out;
  // Walking the map yields the names already sorted.
  for (const auto& [name, type] : types_) out.push_back(type);
  return out;
}

}  // namespace brinmor::agent::exec
