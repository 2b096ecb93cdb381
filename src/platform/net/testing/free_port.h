#pragma once

// A loopback port for a test that must name its server's port before the server binds it (a
// child process, a configuration file written first).

namespace brinmor::platform::net::testing {

// A port of 127.0.0.1 that was free a moment ago, picked below the kernel's ephemeral range, so
// that no outgoing connection of a parallel test can take it before the server binds, and held
// for this process by a lock file, so that no other test process picks it too; never the same
// port twice in one process; 0 when none was found.
int FreeLoopbackPort();

}  // namespace brinmor::platform::net::testing
