#pragma once

// The status document an agent keeps in the status folder while it runs: who it is, where its
// console listens, whether it is signed in and ready, and the state of each tunnel.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/record.h"
#include "tunnel/model/time.h"

namespace brinmor::agent::status {

using tunnel::model::Time;

// The layout version written; readers refuse documents of a later one.
inline constexpr int kSchemaVersion = 1;

// The management console.
struct ManagementInfo {
  std::string ListenAddress;  // as configured; ConsoleURL makes the browser's URL of it
  bool operator==(const ManagementInfo&) const = default;
  static const platform::record::Record<ManagementInfo>& Fields();
};

// The agent's sign-in.
struct IdentityInfo {
  bool SignedIn = false;  // the agent holds a usable token
  // Since when the agent waits for a sign-in.
  std::optional<Time> WaitingSince;
  bool operator==(const IdentityInfo&) const = default;
  static const platform::record::Record<IdentityInfo>& Fields();
};

// One tunnel as the agent shows it to users.
struct Tunnel {
  std::string ID;    // the agent's identifier of the tunnel
  std::string Name;  // as configured or discovered
  std::string Type;  // the server type, such as "httpreverseproxy"
  std::string Endpoint;  // the tunnel server's endpoint URL
  // As users see it: "running", "connecting", "stopping", "failed", "registered" or "stopped".
  std::string State;
  bool Established = false;  // the connection to the server is up
  std::string Reason;  // why it is not connected
  std::optional<Time> NextRetryAt;  // absent: no retry is waiting
  std::vector<std::string> EndpointURLs;  // where users reach the tunnel, "scheme://host:port"
  Time ChangedAt;  // when State last changed
  bool operator==(const Tunnel&) const = default;
  static const platform::record::Record<Tunnel>& Fields();
};

struct Document {
  int SchemaVersion = 0;   // kSchemaVersion when written
  std::string InstanceID;  // 32 lower-case hexadecimal digits; also in the file names
  int64_t PID = 0;         // of the agent's process
  std::string Hostname;    // of the writer's machine; with BootID, whether a reader may trust the lock
  std::string BootID;  // the kernel's boot identifier
  std::string Version;  // the agent's build version
  std::string ConfigFile;  // absolute
  Time StartedAt;  // when the agent started
  Time UpdatedAt;  // when this document was written
  std::optional<ManagementInfo> Management;  // absent: no management console is served
  std::optional<IdentityInfo> Identity;      // absent: not reported
  bool Ready = false;  // every service is ready; else ReadyErrors says which are not
  std::map<std::string, std::string> ReadyErrors;  // service name to its readiness error
  std::vector<Tunnel> Tunnels;  // by name, then identifier; written as [] when empty
  bool operator==(const Document&) const = default;
  static const platform::record::Record<Document>& Fields();
};

}  // namespace brinmor::agent::status
