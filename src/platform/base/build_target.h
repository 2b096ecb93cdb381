#pragma once

// The operating system and processor architecture this program was built for, in the words
// plug-in platform keys and the example pages use ("linux", "amd64"; "unknown" elsewhere).

#include <string_view>

namespace brinmor {

std::string_view CurrentOS();
std::string_view CurrentArch();

}  // namespace brinmor
