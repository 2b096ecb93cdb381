#pragma once

// What topic options fill in. The history sizes have no option of their own: every topic the
// system makes is a plain topic, and only this package's tests build the history variants.

#include <memory>
#include <string>

#include "pubsub/observer.h"

namespace brinmor::pubsub {

struct topicConfig {
  int historySize = 0;
  int lockFreeSize = 0;
  std::shared_ptr<Observer> observer = std::make_shared<NoopObserver>();
  std::string name;
};

}  // namespace brinmor::pubsub
