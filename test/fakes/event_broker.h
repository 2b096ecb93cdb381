#pragma once

// A fake event broker on 127.0.0.1: it records every request with the CloudEvents it carried,
// answers its readiness route as the test says, and answers publishes with the status the test
// set last.
//
//   TaskGroup tasks(ex);
//   auto broker = fakes::EventBroker::Start(tasks);
//   (*broker)->SetPublishStatus(500);
//   co_await (*broker)->WaitForPublishes(ctx, 2);
//   co_await (*broker)->Stop();

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/cloudevents/event.h"
#include "platform/http/header.h"
#include "platform/tls/config.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

struct BrokerRequest {
  std::string Method;
  std::string Target;  // as received: the escaped path and query
  platform::http::Header Header;
  std::string Body;
  // The events of a publish, decoded in whichever mode it was sent.
  std::vector<platform::cloudevents::Event> Events;
  std::string DecodeError;
  int AnsweredStatus = 0;
};

class EventBroker {
 public:
  static Result<std::unique_ptr<EventBroker>> Start(TaskGroup& tasks);
  // The same behind TLS: URL() is "https://127.0.0.1:<port>".
  static Result<std::unique_ptr<EventBroker>> Start(TaskGroup& tasks, std::shared_ptr<const platform::tls::ServerContext> tls);
  ~EventBroker();
  EventBroker(const EventBroker&) = delete;
  EventBroker& operator=(const EventBroker&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }

  // The readiness route (any path ending in "/health/ready") answers 200 when ready, else 503.
  void SetReady(bool ready);
  // The status every other request is answered with (200 at first).
  void SetPublishStatus(int status);

  // Every request, in arrival order.
  std::vector<BrokerRequest> Requests() const;
  // The requests other than readiness checks.
  std::vector<BrokerRequest> Publishes() const;
  // Ends once at least n publishes have been answered, or fails when ctx ends first.
  asio::awaitable<Status> WaitForPublishes(Context ctx, size_t n);

  asio::awaitable<void> Stop();

  struct State;

 private:
  EventBroker() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
