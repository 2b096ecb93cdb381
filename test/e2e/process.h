#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brinmor::e2e {

struct ProcessResult {
  int ExitCode = -1;  // -1 when the process did not exit by itself (killed at the deadline)
  std::string Out;
  std::string Err;
};

// Runs the program with args (argv[0] is the program) in an environment of the caller's
// variables with `env` laid over them (an empty value removes the variable), and waits for it to
// exit. A process still running after `limit` is killed.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// The built brinmor binary.
inline std::string BrinmorBinary() { return BRINMOR_BINARY; }

}  // namespace brinmor::e2e
