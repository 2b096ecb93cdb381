/*
 * Keeps a map from tunnel identifier to a shared entry, with one reader-writer lock over the map
 * and the fields that change after an entry is added. Lookups return copies of pointers or values,
 * so a caller goes on using them once the lock is gone. A run starts with ConfigAndClaim, which
 * stores its cancel operation, and ends with DeleteCancel; a stored cancel is what marks the
 * tunnel as running. State moves take the lock twice, to find the entry and to clear outdated
 * fields, and drive the state machine in between.
 */
#include "agent/tunnels/registry.h"

#include <mutex>

#include "platform/base/format.h"

namespace brinmor::agent::tunnels {

using tunnel::model::State;

// The shared pointer keeps the entry alive for the caller even if Remove or a replacing Add runs
// right after. The lock covers the lookup alone, so a caller that then writes fields of the entry
// has to take mu_ again.
TunnelEntryPtr TunnelRegistry::Find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

void TunnelRegistry::Add(const std::string& id, TunnelEntryPtr entry) {
  // A machine that came with the entry keeps its current state. The entry must not be null, as it
  // is dereferenced here before the lock is taken.
  if (!entry->StateMachine) entry->StateMachine = std::make_shared<tunnel::model::StateMachine>();
  std::unique_lock lock(mu_);
  entries_[id] = std::move(entry);
}

// Drops the registry's reference and nothing more: the stored cancel is not called and the
// listener is not closed, so stopping a run is up to the caller.
void TunnelRegistry::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
}

// Config is read after Find has released the lock. No method here reassigns that field; a new
// configuration arrives as a whole new entry through Add.
TunnelConfigPtr TunnelRegistry::Config(const std::string& id) const {
  auto e = Find(id);
  return e ? e->Config : nullptr;
}

std::vector<TunnelConfigPtr> TunnelRegistry::AllConfigs() const {
  std::shared_lock lock(mu_);
  std::vector<TunnelConfigPtr> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e->Config);
  return out;
}

std::vector<tunnel::model::TunnelMetadata> TunnelRegistry::AllMetadata() const {
  std::shared_lock lock(mu_);
  std::vector<tunnel::model::TunnelMetadata> out;
  out.reserve(entries_.size());
  // Config must be set on each entry, because it is dereferenced here, while AllConfigs would
  // merely pass a null on.
  for (const auto& [id, e] : entries_) out.push_back(e->Config->Base().Metadata());
  return out;
}

std::vector<std::pair<std::string, TunnelConfigPtr>> TunnelRegistry::AllEntries() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, TunnelConfigPtr>> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.emplace_back(id, e->Config);
  return out;
}

// An unknown tunnel gives Found false and no error, a refused move gives Found true with Err and
// no Config. From "closed", a target of "connecting" takes two steps, the reset and then the move;
// other targets go straight to the machine.
TunnelRegistry::Transition TunnelRegistry::SetStateAndGetConfig(const std::string& id, State target) {
  TunnelEntryPtr e = Find(id);
  if (!e) return {};
  // Outside the registry lock: the machine has its own.
  if (target == State::kConnecting && e->StateMachine->Current() == State::kClosed) e->StateMachine->Reset();
  // The machine decides whether the move is legal. Returning on a refusal before the second lock
  // is what leaves the reason and the retry time as they were.
  Status moved = e->StateMachine->TransitionTo(target);
  if (!moved.has_value()) {
    return {nullptr, true,
            Errorf("failed to transition tunnel %s to state %s: %w", id, tunnel::model::StateName(target), moved.error())};
  }
  {
    std::unique_lock lock(mu_);
    // The zero time means no retry is planned. A caller announcing a retry must therefore call
    // SetNextRetryAt after the move, or the time is wiped here.
    e->NextRetryAt = WallTime();
    if (target == State::kConnected) e->Reason.clear();
  }
  return {e->Config, true, Error()};
}

std::optional<State> TunnelRegistry::StateOf(const std::string& id) const {
  TunnelEntryPtr e = Find(id);
  if (!e) return std::nullopt;
  return e->StateMachine->Current();
}

void TunnelRegistry::SetReason(const std::string& id, std::string reason) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->Reason = std::move(reason);
}

std::string TunnelRegistry::Reason(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? std::string() : it->second->Reason;
}

void TunnelRegistry::SetNextRetryAt(const std::string& id, WallTime at) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->NextRetryAt = at;
}

WallTime TunnelRegistry::NextRetryAt(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? WallTime() : it->second->NextRetryAt;
}

// The check and the store share one write lock, so of two tasks claiming at the same moment one
// gets the Config and the other AlreadyRunning. The cancel passed in must not be empty, since an
// empty one would leave the tunnel looking free.
TunnelRegistry::Claim TunnelRegistry::ConfigAndClaim(const std::string& id, CancelFunc cancel) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  TunnelEntry& e = *it->second;
  if (e.Cancel) return {nullptr, true, true};
  e.Cancel = std::move(cancel);
  // The reason belongs to the previous run. NextRetryAt stays until the next accepted move or
  // DeleteCancel.
  e.Reason.clear();
  return {e.Config, false, true};
}

// Unlike ConfigAndClaim this overwrites whatever is stored, without checking for a running task.
void TunnelRegistry::SetCancel(const std::string& id, CancelFunc cancel) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->Cancel = std::move(cancel);
}

// Opens the tunnel to the next claim. Listener, Stats, Extension and Reason stay, so the last run
// can still be looked at after it has ended.
void TunnelRegistry::DeleteCancel(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second->Cancel = nullptr;
    it->second->NextRetryAt = WallTime();
  }
}

// Returns a copy of the cancel, to be called once the lock is released; calling it under mu_ would
// block if it came back into the registry.
TunnelRegistry::CancelLookup TunnelRegistry::FindCancel(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return {it->second->Cancel, static_cast<bool>(it->second->Cancel), true};
}

bool TunnelRegistry::IsRunning(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && static_cast<bool>(it->second->Cancel);
}

std::map<std::string, CancelFunc> TunnelRegistry::AllCancels() const {
  std::shared_lock lock(mu_);
  std::map<std::string, CancelFunc> out;
  for (const auto& [id, e] : entries_)
    if (e->Cancel) out.emplace(id, e->Cancel);
  return out;
}

void TunnelRegistry::SetListener(const std::string& id, TunnelListenerPtr listener) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->Listener = std::move(listener);
}

// A snapshot for closing listeners without holding the lock. It can include the listener of a run
// that has ended, as DeleteCancel does not clear it.
std::map<std::string, TunnelListenerPtr> TunnelRegistry::AllListeners() const {
  std::shared_lock lock(mu_);
  std::map<std::string, TunnelListenerPtr> out;
  for (const auto& [id, e] : entries_)
    if (e->Listener) out.emplace(id, e->Listener);
  return out;
}

void TunnelRegistry::SetStats(const std::string& id, StatserPtr stats) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->Stats = std::move(stats);
}

StatserPtr TunnelRegistry::Stats(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second->Stats;
}

std::map<std::string, StatserPtr> TunnelRegistry::AllStats() const {
  std::shared_lock lock(mu_);
  std::map<std::string, StatserPtr> out;
  for (const auto& [id, e] : entries_)
    if (e->Stats) out.emplace(id, e->Stats);
  return out;
}

void TunnelRegistry::SetExtension(const std::string& id, ExtensionPtr extension) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->Extension = std::move(extension);
}

void TunnelRegistry::DeleteExtension(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second->Extension = nullptr;
}

ExtensionPtr TunnelRegistry::Extension(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second->Extension;
}

size_t TunnelRegistry::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace brinmor::agent::tunnels
