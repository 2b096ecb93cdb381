/*
 * Keeps a map of named topics behind a shared mutex: visits share it, while creation and removal
 * hold it exclusively. Callbacks and Close run with the lock held, so they must not call back into
 * the store.
 */
#include "common/pubsub/topicstore_store.h"

#include <mutex>
#include <utility>

namespace brinmor::common::pubsub::topicstore {

void SimpleStore::Clear() {
  std::unordered_map<std::string, std::shared_ptr<Topic>> old;  // released outside the lock
  std::unique_lock lock(mu_);
  old.swap(topics_);
}

void SimpleStore::DeleteTopic(const std::string& name) {
  std::shared_ptr<Topic> old;
  std::unique_lock lock(mu_);
  auto it = topics_.find(name);
  if (it == topics_.end()) return;
  // old is declared before the lock, so if it holds the last reference, the topic is destroyed
  // after the lock is released.
  old = std::move(it->second);
  topics_.erase(it);
  old->Close();
}

std::shared_ptr<Topic> SimpleStore::GetOrCreate(const std::string& name, const Creator& creator,
                                                const OnCreate& on_create) {
  std::unique_lock lock(mu_);
  if (auto it = topics_.find(name); it != topics_.end()) return it->second;
  std::shared_ptr<Topic> topic = creator();
  // The topic is stored after both callbacks return, so an exception from either leaves the name
  // absent.
  if (on_create) on_create(topic);
  topics_.emplace(name, topic);
  return topic;
}

void SimpleStore::Range(const Visitor& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, topic] : topics_)
    if (!visit(name, topic)) return;
}

void SimpleStore::Shutdown(Context ctx) {
  std::vector<std::shared_ptr<Topic>> dropped;
  std::unique_lock lock(mu_);
  for (auto it = topics_.begin(); it != topics_.end();) {
    if (ctx.Done()) {
      ++it;
      continue;
    }
    it->second->Close();
    dropped.push_back(std::move(it->second));
    it = topics_.erase(it);
  }
}

std::unique_ptr<SimpleStore> NewSimpleStore() { return std::make_unique<SimpleStore>(); }

}  // namespace brinmor::common::pubsub::topicstore
