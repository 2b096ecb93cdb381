#pragma once

// Record content fetched from a file on the first render and, when asked, fetched again every
// period while a refresh loop runs. Copies share one content.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace brinmor::common::dns {

namespace asio = boost::asio;

class RefreshableContent {
 public:
  using FetchFunc = std::function<Result<std::string>()>;

  // While the content is empty, fetches it (a failure leaves it empty and is returned); once
  // present it is kept, whatever later renders pass. With auto_refresh the fetch is kept for
  // RefreshLoop; a period that is not positive is refused.
  Status Render(FetchFunc fetch, bool auto_refresh, Duration period);
  // The current content; empty before the first successful fetch.
  std::string Value() const;
  // For content rendered with auto-refresh: every period, fetches again on the blocking pool;
  // a success replaces the content (also by an empty one), a failure keeps the old one. Runs
  // until ctx ends. Only the first call loops; later ones, and content without auto-refresh,
  // return at once.
  asio::awaitable<void> RefreshLoop(Context ctx) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brinmor::common::dns
