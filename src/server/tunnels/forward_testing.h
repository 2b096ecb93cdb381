#pragma once

// What the forward tests share: a TLS target on loopback that records the PROXY header and
// server name of each connection and answers a line, and its certificate's root in a file. The
// forward calls are counted by a ConnectionMetrics that wants the label "forward/tls".

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/net/listen.h"
#include "platform/proxyproto/conn.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"
#include "server/tunnels/connection_metrics_testing.h"
#include "server/tunnels/metrics.h"
#include "server/tunnels/own_hops.h"

namespace brinmor::server::tunnels::testing {


// The certificate of the target's names, and its file for root-ca-file.
struct TargetCertificate {
  std::shared_ptr<const platform::tls::ServerContext> Server;  // serves the self-signed certificate
  std::string CaFile;  // a PEM file of that certificate, for the forward side to trust
  std::shared_ptr<const brinmor::testing::TempDir> Dir;  // holds CaFile while a copy lives

  static std::optional<TargetCertificate> Make(std::string name, std::string file_name) {
    platform::tls::SelfSignedOptions o;
    o.Subject.CommonName = name;
    o.DnsNames.push_back(name);
    o.IpAddresses = {*platform::net::IP::Parse("127.0.0.1")};
    o.Validity = Hour;
    auto pair = platform::tls::CreateSelfSigned(o);
    if (!pair) return std::nullopt;
    platform::tls::ServerConfig config;
    config.Certificates = {std::make_shared<platform::tls::KeyPair>(*pair)};
    auto server = platform::tls::ServerContext::New(config);
    if (!server) return std::nullopt;
    auto dir = std::make_shared<const brinmor::testing::TempDir>("brinmor-fwd");
    std::string path = dir->Write(file_name, pair->Leaf().PEM());
    return TargetCertificate{*server, path, dir};
  }
};

// What the target saw of one connection.
struct Seen {
  std::optional<platform::proxyproto::Header> Header;  // none: the target expects no header, or it failed
  std::string ServerName;                              // the SNI name of the TLS handshake
  std::string Line;                                    // the bytes read until a newline arrived, it included
  Error Err;  // the header's or the handshake's failure; none when both went well
  // Whose hop the server's record of its own hops says the connection is, asked once the
  // handshake is done, as a listener asks; none without Hops or without a record.
  std::optional<std::string> HopPrincipal;
};

// Serves TLS on 127.0.0.1 (a PROXY header first when asked): each connection's first line is
// answered with "echo: " and the line.
class TargetServer {
 public:
  TargetServer(asio::any_io_executor ex, std::shared_ptr<const platform::tls::ServerContext> tls, bool proxy_header)
      : tasks_(ex), tls_(std::move(tls)), proxy_header_(proxy_header) {}

  bool Start() {
    auto l = platform::net::Listen(tasks_.Executor(), "tcp", "127.0.0.1:0");
    if (!l) return false;
    listener_ = *l;
    tasks_.Spawn(Serve(this));
    return true;
  }
  std::string Address() const { return listener_->Address().Address; }
  // Asked about each connection; none: not asked.
  std::shared_ptr<const OwnHops> Hops;

  std::vector<Seen> Connections() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Ends once n connections have been served, within 10 s.
  asio::awaitable<bool> WaitFor(size_t n) {
    for (;;) {
      std::shared_ptr<Event> next;
      {
        std::lock_guard lock(mu_);
        if (seen_.size() >= n) co_return true;
        next = changed_;
      }
      auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
      Status waited = co_await next->Wait(ctx);
      cancel();
      if (!waited) co_return false;
    }
  }
  asio::awaitable<void> Stop() {
    listener_->Close();
    bool stopped = co_await tasks_.Stop(5 * Second);
    EXPECT_TRUE(stopped);
  }

 private:
  static asio::awaitable<void> Serve(TargetServer* self) {
    for (;;) {
      auto accepted = co_await self->listener_->Accept();
      if (!accepted) co_return;
      self->tasks_.Spawn(One(self, *accepted));
    }
  }
  static asio::awaitable<void> One(TargetServer* self, platform::net::ConnPtr raw) {
    Seen seen;
    platform::net::ConnPtr conn = raw;
    if (self->proxy_header_) {
      auto reader = std::make_shared<platform::proxyproto::Conn>(raw, platform::proxyproto::Options{});
      Status read = co_await reader->ReadHeader();
      if (read) seen.Header = reader->ProxyHeader();
      else seen.Err = read.error();
      conn = reader;
    }
    if (!seen.Err) {
      auto tls = platform::tls::Conn::Server(conn, self->tls_);
      auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
      Status shook = co_await tls->Handshake(ctx);
      cancel();
      if (!shook) {
        seen.Err = shook.error();
      } else {
        seen.ServerName = tls->State().ServerName;
        if (self->Hops) seen.HopPrincipal = self->Hops->PrincipalOf(raw->RemoteAddr().Address, raw->LocalAddr().Address);
        uint8_t buf[256];
        while (seen.Line.find('\n') == std::string::npos) {
          auto n = co_await tls->Read(buf);
          if (!n) break;
          seen.Line.append(reinterpret_cast<const char*>(buf), *n);
        }
        Status wrote = co_await tls->Write(platform::net::AsBytes("echo: " + seen.Line));
        if (wrote) wrote = co_await tls->CloseWrite();
      }
      tls->Close();
    }
    raw->Close();
    std::shared_ptr<Event> changed;
    {
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(std::move(seen));
      changed = std::exchange(self->changed_, std::make_shared<Event>());
    }
    changed->Set();
  }

  TaskGroup tasks_;
  std::shared_ptr<const platform::tls::ServerContext> tls_;
  bool proxy_header_;
  platform::net::ListenerPtr listener_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::shared_ptr<Event> changed_ = std::make_shared<Event>();
};

// Reads to the end of the stream (or its failure).
inline asio::awaitable<std::string> ReadAll(platform::net::ConnPtr conn) {
  std::string out;
  uint8_t buf[512];
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

}  // namespace brinmor::server::tunnels::testing
