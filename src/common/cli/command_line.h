#pragma once

// The command-line parser behind Command::Execute (internal to this package). It is the one
// place that includes CLI11.

#include <string>
#include <utility>
#include <vector>

#include "common/cli/command.h"
#include "platform/base/result.h"

namespace brinmor::common::cli::internal {

// What the command line gave one command on the way from the root to the command it names.
struct ParsedNode {
  Command* Cmd = nullptr;  // the command this node is for; owned by the command tree
  std::vector<std::string> Args;  // positional arguments
  bool Help = false;              // -h or --help
  // The flags that were given, each with its texts in command-line order.
  std::vector<std::pair<Flag*, std::vector<std::string>>> Given;
};

// Parses args (without the program name) against the tree under root; the chain runs from the
// root to the command named. The parser's refusals (unknown flags, missing values) are errors.
Result<std::vector<ParsedNode>> ParseCommandLine(Command& root, const std::vector<std::string>& args);

}  // namespace brinmor::common::cli::internal
