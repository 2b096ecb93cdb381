#pragma once

// A configuration problem that belongs to another file than the one being checked (a discovery
// file named by the agent's configuration), so a report can name that file.

#include <string>

#include "platform/base/error.h"

namespace brinmor::common::config {

class FileError final : public ErrorDetail {
 public:
  FileError(std::string path, brinmor::Error err) : Path(std::move(path)), Err(std::move(err)) {}

  // The path, a colon and a line break, then the error's text.
  std::string Message() const override;

  std::string Path;  // as the configuration names it
  brinmor::Error Err;  // the file's findings or decoding error, as the collector gave them
};

// An error holding a FileError, with err kept as its cause (err.As<configcheck::Error>() finds
// the file's findings through it).
brinmor::Error NewFileError(std::string path, brinmor::Error err);

}  // namespace brinmor::common::config
