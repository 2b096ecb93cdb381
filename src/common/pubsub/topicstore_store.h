#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/base/context.h"

namespace brinmor::common::pubsub::topicstore {

// What the store needs of a topic: a way to close it when it is dropped.
class Topic {
 public:
  virtual ~Topic() = default;
  virtual void Close() = 0;
};

// Named topics, made on first use.
class SimpleStore final {
 public:
  using Creator = std::function<std::shared_ptr<Topic>()>;
  using OnCreate = std::function<void(const std::shared_ptr<Topic>&)>;
  // Returns false to stop the visit.
  using Visitor = std::function<bool(const std::string& name, const std::shared_ptr<Topic>& topic)>;

  // Forgets every topic without closing any.
  void Clear();
  // Closes and forgets the named topic, if present.
  void DeleteTopic(const std::string& name);
  // The named topic; when missing, `creator` makes it (under the store's lock) and `on_create`,
  // when given, sees it before it is stored.
  std::shared_ptr<Topic> GetOrCreate(const std::string& name, const Creator& creator, const OnCreate& on_create = {});
  // Visits the topics in no particular order.
  void Range(const Visitor& visit) const;
  // Closes and forgets every topic, keeping those it reaches after the context has ended.
  void Shutdown(Context ctx);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Topic>> topics_;
};

std::unique_ptr<SimpleStore> NewSimpleStore();

}  // namespace brinmor::common::pubsub::topicstore
