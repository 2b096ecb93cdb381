#pragma once

// Files of a DNS listener (its self-signed certificate and key, the copy of the configuration
// text) live in a folder of their own below the temporary folder: made 0700, opened without
// following symbolic links and refused unless it is ours and private; files in it are written
// without following links either.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::servers::dns {

// $TMPDIR, or "/tmp" when unset or empty.
std::string TempFolder();

// The private folder's path ("<tmp>/brinmor-dns-<uid>"), made when missing.
Result<std::string> PrivateFolder();

// Replaces the file `name` in the private folder with data (through a temporary file and a
// rename), with the given mode; returns its path.
Result<std::string> WritePrivateFile(std::string_view name, std::string_view data, int mode);

}  // namespace brinmor::servers::dns
