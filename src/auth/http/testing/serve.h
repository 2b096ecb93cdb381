#pragma once

// Runs one request through an authentication middleware in memory, and tells what the next
// handler saw.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/authctx.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/recorder.h"

namespace brinmor::auth::http::testing {

namespace asio = boost::asio;

struct Answer {
  // What came out to the client: the status code, the header fields and the body.
  int Code = 0;
  platform::http::Header Header;
  std::string Body;
  // The next handler ran, with this principal (when one was set) and this body.
  bool Passed = false;
  std::optional<std::string> Principal;
  std::string BodySeen;
  std::shared_ptr<const auth::GitHubUserInfo> GitHub;
};

// A GET of "/" as a server hands it on, with these Authorization and Cookie fields when they
// are not empty.
Result<platform::http::Request> NewRequest(Context ctx, std::string authorization, std::string cookie);

// A next handler that records what it saw into *answer and answers 200 "ok".
platform::http::HandlerPtr Recorder(std::shared_ptr<Answer> answer);

// Serves r through wrap(Recorder) and returns what came out.
asio::awaitable<Answer> Serve(std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)> wrap,
                              platform::http::Request r);

}  // namespace brinmor::auth::http::testing
