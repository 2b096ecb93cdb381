#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brinmor::platform::net {

namespace asio = boost::asio;

// The executor of one event loop: the concrete type, for the hot paths.
using LoopExecutor = asio::io_context::executor_type;

// N event loops, each an io_context run by one thread of its own (concurrency hint 1), so
// that a connection and everything it owns stay on one thread and its completions never wake
// another. Start runs the threads; Stop ends the loops (pending work is dropped when the
// contexts go); Join waits for the threads. The destructor stops and joins.
class Loops {
 public:
  // n == 0: one loop per core.
  explicit Loops(size_t n = 0);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  ~Loops();

  void Start();
  void Stop();
  void Join();
  // The orderly end: lets each loop end once it has nothing left to do, waits up to budget for
  // all of them, stops those still busy, then runs what was posted to a loop after its thread
  // ended, on the calling thread, until nothing is left (so no task is dropped half-way when the
  // contexts go). True when every loop ran out of work within the budget. Not from a loop.
  bool Drain(std::chrono::milliseconds budget);

  size_t Size() const { return loops_.size(); }
  asio::io_context& Context(size_t i) { return *loops_[i]; }
  LoopExecutor Get(size_t i) const { return loops_[i]->get_executor(); }
  // The loops in turn, for spreading new connections over them. Safe from any thread.
  LoopExecutor Next();

  // True on the thread that runs ex's loop (also for a context run by a test's own thread).
  static bool RunningIn(const LoopExecutor& ex) { return ex.running_in_this_thread(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<LoopExecutor>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  size_t ended_ = 0;  // threads whose loop ran out of work or was stopped
};

}  // namespace brinmor::platform::net
