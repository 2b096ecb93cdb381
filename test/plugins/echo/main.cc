// The echo test plug-in: every traffic connection gets its own bytes back, half-close passed on,
// and each instance has a small management extension. BRINMOR_TEST_PLUGIN_MODE picks a
// misbehaviour for a test:
//   crash-create   the process exits while it creates an instance
//   wrong-describe Describe reports version 9.9.9
//   exit-on=PATH   the process exits (status 0) once the file PATH exists
//   no-handshake   the process never prints its handshake line
//   fail-start     the process writes to standard error and exits 1 before its handshake
//   report-env     Describe's capabilities are the process's environment, one "NAME=value" each
// A tunnel whose `config` sets `discard: true` reads its connections to their end and sends
// nothing back (the benchmarks' bulk sink).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "plugin/runtime/serve.h"
#include "platform/http/handler.h"
#include "platform/net/conn.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace http = brinmor::platform::http;
namespace runtime = brinmor::plugin::runtime;

constexpr std::string_view kElementScript = R"(// The echo plug-in's panel in the console.
export const tagName = "echo-plugin-panel";

class EchoPluginPanel extends HTMLElement {
  connectedCallback() {
    const id = this.getAttribute("tunnel-id") || "";
    this.textContent = "Echo plug-in: tunnel " + id + " returns every byte it receives.";
  }
}

if (!customElements.get(tagName)) customElements.define(tagName, EchoPluginPanel);
)";

class EchoExtension final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.URL.Path == "/ui/element.js") {
      w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
      (void)co_await w.WriteString(std::string(kElementScript));
      co_return;
    }
    if (r.URL.Path == "/api/echo") {
      nlohmann::ordered_json headers = nlohmann::ordered_json::object();
      if (!r.Host.empty()) headers["Host"].push_back(r.Host);
      for (const auto& field : r.Header) headers[field.first].push_back(field.second);
      nlohmann::ordered_json body = {
          {"method", r.Method}, {"path", r.URL.Path}, {"query", r.URL.RawQuery}, {"headers", headers}};
      w.Header().Set("Content-Type", "application/json");
      (void)co_await w.WriteString(body.dump());
      co_return;
    }
    co_await http::NotFound(w, r);
  }
};

class EchoInstance final : public runtime::Instance {
 public:
  explicit EchoInstance(bool discard) : discard_(discard) {}

  asio::awaitable<void> ServeConn(brinmor::Context, net::ConnPtr conn, brinmor::plugin::protocol::ConnOpen) override {
    std::vector<uint8_t> buf(32 * 1024);
    while (true) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        // The client is done sending: everything it sent has gone back, so this side is done too.
        if (n.error().Is(net::ErrEOF)) (void)co_await conn->CloseWrite();
        co_return;
      }
      if (*n == 0 || discard_) continue;
      if (!co_await conn->Write(net::Bytes(buf.data(), *n))) co_return;
    }
  }

  http::HandlerPtr Extension() override { return std::make_shared<EchoExtension>(); }

 private:
  const bool discard_;
};

class EchoPlugin final : public runtime::Plugin {
 public:
  explicit EchoPlugin(bool crash_create) : crash_create_(crash_create) {}

  asio::awaitable<brinmor::Result<runtime::Created>> CreateInstance(brinmor::Context, runtime::CreateRequest req) override {
    if (crash_create_) std::_Exit(3);
    bool discard = false;
    if (req.Config.TunnelConfig) {
      auto it = req.Config.TunnelConfig->find("discard");
      discard = it != req.Config.TunnelConfig->end() && (it->second == true || it->second == "true");
    }
    co_return runtime::Created{std::make_shared<EchoInstance>(discard), ""};
  }

 private:
  const bool crash_create_;
};

}  // namespace

int main() {
  const char* env_mode = std::getenv("BRINMOR_TEST_PLUGIN_MODE");
  const std::string mode = env_mode != nullptr ? env_mode : "";
  runtime::Options options;
  options.Name = "echo-plugin";
  options.Version = "1.0.0";
  options.TunnelTypes = {"plugin-echo", "plugin-echo2"};
  if (mode == "fail-start") {
    std::fputs("echo plugin: failing to start, as asked\n", stderr);
    return 1;
  }
  if (mode == "no-handshake") {
    while (true) ::pause();
  }
  if (mode.starts_with("exit-on=")) {
    // The test makes the file once it has seen the handshake, so the exit never races the start.
    std::string path = mode.substr(std::string_view("exit-on=").size());
    std::thread([path] {
      while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::_Exit(0);
    }).detach();
  }
  if (mode == "wrong-describe") options.Version = "9.9.9";
  if (mode == "report-env") {
    for (char** e = environ; *e != nullptr; ++e) options.Capabilities.push_back(*e);
  }
  options.Impl = std::make_shared<EchoPlugin>(mode == "crash-create");
  runtime::Serve(std::move(options));
}
