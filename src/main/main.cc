/*
 * Ties SIGINT and SIGTERM to a context, builds the command tree and executes the command line
 * under that context. The signal handler and a waiting thread share a pipe, so the cancelling
 * happens in ordinary thread code and not in the handler. The signals are hooked before the tree
 * is built and released after the command has returned. A tree that cannot be built gives status
 * 1; otherwise the status is what ExecuteMain returns.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <memory>
#include <thread>

#include "common/cli/command.h"
#include "common/cli/version.h"
#include "main/agent_command.h"
#include "main/build_info.h"
#include "main/plugin_command.h"
#include "main/server_command.h"
#include "platform/base/context.h"

namespace {

namespace cli = brinmor::common::cli;

constexpr const char* kOrgName = "quarn";
constexpr const char* kAppName = "brinmor";

// A context cancelled by SIGINT or SIGTERM. The handler only writes the signal's number to a
// pipe; a waiting thread reads it and cancels. Nothing blocks the signals, so child processes
// started later inherit no blocked signal mask.
class SignalContext {
 public:
  // The order matters: pipe, write end and reading thread are in place before the handlers are
  // installed, so the first signal already has a reader.
  explicit SignalContext(brinmor::Context parent) {
    auto [ctx, cancel] = brinmor::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    // waiter_ is then not joinable, which tells the destructor that there is nothing to undo.
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // without a pipe the signals keep their defaults
    write_fd_.store(pipe_[1]);
    waiter_ = std::thread([this] {
      for (;;) {
        unsigned char sig = 0;
        ssize_t n = ::read(pipe_[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        // The loop goes on after a cancel, so a second signal calls cancel_ again; the stop byte,
        // end of file or a read error ends it.
        if (n <= 0 || sig == kStop) return;
        cancel_();
      }
    });
    struct sigaction action {};
    action.sa_handler = &SignalContext::OnSignal;
    sigemptyset(&action.sa_mask);
    // Restartable system calls resume after the handler, so code learns of the signal through the
    // context and not through EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }

  ~SignalContext() {
    if (!waiter_.joinable()) return;
    // Default handling returns first; then the thread is stopped and joined, and only after that
    // is the pipe it reads closed.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    unsigned char stop = kStop;
    while (::write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    waiter_.join();
    write_fd_.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    cancel_();
  }

  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const brinmor::Context& Context() const { return ctx_; }

 private:
  // No signal has the number 0, so this byte cannot be mistaken for SIGINT (2) or SIGTERM (15).
  static constexpr unsigned char kStop = 0;

  static void OnSignal(int sig) {
    // The handler may interrupt code that is about to read errno, so the value is put back after
    // the write.
    int saved = errno;
    int fd = write_fd_.load();
    unsigned char byte = static_cast<unsigned char>(sig);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
  }

  // Static because a signal handler receives no object; hence one SignalContext at a time can be
  // served.
  static inline std::atomic<int> write_fd_{-1};
  int pipe_[2] = {-1, -1};
  brinmor::Context ctx_;
  brinmor::CancelFunc cancel_;
  std::thread waiter_;
};

// Builds the whole tree, computing every default path; a path that cannot be computed fails the
// start whichever command was asked for.
brinmor::Result<std::unique_ptr<cli::Command>> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(
      kAppName, "Securely share local services to the internet",
      "brinmor securely exposes local services, files and TCP ports to the internet, with no port\n"
      "forwarding and no firewall changes.\n\n"
      "Start with \"brinmor agent init\", or authenticate with \"brinmor agent auth\" and run\n"
      "\"brinmor agent\" with an existing agent.yaml.");
  root->AddCommand(brinmor::common::cli::NewVersionCommand(
      kOrgName, kAppName,
      brinmor::common::cli::BuildInfo{
          .Version = brinmor::main::kBuildVersion,
          .Commit = brinmor::main::kBuildCommit,
          .Date = brinmor::main::kBuildDate}));
  BRINMOR_TRY_ASSIGN(std::unique_ptr<cli::Command> agent, brinmor::main::NewAgentCommand(kOrgName, kAppName));
  root->AddCommand(std::move(agent));
  BRINMOR_TRY_ASSIGN(std::unique_ptr<cli::Command> server, brinmor::main::NewServerCommand(kOrgName, kAppName));
  root->AddCommand(std::move(server));
  root->AddCommand(brinmor::main::NewPluginCommand(kOrgName, kAppName));
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared outside the block so that the tree and then the signal handling are torn down before
  // the return.
  int status = 0;
  {
    SignalContext signals(brinmor::Background());
    brinmor::Result<std::unique_ptr<cli::Command>> root = NewRootCommand();
    if (root.has_value()) {
      status = cli::ExecuteMain(**root, signals.Context(), argc, argv);
    } else {
      std::cerr << "Error: " << root.error().Message() << "\n";
      status = 1;
    }
  }
  return status;
}
