#include "agent/tunnels/registry.h"

#include <mutex>

#include "platform/base/format.h"

namespace brinmor::agent::tunnels {

using tunnel::model::State;

TunnelEntryPtr TunnelRegistry::find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

void TunnelRegistry::add(const std::string& id, TunnelEntryPtr entry) {
  if (!entry->stateMachine) entry->stateMachine = std::make_shared<tunnel::model::StateMachine>();
  std::unique_lock lock(mu_);
  entries_[id] = std::move(entry);
}

void TunnelRegistry::remove(const std::string& id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
}

TunnelConfigPtr TunnelRegistry::config(const std::string& id) const {
  auto e = find(id);
  return e ? e->config : nullptr;
}

std::vector<TunnelConfigPtr> TunnelRegistry::allConfigs() const {
  std::shared_lock lock(mu_);
  std::vector<TunnelConfigPtr> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e->config);
  return out;
}

std::vector<tunnel::model::TunnelMetadata> TunnelRegistry::allMetadata() const {
  std::shared_lock lock(mu_);
  std::vector<tunnel::model::TunnelMetadata> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e->config->Base().Metadata());
  return out;
}

std::vector<std::pair<std::string, TunnelConfigPtr>> TunnelRegistry::allEntries() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, TunnelConfigPtr>> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.emplace_back(id, e->config);
  return out;
}

TunnelRegistry::Transition TunnelRegistry::setStateAndGetConfig(const std::string& id, State target) {
  TunnelEntryPtr e = find(id);
  if (!e) return {};
  // Outside the registry lock: the machine has its own.
  if (target == State::kConnecting && e->stateMachine->Current() == State::kClosed) e->stateMachine->Reset();
  Status moved = e->stateMachine->TransitionTo(target);
  if (!moved.has_value()) {
    return {nullptr, true,
            Errorf("failed to transition tunnel %s to state %s: %w", id, tunnel::model::StateName(target), moved.error())};
  }
  {
    std::unique_lock lock(mu_);
    e->nextRetryAt = WallTime();
    if (target == State::kConnected) e->reason.clear();
  }
  return {e->config, true, Error()};
}

std::optional<State> TunnelRegistry::state(const std::string& id) const {
  TunnelEntryPtr e = find(id);
  if (!e) return std::nullopt;
  return e->stateMachine->Current();
}

void TunnelRegistry::setReason(const std::string& id, std::string reason) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->reason = std::move(reason);
}

std::string TunnelRegistry::reason(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? std::string() : it->second->reason;
}

void TunnelRegistry::setNextRetryAt(const std::string& id, WallTime at) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->nextRetryAt = at;
}

WallTime TunnelRegistry::nextRetryAt(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? WallTime() : it->second->nextRetryAt;
}

TunnelRegistry::Claim TunnelRegistry::configAndClaim(const std::string& id, CancelFunc cancel) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  TunnelEntry& e = *it->second;
  if (e.cancel) return {nullptr, true, true};
  e.cancel = std::move(cancel);
  e.reason.clear();
  return {e.config, false, true};
}

void TunnelRegistry::setCancel(const std::string& id, CancelFunc cancel) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->cancel = std::move(cancel);
}

void TunnelRegistry::deleteCancel(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second->cancel = nullptr;
    it->second->nextRetryAt = WallTime();
  }
}

TunnelRegistry::CancelLookup TunnelRegistry::cancelLookup(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return {it->second->cancel, static_cast<bool>(it->second->cancel), true};
}

bool TunnelRegistry::isRunning(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && static_cast<bool>(it->second->cancel);
}

std::map<std::string, CancelFunc> TunnelRegistry::allCancels() const {
  std::shared_lock lock(mu_);
  std::map<std::string, CancelFunc> out;
  for (const auto& [id, e] : entries_)
    if (e->cancel) out.emplace(id, e->cancel);
  return out;
}

void TunnelRegistry::setListener(const std::string& id, TunnelListenerPtr listener) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->listener = std::move(listener);
}

std::map<std::string, TunnelListenerPtr> TunnelRegistry::allListeners() const {
  std::shared_lock lock(mu_);
  std::map<std::string, TunnelListenerPtr> out;
  for (const auto& [id, e] : entries_)
    if (e->listener) out.emplace(id, e->listener);
  return out;
}

void TunnelRegistry::setStats(const std::string& id, StatserPtr stats) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->stats = std::move(stats);
}

StatserPtr TunnelRegistry::stats(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second->stats;
}

std::map<std::string, StatserPtr> TunnelRegistry::allStats() const {
  std::shared_lock lock(mu_);
  std::map<std::string, StatserPtr> out;
  for (const auto& [id, e] : entries_)
    if (e->stats) out.emplace(id, e->stats);
  return out;
}

void TunnelRegistry::setExtension(const std::string& id, ExtensionPtr extension) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->extension = std::move(extension);
}

void TunnelRegistry::deleteExtension(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->extension = nullptr;
}

ExtensionPtr TunnelRegistry::extension(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second->extension;
}

size_t TunnelRegistry::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace brinmor::agent::tunnels
