#pragma once

// The identity token of the Fly.io machine the process runs on, from the machine API on its
// local Unix socket.

#include <memory>
#include <string>

#include "auth/token.h"
#include "platform/base/duration.h"
#include "platform/http/client.h"

namespace brinmor::auth::oidc::machine::flyio {

// Where the machine API listens on every Fly.io machine.
inline constexpr char kMachineAPISocket[] = "/.fly/api";

struct Options {
  // Sent as "aud" when not empty.
  std::string Audience = {};
  // The machine API's socket.
  std::string SocketPath = kMachineAPISocket;
  // Bounds each request (a machine API that never answers must not hang the agent).
  Duration Timeout = 30 * Second;
};

// An HTTP client whose every connection goes to the Unix socket at path, whatever host the
// request names.
platform::http::Client NewUnixSocketClient(std::string path);

// Every Token call asks the machine API for a new token.
std::shared_ptr<auth::TokenSource> NewTokenSource(Options options = {});

}  // namespace brinmor::auth::oidc::machine::flyio
