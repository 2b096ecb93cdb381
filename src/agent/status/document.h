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
  std::string ListenAddress;
  static const platform::record::Record<ManagementInfo>& Fields();
};

// The agent's sign-in.
struct IdentityInfo {
  bool SignedIn = false;
  // Since when the agent waits for a sign-in.
  std::optional<Time> WaitingSince;
  static const platform::record::Record<IdentityInfo>& Fields();
};

// One tunnel as the agent shows it to users.
struct Tunnel {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Endpoint;  // the tunnel server's endpoint URL
  std::string State;
  bool Established = false;
  std::string Reason;  // why it is not connected
  std::optional<Time> NextRetryAt;
  std::vector<std::string> EndpointURLs;
  Time ChangedAt;
  static const platform::record::Record<Tunnel>& Fields();
};

struct Document {
  int SchemaVersion = 0;
  std::string InstanceID;
  int64_t PID = 0;
  std::string Hostname;
  std::string BootID;  // the kernel's boot identifier
  std::string Version;
  std::string ConfigFile;  // absolute
  Time StartedAt;
  Time UpdatedAt;
  std::optional<ManagementInfo> Management;
  std::optional<IdentityInfo> Identity;
  bool Ready = false;
  std::map<std::string, std::string> ReadyErrors;  // service name to its readiness error
  std::vector<Tunnel> Tunnels;  // by name, then identifier; written as [] when empty
  static const platform::record::Record<Document>& Fields();
};

}  // namespace brinmor::agent::status
