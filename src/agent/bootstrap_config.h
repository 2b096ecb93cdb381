#pragma once

// The configuration an agent writes for itself on its first run: only the console's listen
// address, so that the rest of the set-up can happen in the console or with `agent init`.

#include <ostream>
#include <string>
#include <string_view>

#include "agent/management/seeding.h"
#include "platform/base/result.h"

namespace brinmor::agent {

inline constexpr std::string_view kBootstrapListenAddress = "127.0.0.1:4444";
// With an admin password seeded from the environment the console may face other hosts (a
// container's port), as the seeded account protects it.
inline constexpr std::string_view kBootstrapSeededListenAddress = "0.0.0.0:4444";

// The four lines of the file.
std::string BootstrapConfigText(std::string_view listen_address);

// Writes the file at path (0600, missing folders 0700) unless something exists there; true when
// it wrote it. Blocks on the file system.
Result<bool> EnsureBootstrapConfig(const std::string& path, std::string_view listen_address);

// The first run of `agent` without --config: writes the file at path, with the address the
// environment asks for, and prints the first-run notice to out when it wrote it.
Status WriteFirstRunConfig(const std::string& path, std::ostream& out, const management::GetenvFunc& getenv = {});

}  // namespace brinmor::agent
