// The engine against real clients on loopback: swaks and Python's smtplib, in the clear and
// with STARTTLS.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/net/listen.h"
#include "platform/process/process.h"
#include "platform/smtp/server.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::smtp {
namespace {

// Keeps what each session is given.
struct SmtpPeerLog {
  // Sessions write from the engine's blocking pool while the test reads from its coroutine, so
  // both take this lock around Events.
  std::mutex Mu;
  std::vector<std::string> Events;
  void Add(std::string e) {
    std::lock_guard lock(Mu);
    Events.push_back(std::move(e));
  }
};

// Accepts everything and logs the sender, each recipient and the content in call order. Logout and
// Reset leave no entry, so how often the engine calls them does not change the expected list.
class SmtpPeerSession : public Session {
 public:
  explicit SmtpPeerSession(std::shared_ptr<SmtpPeerLog> log) : log_(std::move(log)) {}
  Status Data(Reader& r) override {
    std::string content;
    // A message longer than 1000 bytes comes in several reads; the pieces are joined so that it
    // still makes one "data:" entry.
    std::vector<uint8_t> buf(1000);
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        // Any end other than EOF means an incomplete message: it is returned as an error and not
        // logged, so the event count checked by the test comes out short.
        if (!n.error().Is(net::ErrEOF)) return std::unexpected(n.error());
        break;
      }
      content.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    log_->Add("data:" + content);
    return Ok();
  }
  Status Logout() override { return Ok(); }
  Status Mail(const std::string& from, const MailOptions&) override {
    log_->Add("mail:" + from);
    return Ok();
  }
  Status Rcpt(const std::string& to, const RcptOptions&) override {
    log_->Add("rcpt:" + to);
    return Ok();
  }
  void Reset() override {}

 private:
  std::shared_ptr<SmtpPeerLog> log_;
};

// Hands the same log to every session, so a client that gets a second session after STARTTLS still
// adds to a single list.
class SmtpPeerBackend : public Backend {
 public:
  explicit SmtpPeerBackend(std::shared_ptr<SmtpPeerLog> log) : log_(std::move(log)) {}
  Result<std::shared_ptr<Session>> NewSession(const Conn&) override {
    return std::shared_ptr<Session>(std::make_shared<SmtpPeerSession>(log_));
  }

 private:
  std::shared_ptr<SmtpPeerLog> log_;
};

// Exit is an error when the process could not be started or waited for; a client that ran and
// failed is a status whose Success() is false. Output mixes stdout and stderr in the order they
// arrived.
struct SmtpPeerResult {
  Result<process::ExitStatus> Exit = process::ExitStatus{};
  std::string Output;
};

// Runs one client to its end. `args` must not be empty: its first element is both the program's
// path and its argument zero.
asio::awaitable<SmtpPeerResult> SmtpRunPeer(std::vector<std::string> args) {
  // The callbacks share ownership of the buffer, so it stays valid for them even if this
  // coroutine's frame is destroyed first.
  auto out = std::make_shared<std::string>();
  process::Command cmd;
  // Copied before the next line moves `args` away.
  cmd.Path = args.front();
  cmd.Args = std::move(args);
  cmd.Env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C"};
  cmd.Stdout = [out](std::string_view c) { out->append(c); };
  cmd.Stderr = [out](std::string_view c) { out->append(c); };
  auto ex = co_await asio::this_coro::executor;
  auto p = process::Start(ex, cmd);
  SmtpPeerResult r;
  if (!p) {
    r.Exit = std::unexpected(p.error());
    co_return r;
  }
  // Longer than the Python client's own 10-second timeout, so a single stalled operation there can
  // end with the client's message in Output instead of a cut-off wait.
  auto ctx = WithTimeout(Background(), 15 * Second);
  r.Exit = co_await (*p)->Wait(ctx.first);
  r.Output = *out;
  co_return r;
}

// Makes a new certificate for localhost, valid for an hour, or returns null when a step fails.
// Nothing vouches for it, which is why the Python client turns verification off.
std::shared_ptr<const tls::ServerContext> SmtpPeerTLS() {
  tls::SelfSignedOptions cert;
  cert.Subject.CommonName = "localhost";
  cert.DnsNames = {"localhost"};
  cert.Validity = Hour;
  auto pair = tls::CreateSelfSigned(cert);
  if (!pair) return nullptr;
  tls::ServerConfig config;
  config.Certificates = {std::make_shared<const tls::KeyPair>(std::move(*pair))};
  auto ctx = tls::ServerContext::New(std::move(config));
  return ctx ? *ctx : nullptr;
}

// A Python client: a message whose second line begins with a dot (smtplib stuffs it).
constexpr const char* kSmtpPython = R"(
import smtplib, sys
s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), local_hostname='py.test', timeout=10)
if sys.argv[2] == 'tls':
    import ssl
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    s.starttls(context=c)
s.sendmail('from@py.test', ['one@x.test', 'two@x.test'], b'Subject: hi\r\n\r\nline one\r\n.dot line\r\n')
s.quit()
)";

// `events_prefix` lists every event before the content, in order. `data_holds` need only occur
// somewhere in the content, since a client may add headers of its own.
struct SmtpPeerCase {
  const char* name;
  bool tls;
  std::vector<std::string> args;  // "{port}" stands for the engine's port
  std::vector<std::string> events_prefix;
  std::string data_holds;
};

// Each case has its own listener, server and log, so no events carry over. One client process
// delivers one message, then the log is compared with the case.
BRINMOR_CO_TEST(SmtpRealClients, Deliver) {
  using namespace asio::experimental::awaitable_operators;
  const auto cases = [] {
    const std::vector<std::string> swaks = {"/usr/bin/swaks", "--server", "127.0.0.1", "--port", "{port}",
                                            "--from", "a@swaks.test", "--to", "b@x.test", "--body", "hello engine",
                                            "--helo", "swaks.test"};
    // Copies the base swaks command and appends the extra flags, leaving the base as it was for
    // the next case.
    auto with = [&](std::vector<std::string> more) {
      auto v = swaks;
      v.insert(v.end(), more.begin(), more.end());
      return v;
    };
    return std::vector<SmtpPeerCase>{
        {"swaks", false, swaks, {"mail:a@swaks.test", "rcpt:b@x.test"}, "hello engine\r\n"},
        {"swaks pipelining", false, with({"--pipeline"}), {"mail:a@swaks.test", "rcpt:b@x.test"}, "hello engine\r\n"},
        {"swaks starttls", true, with({"--tls"}), {"mail:a@swaks.test", "rcpt:b@x.test"}, "hello engine\r\n"},
        {"smtplib", false, {"/usr/bin/python3", "-c", kSmtpPython, "{port}", "plain"},
         {"mail:from@py.test", "rcpt:one@x.test", "rcpt:two@x.test"}, "Subject: hi\r\n\r\nline one\r\n.dot line\r\n"},
        {"smtplib starttls", true, {"/usr/bin/python3", "-c", kSmtpPython, "{port}", "tls"},
         {"mail:from@py.test", "rcpt:one@x.test", "rcpt:two@x.test"}, "Subject: hi\r\n\r\nline one\r\n.dot line\r\n"},
    };
  }();
  auto tls_config = SmtpPeerTLS();
  BRINMOR_CO_ASSERT(tls_config != nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back from the listener's address. The
    // socket is listening before the client starts, so the client cannot come too early.
    auto listener = net::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(listener);
    std::string address = (*listener)->Address().Address;
    std::string port = address.substr(address.rfind(':') + 1);
    auto log = std::make_shared<SmtpPeerLog>();
    Options o;
    o.Domain = "engine.test";
    o.MaxMessageBytes = 1 << 20;
    o.MaxRecipients = 50;
    o.SessionThreads = 2;
    if (c.tls) o.TLSConfig = tls_config;
    auto server = std::make_unique<Server>(std::make_shared<SmtpPeerBackend>(log), o);
    // A copy, because the cases are const and the port differs for each one.
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "{port}") a = port;
    // The first side to finish cancels the other. The server is meant to run until then, so index
    // 1, the client, is the expected winner; index 0 would mean that Serve ended by itself.
    auto run = co_await (server->Serve(Background(), *listener) || SmtpRunPeer(args));
    BRINMOR_CO_ASSERT(run.index() == 1);
    auto& peer = std::get<1>(run);
    BRINMOR_CO_ASSERT_OK(peer.Exit);
    EXPECT_TRUE(peer.Exit->Success()) << peer.Exit->String() << "\n" << peer.Output;
    // Shows that swaks really switched to TLS. The Python script prints nothing of the kind, but
    // its starttls call raises when the upgrade fails, which already shows as a failed exit.
    if (c.tls && c.args.front() == "/usr/bin/swaks") {
      EXPECT_NE(peer.Output.find("TLS started"), std::string::npos) << peer.Output;
    }
    server.reset();
    std::lock_guard lock(log->Mu);
    // The envelope plus exactly one content entry: 2 + 1 for swaks, 3 + 1 for smtplib with its two
    // recipients. The indexing and back() below rely on this count.
    BRINMOR_CO_ASSERT(log->Events.size() == c.events_prefix.size() + 1);
    for (size_t i = 0; i < c.events_prefix.size(); ++i) EXPECT_EQ(log->Events[i], c.events_prefix[i]);
    const std::string& data = log->Events.back();
    EXPECT_TRUE(data.starts_with("data:")) << data;
    EXPECT_NE(data.find(c.data_holds), std::string::npos) << data;
    // The stuffed line does not trip this check: ".dot line" has a letter after its dot, while the
    // end marker is a dot alone on its line.
    EXPECT_EQ(data.find("\r\n.\r\n"), std::string::npos) << "the final dot line reached the session";
  }
}

}  // namespace
}  // namespace brinmor::platform::smtp
