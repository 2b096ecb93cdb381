#pragma once

// What the benchmark programs share: flags of the form --name VALUE, and a wait for SIGINT or
// SIGTERM. Header-only: each program is one file besides this.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

class Flags {
 public:
  // Every argument is --name VALUE, or --name alone for a switch listed in `switches`.
  Flags(int argc, char** argv, const std::vector<std::string>& switches = {}) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) Usage("unexpected argument " + a);
      std::string name = a.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        values_[name.substr(0, eq)] = name.substr(eq + 1);
        continue;
      }
      bool is_switch = false;
      for (const auto& s : switches) is_switch |= s == name;
      if (is_switch) {
        values_[name] = "1";
        continue;
      }
      if (i + 1 >= argc) Usage("--" + name + " needs a value");
      values_[name] = argv[++i];
    }
  }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  std::string Need(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) Usage("--" + name + " is required");
    return it->second;
  }
  long Int(const std::string& name, long fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
  bool Has(const std::string& name) const { return values_.count(name) > 0; }

  [[noreturn]] static void Usage(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(2);
  }

 private:
  std::map<std::string, std::string> values_;
};

// Blocks SIGINT and SIGTERM in this thread and every thread started after; call it first.
inline void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits for SIGINT or SIGTERM.
inline void WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace bench
