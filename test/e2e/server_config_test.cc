/*
 * Checks how the server binary treats its configuration file: what it reports for a bad one, which
 * file it reads by default, and in what order a start fails. No test here leaves a server running.
 * Each accepted file names a control address that a PortHolder already occupies, so the child gets
 * through validation and then exits with a bind error. That error is therefore the sign of
 * success, while a different message shows that the start stopped earlier. The holder has to
 * outlive the run, or the child could bind the port and keep serving until it is killed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/harness.h"
#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

// A loopback port held by the test: the valid file is given it as its control address, so that a
// server that accepted the file stops at once when it binds its control listener.
class PortHolder {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one at bind.
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // Reads back the port that the kernel chose, in network byte order, hence the ntohs below.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~PortHolder() { ::close(fd_); }
  // The valid file with this port as its control address.
  std::string File(const std::string& valid) const {
    // The fixture must contain this exact address: if find returned npos, replace would throw
    // std::out_of_range. The first occurrence alone is changed.
    std::string out = valid;
    const std::string from = "127.0.0.1:8443";
    out.replace(out.find(from), from.size(), address_);
    return out;
  }
  // Stops after the colon and space, where the system's own reason follows, so callers compare it
  // with starts_with and not for equality.
  std::string InUse() const {
    return "Error: failed to start control-server: failed to bind control listener on " + address_ + ": ";
  }

 private:
  int fd_;
  std::string address_;
};

// A file that passes every rule (the server's own test fixture).
std::string ValidFile() {
  std::ifstream in(BRINMOR_SOURCE_DIR "/src/server/testdata/valid.yaml");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServerConfigTest : public BinaryTest {};

TEST_F(ServerConfigTest, AFileWithSeveralProblemsGivesEveryFindingAndDoesNotStart) {
  // The file breaks five rules in different sections, so a loader that stopped at the first
  // problem would fail the test. The expected text also fixes the order: the misspelt key is
  // reported first, although drain-delay stands above it in the file.
  std::string file = Write("server.yaml", R"(control:
  listen-address: 127.0.0.1:8443
  drain-delay: -5s
management:
  listen-address: 0.0.0.0:9090
  enable-serch: true
brinmor:
  services: []
identity:
  tls-client:
    cert: client.pem
)");
  for (const char* flag : {"-c", "--config"}) {
    SCOPED_TRACE(flag);
    ProcessResult r = Run({"server", flag, file});
    EXPECT_EQ(r.ExitCode, 1);
    // Findings belong on stderr; stdout stays empty even when the start is refused.
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err,
              "Error: invalid configuration in " + file +
                  ":\n"
                  "management.enable-serch: unknown key\n"
                  "control.drain-delay: -5s must not be negative\n"
                  "management.listen-address: \"0.0.0.0:9090\" is reachable from other hosts and the management "
                  "listener has no authentication; bind to loopback, require client certificates (tls-server "
                  "client-auth-type RequireAndVerifyClientCert with client-ca-file), or set "
                  "allow-unauthenticated-non-loopback if the network in front of it is trusted\n"
                  "brinmor.services: must list at least one service: without one the server starts and accepts no "
                  "tunnels\n"
                  "identity.tls-client: needs both cert and key for a client certificate\n");
  }
}

TEST_F(ServerConfigTest, AValidFileIsServedAndAControlAddressInUseStopsTheStart) {
  PortHolder held;
  std::string file = Write("server.yaml", held.File(ValidFile()));
  // Exit code 1 alone would not tell a rejected file from an accepted one, so the message is
  // compared as well.
  ProcessResult r = Run({"server", "-c", file});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_TRUE(r.Err.starts_with(held.InUse())) << r.Err;
}

// The outgoing clients are made before anything is bound: settings they cannot be made of stop
// the start with the client's own failure, not with the held control port's.
TEST_F(ServerConfigTest, OutgoingClientSettingsThatCannotBeMadeStopTheStart) {
  struct Case {
    std::string name, section, want;
  };
  const std::vector<Case> cases = {
      {"an identity of TLS settings only", "identity:\n  tls-client:\n    insecure-skip-verify: true\n",
       "Error: failed to create token source: "},
      {"unreadable event roots", "events:\n  tls-client:\n    root-ca-file: /nonexistent/roots.pem\n",
       "Error: failed to create event TLS config: "},
      {"unreadable identity roots",
       "identity:\n  client-id: edge\n  tls-client:\n    root-ca-file: /nonexistent/roots.pem\n",
       "Error: failed to create identity TLS config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder held;
    // The section is appended unindented, which makes it a new top-level key after the fixture's
    // content. The port is held here too: if the clients were made after the bind, the error would
    // be the one from InUse and the prefix check would fail.
    std::string file = Write("server.yaml", held.File(ValidFile()) + c.section);
    ProcessResult r = Run({"server", "-c", file});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_TRUE(r.Err.starts_with(c.want)) << r.Err;
  }
}

TEST_F(ServerConfigTest, WithoutTheFlagTheDefaultFileIsRead) {
  // The settings folder is /config in a container, else under the home folder.
  bool container = fs::exists("/.dockerenv");
  // Outside a container the file goes below the test's own directory, so the real home folder of
  // whoever runs the tests is left alone.
  fs::path want = container ? fs::path("/config/server.yaml") : dir_ / "home/.config/quarn/brinmor/server.yaml";
  if (!container) {
    fs::create_directories(want.parent_path());
    PortHolder held;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server reads it.
    std::ofstream(want) << held.File(ValidFile());
    ProcessResult r = Run({"server"});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_TRUE(r.Err.starts_with(held.InUse())) << r.Err;
  } else if (!fs::exists(want)) {
    // In a container the test writes nothing to /config. With no file there, the error must name
    // the path that was tried; if one exists, this run is skipped, since its content is unknown.
    ProcessResult r = Run({"server"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find(want.string()), std::string::npos) << r.Err;
  }
  // Help must exit with 0 and name the default path in both environments, so these checks sit
  // outside the branches.
  ProcessResult help = Run({"server", "--help"});
  EXPECT_EQ(help.ExitCode, 0) << help.Err;
  EXPECT_NE(help.Out.find("The quarn-brinmor server listens on two interfaces."), std::string::npos) << help.Out;
  EXPECT_NE(help.Out.find(want.string()), std::string::npos) << help.Out;
  EXPECT_NE(help.Out.find("--logging-level"), std::string::npos) << help.Out;
  ProcessResult root = Run({"--help"});
  EXPECT_NE(root.Out.find("Starts the quarn-brinmor server"), std::string::npos) << root.Out;
  // The sections' flags are hidden.
  EXPECT_EQ(help.Out.find("--control-listen-address"), std::string::npos) << help.Out;
}

TEST_F(ServerConfigTest, ASectionFlagIsAcceptedAndChangesNothing) {
  PortHolder held;
  std::string file = Write("server.yaml", held.File(ValidFile()));
  // "bad" is no usable listen address. Getting the bind error for the held port shows that the
  // address came from the file and that the flag's value was neither applied nor rejected.
  ProcessResult r = Run({"server", "-c", file, "--control-listen-address", "bad"});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_TRUE(r.Err.starts_with(held.InUse())) << r.Err;
}

}  // namespace
}  // namespace brinmor::e2e
