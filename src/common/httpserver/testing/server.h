#pragma once

// Helpers for tests of this system's HTTP servers: a server on 127.0.0.1:0, requests through the
// platform client or raw sockets, and the shared log capture. Compiled once, in this package.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/httpserver/server.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::common::httpserver::testing {

namespace asio = boost::asio;

using platform::log::testing::CaptureWriter;

// The member names of a record in order, without "level", "time" and "message".
std::vector<std::string> Keys(const nlohmann::ordered_json& record);

// A server serving on 127.0.0.1:<free port> (or a listener of the test's) in a task of its own.
struct Running {
  std::shared_ptr<httpserver::Server> Server;  // shut down by Stop
  std::string Addr;                                             // 127.0.0.1:port
  std::string Url;                                              // http://127.0.0.1:port
  std::shared_ptr<Status> Served = std::make_shared<Status>();  // what Serve returned
};

// Serves `listener` (one the test made) in a task of `tasks`.
Running ServeOn(TaskGroup& tasks, std::shared_ptr<Server> server, platform::net::ListenerPtr listener);
// Serves a new listener on 127.0.0.1:0 in a task of `tasks`.
asio::awaitable<Result<Running>> Start(TaskGroup& tasks, std::shared_ptr<Server> server);
// Shuts the server down and waits for its task.
asio::awaitable<void> Stop(TaskGroup& tasks, Running& r);

struct Got {
  int Status = 0;  // the answer's status code
  platform::http::Header Header;  // the answer's header fields
  std::string Body;  // read to its end
};

// One request through a client that goes directly, without keep-alive; the whole answer.
asio::awaitable<Result<Got>> Fetch(std::string method, std::string url,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::optional<std::string> body = std::nullopt);

// Writes raw bytes and reads until the server closes the connection.
asio::awaitable<Result<std::string>> RawExchange(std::string addr, std::string bytes);

// Serves "GET <path>" through `h` into `rec`; true when the handler's std::runtime_error came out
// of ServeHTTP, so that a test of a failing handler can then check what was recorded on the way.
asio::awaitable<bool> ServeRethrows(platform::http::HandlerPtr h, platform::http::ResponseRecorder& rec,
                                    std::string path);

}  // namespace brinmor::common::httpserver::testing
