#pragma once

// The status slot of a running agent in the status folder: a document file, replaced whole on
// every write, and a lock file held with an exclusive advisory lock from Open to Close (or to
// the process's end), by which readers tell a running agent from a stopped one.
//
// Every operation here blocks on the file system: call it from the blocking pool.

#include <memory>
#include <string>
#include <string_view>

#include "agent/status/document.h"
#include "platform/base/result.h"

namespace brinmor::agent::status {

// The status folder: dir when not empty, else $BRINMOR_AGENT_STATUS_DIR when not empty, else
// ~/.config/quarn/brinmor/status.d. A leading "~" or "~/" is the home folder; "~user" fails.
Result<std::string> ResolveDirectory(std::string_view dir);

// An open status slot of this process. Used from one task.
class Instance {
 public:
  // Creates the folder (0700) when missing and refuses one that others may write; makes a new
  // identifier and creates and locks its lock file. Writes no document.
  static Result<std::unique_ptr<Instance>> Open(std::string_view dir);

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // 32 lower-case hexadecimal digits.
  const std::string& ID() const { return id_; }
  // The document file.
  std::string Path() const;

  // Writes a copy of doc with this instance's identifier and schema version (and this kernel's
  // boot identifier when doc has none) through a temporary file, synced and renamed over the
  // document, so that a reader sees either the previous document or this one whole. Every other
  // field, UpdatedAt included, is written as the caller set it.
  Status Write(const Document& doc);

  // Removes the document, releases the lock and removes the lock file; missing files are no
  // error. The errors of the steps, joined.
  Status Close();

 private:
  Instance(std::string dir, std::string id, int lock_fd) : dir_(std::move(dir)), id_(std::move(id)), lock_fd_(lock_fd) {}

  std::string dir_;
  std::string id_;
  int lock_fd_;  // holds the lock; -1 once closed
};

}  // namespace brinmor::agent::status
