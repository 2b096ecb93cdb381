#pragma once

// The build information of the binary, written by the build (build_info.cmake) into a source of
// its own: the release version, the source revision and the build time in RFC 3339 form.

namespace brinmor::main {

extern const char kBuildVersion[];
extern const char kBuildCommit[];
extern const char kBuildDate[];

}  // namespace brinmor::main
