// The SMTP engine with a backend that reads every message and drops it, for Postfix's
// smtp-source beside smtp-sink (smtp.py). Greets with 220 (as smtp-sink does), no TLS. Runs
// until SIGINT or SIGTERM.
//
//   smtp_engine --listen 127.0.0.1:2526 [--loops 1] [--session-threads 4] [--blocking-calls]
//
// --blocking-calls runs every session operation on the session threads, as for a backend whose
// Mail and Rcpt may block; without it only Data does.

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench_util.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/smtp/server.h"

namespace asio = boost::asio;
namespace net = brinmor::platform::net;
namespace smtp = brinmor::platform::smtp;

namespace {

class DiscardSession : public smtp::Session {
 public:
  brinmor::Status Data(smtp::Reader& r) override {
    uint8_t buf[16384];
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return n.error().Is(net::ErrEOF) ? brinmor::Ok() : brinmor::Status(std::unexpected(n.error()));
    }
  }
  brinmor::Status Logout() override { return brinmor::Ok(); }
  brinmor::Status Mail(const std::string&, const smtp::MailOptions&) override { return brinmor::Ok(); }
  brinmor::Status Rcpt(const std::string&, const smtp::RcptOptions&) override { return brinmor::Ok(); }
  void Reset() override {}
};

class DiscardBackend : public smtp::Backend {
 public:
  brinmor::Result<std::shared_ptr<smtp::Session>> NewSession(const smtp::Conn&) override {
    return std::shared_ptr<smtp::Session>(std::make_shared<DiscardSession>());
  }
};

asio::awaitable<void> Run(smtp::Server* server, net::ListenerPtr listener) {
  brinmor::Status st = co_await server->Serve(brinmor::Background(), std::move(listener));
  if (!st) std::fprintf(stderr, "smtp_engine: serve: %s\n", st.error().Message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bench::BlockStopSignals();
  bench::Flags flags(argc, argv, {"blocking-calls"});
  const std::string listen = flags.Need("listen");
  net::Loops loops(static_cast<size_t>(flags.Int("loops", 1)));
  smtp::Options o;
  o.Domain = "bench.test";
  o.MaxMessageBytes = 26214400;
  o.MaxRecipients = 50;
  o.SessionThreads = static_cast<size_t>(flags.Int("session-threads", 4));
  o.SessionCallsBlock = flags.Has("blocking-calls");
  smtp::Server server(std::make_shared<DiscardBackend>(), o);
  net::ListenOptions lo;
  lo.Loops = &loops;
  auto listener = net::Listen(loops.Get(0), "tcp", listen, lo);
  if (!listener) bench::Flags::Usage("smtp_engine: listen: " + listener.error().Message());
  asio::co_spawn(loops.Get(0), Run(&server, *listener), asio::detached);
  loops.Start();
  std::printf("listening on %s\n", (*listener)->Address().Address.c_str());
  std::fflush(stdout);
  bench::WaitForStopSignal();
  loops.Stop();
  loops.Join();
  return 0;
}
