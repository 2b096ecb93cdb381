#pragma once

// Names, system calls and document reads shared by the writer and the readers of the status
// folder. Internal to this package.

#include <string>
#include <string_view>

#include "agent/status/document.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::agent::status::internal {

// Wrapped by a failed call's error when the file it names does not exist.
inline constexpr Sentinel ErrNotExist{"file does not exist"};

inline constexpr std::string_view kFilePrefix = "agent-";
inline constexpr std::string_view kDocumentSuffix = ".json";
inline constexpr std::string_view kTempSuffix = ".json.tmp";
inline constexpr std::string_view kLockSuffix = ".lock";
// A document larger than this is no status file (a document of thousands of tunnels is far
// smaller).
inline constexpr size_t kMaxDocumentSize = 4 << 20;

// "op path: reason", wrapping ErrNotExist for ENOENT.
Error SysError(std::string_view op, std::string_view path, int errno_value);

// An instance identifier: 32 lower-case hexadecimal digits. Only such names are ever opened.
bool ValidInstanceID(std::string_view id);

// dir joined with "agent-" and the identifier (no suffix).
std::string BasePath(std::string_view dir, std::string_view id);

// The trimmed content of the kernel's boot identifier file; empty when it cannot be read.
std::string BootID();

// Reads and decodes a document. A missing file fails with an error that Is ErrNotExist; only a
// regular file is read (not through a symbolic link).
Result<Document> ReadDocument(const std::string& path);

// This machine as a reader of documents sees it.
struct Machine {
  std::string Hostname;  // as the kernel reports it; empty when it cannot be read
  std::string BootId;    // the kernel's boot identifier; empty when it cannot be read
  // Whether the document was written on this kernel: the same host name, or else the same boot
  // identifier (both sides non-empty). Only then does its lock say anything.
  bool SameKernel(const Document& doc) const;
};
Machine LocalMachine();

}  // namespace brinmor::agent::status::internal
