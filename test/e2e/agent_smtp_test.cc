// Mail delivered by swaks through the server and the agent to the SMTP engine: the client
// reaches the server's traffic listener, the server routes the TLS connection by its server
// name into a tcp tunnel, and the agent hands it to an engine in this process, which ends TLS.
// With TLS from the first byte the engine greets the client itself; with STARTTLS the routing
// proxy's SMTP pre-dialogue greets the client and takes the STARTTLS in front of the server, so
// the engine behind it runs in reverse-proxy mode and the client's next EHLO is its first line.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "platform/net/listen.h"
#include "platform/net/testing/free_port.h"
#include "platform/smtp/server.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/listener.h"
#include "test/e2e/agent_setup.h"
#include "test/e2e/harness.h"
#include "tunnel/routing/dial_proxy.h"
#include "tunnel/routing/proxy.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

namespace smtp = platform::smtp;
using std::chrono::seconds;

struct MailLog {
  std::mutex Mu;
  std::vector<std::string> Messages;
  size_t Count() {
    std::lock_guard lock(Mu);
    return Messages.size();
  }
};

class MailSession : public smtp::Session {
 public:
  explicit MailSession(std::shared_ptr<MailLog> log) : log_(std::move(log)) {}
  Status Data(smtp::Reader& r) override {
    std::string content;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        if (!n.error().Is(platform::net::ErrEOF)) return std::unexpected(n.error());
        break;
      }
      content.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::lock_guard lock(log_->Mu);
    log_->Messages.push_back(envelope_ + "\n" + content);
    return Ok();
  }
  Status Logout() override { return Ok(); }
  Status Mail(const std::string& from, const smtp::MailOptions&) override {
    envelope_ = "from " + from;
    return Ok();
  }
  Status Rcpt(const std::string& to, const smtp::RcptOptions&) override {
    envelope_ += " to " + to;
    return Ok();
  }
  void Reset() override { envelope_.clear(); }

 private:
  std::shared_ptr<MailLog> log_;
  std::string envelope_;
};

class MailBackend : public smtp::Backend {
 public:
  explicit MailBackend(std::shared_ptr<MailLog> log) : log_(std::move(log)) {}
  Result<std::shared_ptr<smtp::Session>> NewSession(const smtp::Conn&) override {
    return std::shared_ptr<smtp::Session>(std::make_shared<MailSession>(log_));
  }

 private:
  std::shared_ptr<MailLog> log_;
};

asio::awaitable<void> ServeMail(smtp::Server* server, platform::net::ListenerPtr listener) {
  (void)co_await server->Serve(Background(), std::move(listener));
}

// Two engines behind TLS listeners (one greets, one does not) and the SMTP pre-dialogue in
// front of the server's traffic port, on a loop of their own.
class MailSide {
 public:
  MailSide(const CertFiles& cert, int traffic_port, const std::string& starttls_host) {
    auto pair = platform::tls::LoadKeyPair(cert.Cert, cert.Key);
    if (!pair) return;
    platform::tls::ServerConfig config;
    config.Certificates = {std::make_shared<const platform::tls::KeyPair>(std::move(*pair))};
    auto tls = platform::tls::ServerContext::New(std::move(config));
    if (!tls) return;
    for (bool reverse_proxy : {false, true}) {
      auto inner = platform::net::Listen(io_.get_executor(), "tcp", "127.0.0.1:0");
      if (!inner) return;
      ports_.push_back(std::stoi((*inner)->Address().Address.substr((*inner)->Address().Address.rfind(':') + 1)));
      smtp::Options o;
      o.Domain = "mail.test";
      o.MaxMessageBytes = 1 << 20;
      o.MaxRecipients = 50;
      o.ReverseProxyMode = reverse_proxy;
      o.SessionThreads = 2;
      engines_.push_back(std::make_unique<smtp::Server>(std::make_shared<MailBackend>(Log), o));
      asio::co_spawn(io_, ServeMail(engines_.back().get(), platform::tls::NewListener(*inner, *tls)), asio::detached);
    }
    front_port_ = platform::net::testing::FreeLoopbackPort();
    proxy_ = std::make_unique<tunnel::routing::Proxy>(io_.get_executor(), tunnel::routing::Proxy::Options{});
    auto dial = tunnel::routing::To("127.0.0.1:" + std::to_string(traffic_port));
    proxy_->AddSMTPSNIRouteFunc("127.0.0.1:" + std::to_string(front_port_), starttls_host,
                                [dial](Context, std::string_view) { return dial; });
    if (!proxy_->Start()) return;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MailSide() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // Its closing posts to the loop, which must still exist then.
    proxy_.reset();
  }
  bool Ok() const { return thread_.joinable(); }
  int GreetingEnginePort() const { return ports_.at(0); }
  int QuietEnginePort() const { return ports_.at(1); }
  int FrontPort() const { return front_port_; }

  std::shared_ptr<MailLog> Log = std::make_shared<MailLog>();

 private:
  std::vector<std::unique_ptr<smtp::Server>> engines_;
  std::unique_ptr<tunnel::routing::Proxy> proxy_;
  std::vector<int> ports_;
  int front_port_ = 0;
  // Last: the loop goes first, and with it every task that refers to the engines.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

class AgentSmtpTest : public AgentE2ETest {};

TEST_F(AgentSmtpTest, SwaksDeliversThroughTheTunnelWithTlsFromTheStartAndWithStartTls) {
  if (!HaveTool("/usr/bin/swaks")) GTEST_SKIP() << "swaks is missing";
  auto server = StartServer();
  const std::string quiet_host = Host("mx");
  MailSide mail(cert_, traffic_, quiet_host);
  ASSERT_TRUE(mail.Ok());
  auto agent = StartAgent("traffic:\n  tunnels:\n" +
                          TunnelItems({{.Name = "mail", .TargetPort = mail.GreetingEnginePort()},
                                       {.Name = "mx", .TargetPort = mail.QuietEnginePort()}},
                                      4));
  struct Road {
    const char* name;
    std::vector<std::string> args;
  };
  const Road roads[] = {
      {"tls from the start", {"--server", "127.0.0.1", "--port", std::to_string(traffic_), "--tls-on-connect",
                              "--tls-sni", Host("mail"), "--helo", "swaks.test", "--from", "a@swaks.test", "--to",
                              "first@x.test", "--body", "through the tunnel"}},
      {"starttls", {"--server", "127.0.0.1", "--port", std::to_string(mail.FrontPort()), "--tls", "--tls-sni",
                    quiet_host, "--helo", "swaks.test", "--from", "a@swaks.test", "--to", "second@x.test", "--body",
                    "through the tunnel"}},
  };
  size_t delivered = 0;
  int attempt = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // The tunnels register a moment after the agent starts: the first tries may find no route.
    std::string log;
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (mail.Log->Count() == delivered && std::chrono::steady_clock::now() < deadline) {
      Child swaks(dir_, "swaks-" + std::to_string(++attempt), "/usr/bin/swaks", road.args);
      auto code = swaks.WaitExit(std::chrono::milliseconds(20000));
      log = swaks.Log();
      if (code && *code == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(mail.Log->Count(), delivered + 1) << log << agent->Log() << server->Log();
    std::lock_guard lock(mail.Log->Mu);
    const std::string& message = mail.Log->Messages[delivered];
    EXPECT_TRUE(message.starts_with(std::string("from a@swaks.test to ") +
                                    (delivered == 0 ? "first@x.test" : "second@x.test")))
        << message;
    EXPECT_NE(message.find("\r\n\r\nthrough the tunnel\r\n"), std::string::npos) << message;
    ++delivered;
  }
  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::e2e
