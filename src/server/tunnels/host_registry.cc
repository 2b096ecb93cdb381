/*
 * Keeps two lock-guarded collections: the server's tunnel hosts in the order they were added, and
 * tunnels by ID with their connection times. Readers get copies, so they can work on them after
 * the lock is released; WaitAll and Health rely on this. StopAll instead walks the live list under
 * the lock.
 */
#include "server/tunnels/host_registry.h"

#include "platform/base/format.h"
#include "server/tunnels/tunnel_host.h"

namespace brinmor::server::tunnels {

void TunnelHostRegistry::Add(TunnelHostPtr host) {
  std::lock_guard lock(mu_);
  hosts_.push_back(std::move(host));
}

std::vector<TunnelHostPtr> TunnelHostRegistry::GetAll() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

// No lock is held while waiting, and a host added after the copy was taken is not waited for.
asio::awaitable<void> TunnelHostRegistry::WaitAll(Context ctx) const {
  // The hosts are waited for one after another: each wait ends once that host has no tunnel
  // left, so the whole ends when the last host is done, or at once when ctx ends.
  std::vector<TunnelHostPtr> hosts = GetAll();
  for (const auto& host : hosts) {
    brinmor::Status waited = co_await host->Wait(ctx);
    // The caller gets no error, so it must check ctx itself to tell an early end from a finished
    // wait.
    if (!waited) co_return;
  }
}

void TunnelHostRegistry::StopAll() {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so an Add from another thread waits until every Stop has returned.
  for (const auto& host : hosts_) host->Stop();
}

int TunnelHostRegistry::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(hosts_.size());
}

Error TunnelHostRegistry::Health() const {
  std::vector<TunnelHostPtr> hosts = GetAll();
  std::vector<Error> failures;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // The index is the host's position in the order of adding: if only the second fails, the text
    // starts with "host[1]: ".
    if (Error err = hosts[i]->Err()) failures.push_back(Errorf("host[%d]: %w", i, err));
  }
  return Join(std::move(failures));
}

void HostTunnelRegistry::Add(TunnelPtr tunnel) {
  // Read before the tunnel is moved into its entry. Adding an ID again replaces the entry and
  // resets its connection time.
  TunnelUUID id = tunnel->TunnelID();
  std::unique_lock lock(mu_);
  entries_[id] = Entry{std::move(tunnel), {}};
}

void HostTunnelRegistry::Remove(const TunnelUUID& id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
}

std::vector<TunnelPtr> HostTunnelRegistry::All() const {
  std::shared_lock lock(mu_);
  std::vector<TunnelPtr> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.Tunnel);
  return out;
}

std::vector<HostTunnelRegistry::Entry> HostTunnelRegistry::Entries() const {
  std::shared_lock lock(mu_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

void HostTunnelRegistry::SetConnectedAt(const TunnelUUID& id, WallTime at) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  // An unknown ID is ignored, so a report that arrives after Remove does not bring the entry back.
  if (it != entries_.end()) it->second.ConnectedAt = at;
}

std::optional<HostTunnelRegistry::WallTime> HostTunnelRegistry::ConnectedAt(const TunnelUUID& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.ConnectedAt;
}

}  // namespace brinmor::server::tunnels
