#pragma once

// A tunnel server and an agent as child processes on loopback, for the agent's end-to-end tests:
// the server's file (one tls service with a fixed traffic port, HS256 tokens), the agent's file
// (a token file as its identity, tcp tunnels over TLS to the control listener, to local TLS
// services), and a certificate for the names the server gives the test's principal.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test/e2e/harness.h"

namespace brinmor::e2e {

inline constexpr const char* kDefaultDomain = "tunnels.example.com";
inline constexpr const char* kPrincipal = "alice";

// A tcp tunnel to a local TLS service.
struct TunnelEntry {
  std::string Name = {};
  int TargetPort = 0;
  int ProxyProtocolVersion = 0;
  // The entry names neither the endpoint nor its TLS: the agent's tunnel defaults give them.
  bool FromDefaults = false;
};

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The text of the server's file, with more services (YAML list items) appended.
  std::string ServerFile(const std::string& extra) const;
  // A forward service of the server's file: its type, name and listen port, and its target
  // settings (YAML lines under `config:`, each indented by 8 blanks).
  static std::string ForwardService(const std::string& type, const std::string& name, int port,
                                    const std::string& targets);
  // The server's file, written once; StartServer may run it again after a stop.
  std::unique_ptr<Child> StartServer(const std::string& name = "server");
  // Writes the agent's file (the identity, the shutdown budget and `rest`) and starts the agent.
  std::unique_ptr<Child> StartAgent(const std::string& rest, const std::string& shutdown_timeout = "4s");
  // The same for an agent of its own name: its file, output and home beside the others'.
  std::unique_ptr<Child> StartNamedAgent(const std::string& name, const std::string& rest,
                                         const std::string& shutdown_timeout = "4s");
  // SIGTERM, then the exit within the limit with status 0 (under a sanitizer build, also no leak
  // at exit).
  static void StopCleanly(Child& child, std::chrono::seconds limit = std::chrono::seconds(20));
  // https://127.0.0.1:<control>/brinmor/tls
  std::string Endpoint() const;
  // The tunnels as YAML list items, each line indented by `indent` blanks.
  std::string TunnelItems(const std::vector<TunnelEntry>& tunnels, int indent) const;
  // The agent's tunnel-defaults section: the endpoint and the TLS towards it.
  std::string TunnelDefaults() const;
  // The public name of a tunnel of the test's principal.
  std::string Host(const std::string& tunnel) const { return tunnel + "." + base_domain_; }

  // The agent's status folder in the test's folder, and the file section that names it.
  std::filesystem::path StatusDir() const { return dir_ / "status.d"; }
  std::string StatusSection() const { return "status:\n  directory: " + StatusDir().string() + "\n"; }
  // The documents of the status folder ("agent-<id>.json"), read whole.
  std::vector<nlohmann::json> StatusDocuments() const;
  // Waits until the folder holds exactly one document for which `want` holds; the last one read.
  std::optional<nlohmann::json> DocumentUntil(const std::function<bool(const nlohmann::json&)>& want,
                                              std::chrono::seconds limit) const;
  // Every file of the status folder, lock files included.
  std::vector<std::string> StatusFiles() const;

  std::filesystem::path dir_;
  int control_ = 0, mgmt_ = 0, traffic_ = 0;
  std::string base_domain_;
  std::filesystem::path token_file_;
  CertFiles cert_;     // of the local services: every name below the principal's base domain
  CertFiles control_cert_;  // of the server's control listener, 127.0.0.1
};

}  // namespace brinmor::e2e
