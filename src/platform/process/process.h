#pragma once

// Child processes: started with posix_spawn from an argument vector (never through a shell),
// with exactly the environment given, and awaited through a pidfd on the caller's event loop,
// so a wait never blocks a loop. Output is read through pipes and handed over chunk by chunk.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::platform::process {

namespace asio = boost::asio;

// Receives each chunk that the process writes to one of its outputs, as it was read.
using OutputFunc = std::function<void(std::string_view chunk)>;

// One process to start. Each Start makes a new process from it.
struct Command {
  // The program, used as it is: the search path is not consulted.
  std::string Path;
  // When 0 or more: a descriptor of the program, open for reading, which is executed instead of
  // Path (Path then only names it in messages). The file that runs is the one the descriptor
  // holds, whatever is at Path by then, so a caller can check the bytes and run exactly those.
  // The descriptor stays the caller's and does not reach the program. A script cannot be run
  // this way: its interpreter would need the descriptor.
  int ExecutableFd = -1;
  // The argument vector, the program's own name (argv[0]) first.
  std::vector<std::string> Args;
  // "NAME=value" entries: the process's whole environment (empty: an empty environment).
  std::vector<std::string> Env;
  // The working directory; empty: the caller's.
  std::string Dir;
  // Where standard output and standard error go; absent: discarded. Standard input is empty.
  OutputFunc Stdout;
  OutputFunc Stderr;
  // The child leads a new process group of its own (its group id is its pid), so that a
  // signal to the group reaches whatever it starts in turn.
  bool NewProcessGroup = false;
  // The signal the child gets when the thread that started it ends; 0: none. The child never
  // outlives an ended starter: it checks its parent after setting the signal.
  int ParentDeathSignal = 0;
};

// How a process ended.
struct ExitStatus {
  int Code = 0;    // the exit code, when it exited
  int Signal = 0;  // the signal that ended it, else 0
  bool Success() const { return Signal == 0 && Code == 0; }
  // "exit status 1", "signal: killed"; "exit status 0" for success.
  std::string String() const;
};

// A started process. Wait from the executor it was started on.
class Process {
 public:
  virtual ~Process() = default;
  virtual int Pid() const = 0;
  // Ends when the process has ended and both outputs have been read to their end; the exit
  // status. When the context ends first: its error, and the process keeps running.
  virtual asio::awaitable<Result<ExitStatus>> Wait(Context ctx) = 0;
  // Sends a signal to the process (through its pidfd, so never to a recycled id); fails once
  // it has been waited for.
  virtual Status Signal(int signal) = 0;
  // Sends a signal to the process group the process leads (Command::NewProcessGroup). Allowed
  // until the process has been reaped and its outputs closed: while a member of the group holds
  // an output open, the group still exists and its id cannot have been reused.
  virtual Status SignalGroup(int signal) = 0;
};

// Starts the command; its output is read on `executor`. Failures (a missing program, a
// working directory that does not exist) are reported here: "fork/exec %s: %s".
// A process that is destroyed before Wait ended is killed and reaped off the loop.
Result<std::unique_ptr<Process>> Start(asio::any_io_executor executor, const Command& command);

}  // namespace brinmor::platform::process
