#pragma once

#include <string>

#include "common/pubsub/event.h"

namespace brinmor::common::pubsub {

// Sees what happens on topics. OnPublish runs while the topic is being published to,
// OnSubscribe and OnUnsubscribe under the topic's write lock, OnDrop after the publication:
// an observer must not subscribe to or unsubscribe from the same topic from inside them.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnDrop(const std::string& topic, const Event& event) = 0;
  virtual void OnPublish(const std::string& topic, const Event& event) = 0;
  virtual void OnSubscribe(const std::string& topic) = 0;
  virtual void OnUnsubscribe(const std::string& topic) = 0;
};

class NoopObserver final : public Observer {
 public:
  void OnDrop(const std::string&, const Event&) override {}
  void OnPublish(const std::string&, const Event&) override {}
  void OnSubscribe(const std::string&) override {}
  void OnUnsubscribe(const std::string&) override {}
};

}  // namespace brinmor::common::pubsub
