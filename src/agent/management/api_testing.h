#pragma once

// What the tests of the management API routes share: a server type whose settings record has
// secret and plain settings (nested too), a tunnel manager with that type registered, and a
// handler call that records the answer.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/tunnels/manager.h"
#include "agent/tunnels/manager_testing.h"
#include "agent/types/registry.h"
#include "agent/types/typed_server_type.h"
#include "common/util/masked_string.h"
#include "platform/http/handler.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/record/record.h"

namespace brinmor::agent::management::testing {

namespace asio = boost::asio;

struct ProbeNested {
  common::util::MaskedString Key;  // secret by its type
  std::string Plain;               // shown

  static const platform::record::Record<ProbeNested>& Fields() {
    static const auto fields = platform::record::Record<ProbeNested>()
                                   .Field(BRINMOR_FIELD(Key), "key")
                                   .Field(BRINMOR_FIELD(Plain), "plain");
    return fields;
  }
};

// The settings of the "probe" server type.
struct ProbeSettings {
  std::string Path;                  // shown
  common::util::MaskedString Token;  // secret by its type
  std::string Password;              // secret by its field
  std::optional<ProbeNested> Nested;  // a record of its own
  std::vector<ProbeNested> Items;     // a list of records

  static const platform::record::Record<ProbeSettings>& Fields() {
    static const auto fields = platform::record::Record<ProbeSettings>()
                                   .Field(BRINMOR_FIELD(Path), "path")
                                   .Field(BRINMOR_FIELD(Token), "token")
                                   .Field(BRINMOR_FIELD(Password), "password")
                                   .Secret()
                                   .Field(BRINMOR_FIELD(Nested), "nested")
                                   .Field(BRINMOR_FIELD(Items), "items");
    return fields;
  }
};

// Answers every connection with "probe <path>" and closes it, until the listener closes.
class ProbeServer final : public types::Server {
 public:
  explicit ProbeServer(std::string path) : path_(std::move(path)) {}
  asio::awaitable<Status> Serve(Context, platform::net::ListenerPtr listener) override {
    for (;;) {
      Result<platform::net::ConnPtr> conn = co_await listener->Accept();
      if (!conn.has_value()) co_return conn.error();
      const std::string answer = "probe " + path_;
      Status wrote = co_await (*conn)->Write(platform::net::AsBytes(answer));
      (void)wrote;
      (*conn)->Close();
    }
  }

 private:
  std::string path_;
};

// Counts the servers the "probe" type built, and keeps the last settings it decoded.
struct ProbeBuilds {
  std::atomic<int> Count{0};
  std::string LastPath;
};

inline std::shared_ptr<types::Registry> ProbeRegistry(std::shared_ptr<ProbeBuilds> builds) {
  auto registry = std::make_shared<types::Registry>();
  types::NewServerFunc<ProbeSettings> make = [builds](Context, types::ReverseConfig&,
                                                      std::shared_ptr<ProbeSettings> s) -> Result<types::ServerPtr> {
    builds->LastPath = s->Path;
    ++builds->Count;
    return std::make_shared<ProbeServer>(s->Path);
  };
  Status registered = registry->Register(types::NewServerType<ProbeSettings>("probe", make));
  EXPECT_TRUE(registered.has_value());
  Status plain = registry->Register(types::UntypedServerType(
      "plain", [](Context, const types::ReverseConfig&) -> Result<types::ServerPtr> {
        return std::make_shared<ProbeServer>("plain");
      }));
  EXPECT_TRUE(plain.has_value());
  return registry;
}

inline tunnels::ManagerServicePtr NewManager(asio::any_io_executor ex, std::shared_ptr<const types::Registry> registry,
                                             std::vector<tunnels::ManagerServiceOpt> more = {}) {
  std::vector<tunnels::ManagerServiceOpt> opts;
  opts.push_back(tunnels::WithServiceLogger(platform::log::Logger()));
  if (registry) opts.push_back(tunnels::WithServerTypes(std::move(registry)));
  for (auto& o : more) opts.push_back(std::move(o));
  return tunnels::NewTunnelManagerService(std::move(ex), std::move(opts));
}

struct Answer {
  int Code = 0;
  std::string ContentType;
  std::string Body;

  nlohmann::ordered_json JSON() const {
    auto parsed = nlohmann::ordered_json::parse(Body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << Body;
    return parsed;
  }
};

// The member names of an object, in their order.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The comma-separated names as a list, for coroutine tests.
using tunnels::testing::Seq;

inline asio::awaitable<Answer> Call(platform::http::HandlerPtr handler, std::string method, std::string target,
                                    std::string body = {}, std::string content_type = {}) {
  auto r = platform::http::NewServerRequest(Background(), method, target, body);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r.has_value()) co_return Answer{};
  if (!content_type.empty()) r->Header.Set("Content-Type", content_type);
  platform::http::ResponseRecorder w;
  co_await handler->ServeHTTP(w, *r);
  co_return Answer{w.Code(), w.ResultHeader().Get("Content-Type"), w.Body()};
}

}  // namespace brinmor::agent::management::testing
