/*
 * Wraps an error with the path of its file, printing the path on a line above the error's text.
 */
#include "common/config/file_error.h"

#include <memory>

namespace brinmor::common::config {

std::string FileError::Message() const { return Path + ":\n" + Err.Message(); }

brinmor::Error NewFileError(std::string path, brinmor::Error err) {
  // The error is copied here because the next line moves it into the causes.
  auto detail = std::make_shared<const FileError>(std::move(path), err);
  return brinmor::Error::FromDetail(std::move(detail), {std::move(err)});
}

}  // namespace brinmor::common::config
