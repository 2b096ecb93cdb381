#include "plugin/runtime/serve.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/impl/service_type.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "plugin/framework/handshake.h"
#include "plugin/protocol/server.h"
#include "plugin/runtime/service.h"
#include "platform/base/check.h"
#include "platform/base/format.h"

namespace brinmor::plugin::runtime {

namespace fw = plugin::framework;

namespace {

constexpr std::string_view kNotStartedByAgent =
    "This program is a brinmor plug-in. The brinmor agent starts it when a tunnel of one of its "
    "types is used; it is not meant to be run by hand.\n";

void WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void Fail(std::string_view message) {
  WriteAllTo(2, Sprintf("plugin: %s\n", message));
  std::_Exit(1);
}

std::string Getenv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// Waits until the agent is gone (the read end of our standard output closed), or a signal to end
// arrives. The signals are blocked in every thread and read here.
void WaitForTheEnd(const sigset_t& ending) {
  int sfd = ::signalfd(-1, &ending, SFD_CLOEXEC);
  pollfd fds[2] = {{1, 0, 0}, {sfd, POLLIN, 0}};  // fd 1: only its error or hang-up counts
  while (true) {
    int n = ::poll(fds, sfd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if (sfd >= 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  if (sfd >= 0) ::close(sfd);
}

}  // namespace

void Serve(Options options) {
  BRINMOR_CHECK(options.Impl != nullptr, "runtime::Serve needs an implementation");
  if (Getenv(fw::kCookieKey) != fw::kCookieValue) {
    WriteAllTo(2, kNotStartedByAgent);
    std::_Exit(1);
  }
  if (std::string v = Getenv(fw::kVersionKey); !v.empty() && v != std::to_string(fw::kProtocolVersion)) {
    Fail(Sprintf("the agent speaks handshake protocol version %s; this plug-in speaks %d", v,
                        fw::kProtocolVersion));
  }
  auto agent_der = fw::DecodeBase64(Getenv(fw::kClientCertKey));
  if (!agent_der || agent_der->empty()) Fail("no valid agent certificate in the environment");
  auto agent_pem = fw::CertificateDERToPEM(*agent_der);
  if (!agent_pem) Fail(Sprintf("agent certificate: %v", agent_pem.error()));

  std::string dir = Getenv(fw::kSocketDirKey);
  bool own_dir = false;
  if (dir.empty()) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / "brinmor-plugin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Fail(Sprintf("socket directory: %s", std::strerror(errno)));
    dir = pattern;
    own_dir = true;
  }
  const std::string socket_path = dir + "/plugin.sock";
  auto id = fw::GenerateIdentity();
  if (!id) Fail(Sprintf("certificate: %v", id.error()));

  // The ending signals are read by WaitForTheEnd; every thread made from here on keeps them
  // blocked. A write to an agent that has gone fails instead of ending the program mid-way.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // One loop for every coroutine of the plug-in.
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&ioc] { ioc.run(); });

  std::shared_ptr<protocol::TunnelPluginServer> service = NewService(std::move(options), ioc.get_executor());
  std::unique_ptr<grpc::Service> grpc_service = protocol::NewTunnelPluginService(service, ioc.get_executor());
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = *agent_pem;  // the one client: the agent that started us
  tls.pem_key_cert_pairs.push_back({id->KeyPEM, id->CertificatePEM});
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path, grpc::SslServerCredentials(tls));
  builder.RegisterService(grpc_service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) Fail(Sprintf("cannot serve on %s", socket_path));
  fw::Handshake hs{fw::kProtocolVersion, socket_path, id->CertificateDER};
  WriteAllTo(1, fw::FormatHandshake(hs));
  WaitForTheEnd(ending);
  // Calls in flight get a moment to finish; then the program ends without unwinding the loop's
  // suspended coroutines, which would only race gRPC's own threads on the way out.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  if (own_dir) std::filesystem::remove(dir, ec);
  std::_Exit(0);
}

}  // namespace brinmor::plugin::runtime
