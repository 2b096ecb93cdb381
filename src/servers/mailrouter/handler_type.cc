/*
 * Keeps the handler types in a map behind a reader-writer lock, so lookups can run side by side
 * while a registration excludes them.
 */
#include "servers/mailrouter/handler_type.h"

#include <mutex>

namespace brinmor::servers::mailrouter {

Status Registry::RegisterType(HandlerTypePtr type) {
  std::unique_lock lock(mu_);
  // Refers into the type object, not the pointer, so it stays valid when the pointer is moved.
  const std::string& name = type->Name();
  if (handlers_.contains(name)) return Errorf("%w: %q", Error(ErrHandlerTypeRegistered), name);
  handlers_.emplace(name, std::move(type));
  return Ok();
}

HandlerTypePtr Registry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

Result<HandlerTypePtr> Registry::Find(const std::string& name) const {
  HandlerTypePtr type = Get(name);
  if (!type) return Errorf("no mail handler type registered for %q", name);
  return type;
}

}  // namespace brinmor::servers::mailrouter
