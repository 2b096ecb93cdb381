#pragma once

// The identity token of the GitHub Actions job the process runs in, from the runner's token
// endpoint (ACTIONS_ID_TOKEN_REQUEST_URL, with ACTIONS_ID_TOKEN_REQUEST_TOKEN as the bearer).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "platform/base/duration.h"
#include "platform/http/client.h"

namespace brinmor::auth::oidc::machine::githubactions {

struct Options {
  // Sent as the "audience" parameter when not empty.
  std::string Audience = {};
  // Reads the runner's variables; null: the process environment.
  std::function<std::string(std::string_view name)> Getenv = {};
  // Bounds each request (a runner that never answers must not hang the agent).
  Duration Timeout = 30 * Second;
  // null: a client bounded by Timeout (the environment's proxy, never for loopback).
  std::optional<platform::http::Client> Client = {};
};

// Every Token call asks the runner for a new token.
std::shared_ptr<auth::TokenSource> NewTokenSource(Options options = {});

}  // namespace brinmor::auth::oidc::machine::githubactions
