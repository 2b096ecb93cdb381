/*
 * Joins the operation, the path and strerror's text; the caller passes errno's value before
 * another call can change it.
 */
#include "common/util/os_error.h"

#include <cstring>
#include <string>

namespace brinmor::common::util::internal {

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errno_value);
  return Error(std::move(text));
}

}  // namespace brinmor::common::util::internal
