#pragma once

// Reading the status folder from outside the agents: which agents run (judged by their locks),
// their documents, and the removal of what stopped agents left behind. Blocks on the file system.

#include <string>
#include <string_view>
#include <vector>

#include "agent/status/document.h"
#include "platform/base/result.h"

namespace brinmor::agent::status {

// How a document's agent is judged.
inline constexpr std::string_view kLive = "live";        // its lock is held: it runs
inline constexpr std::string_view kStale = "stale";      // its lock is missing or free: it stopped
inline constexpr std::string_view kUnknown = "unknown";  // untestable, or another machine's

// A document read back.
struct Entry : Document {
  std::string Path;      // of the document file it was read from
  std::string Liveness;  // kLive, kStale or kUnknown
};

// An instance whose files pruning removed.
struct Pruned {
  std::string InstanceID;  // from the file name
  std::string Hostname;  // from its document; empty when it had none
};

// The folder's documents, earliest started first, and what could not be read of it (one error a
// file). A missing folder has none. Files that do not follow the naming rule are never opened.
struct ReadResult {
  std::vector<Entry> Entries;   // the documents read
  std::vector<Error> Problems;  // one per file that could not be read or decoded
};
Result<ReadResult> ReadDir(std::string_view dir);

// Removes the files of stopped agents whose identifiers begin with prefix: those of this kernel,
// or with force those of any machine. A running agent is never pruned, nor one whose lock file is
// less than 10 s old (it may be starting). Returns the pruned instances and the joined removal
// errors.
struct PruneResult {
  std::vector<status::Pruned> Pruned;  // the instances removed
  Error Err;  // the removal failures, joined; none when every removal worked
};
Result<PruneResult> PruneInstances(std::string_view dir, bool force, std::string_view prefix);
// What an agent does before it opens its own instance.
Result<PruneResult> Prune(std::string_view dir);

}  // namespace brinmor::agent::status
