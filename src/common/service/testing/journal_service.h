#pragma once

// A service for the tests of what starts and stops services: it writes what it is asked to do
// into a journal, and fails or hangs where a test says so.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::common::service::testing {

// What the fakes did, in the order they did it: "start:<name>", "stop:<name>".
using Journal = std::vector<std::string>;

// Healthy throughout; Start and Stop journal their call first, then answer as the fields say.
class JournalService : public Service {
 public:
  JournalService(std::string name, Journal* journal) : Service(std::move(name)), journal_(journal) {}

  asio::awaitable<Status> Start(Context ctx) override;
  // Keeps the time its context had left; with HangInStop waits for the context to end and
  // answers with why, else answers StopError.
  asio::awaitable<Status> Stop(Context ctx) override;
  asio::awaitable<Status> Health(Context ctx) override;

  Error StartError;  // what Start answers; none: success
  Error StopError;  // what Stop answers unless HangInStop
  bool HangInStop = false;  // Stop waits for its context to end and answers with why
  // The time the stop's context had left; absent: no deadline (or never stopped, see journal).
  std::optional<Duration> StopRemaining;

 private:
  Journal* journal_;
};

}  // namespace brinmor::common::service::testing
