#pragma once

// The web identity token of the AWS principal the process runs as, from STS's
// GetWebIdentityToken, signed (Signature Version 4) with the principal's credentials.
//
// Where things come from, as AWS's own tools look for them:
//   region       Options::Region, else AWS_REGION, AWS_DEFAULT_REGION, else the region the
//                instance metadata service reports; none: the global endpoint (us-east-1)
//   endpoint     AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else https://sts.<region>.amazonaws.com
//   credentials  AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else the
//                instance role's credentials from the instance metadata service
//   metadata     AWS_EC2_METADATA_SERVICE_ENDPOINT (http://169.254.169.254), off when
//                AWS_EC2_METADATA_DISABLED is "true"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "platform/http/client.h"

namespace brinmor::auth::oidc::machine::aws {

struct Options {
  // The one audience asked for (also when empty).
  std::string Audience;
  // The STS region; empty: found as above.
  std::string Region = {};
  // Reads the settings; null: the process environment.
  std::function<std::string(std::string_view name)> Getenv = {};
  // null: a plain client (the environment's proxy, never for loopback).
  std::optional<platform::http::Client> Client = {};
  // The signing time; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now = {};
};

// The region and endpoint are found once, on the first Token call (within 5 s), and a failure
// then is final; each call fetches a new token within 5 s.
std::shared_ptr<auth::TokenSource> NewTokenSource(Options options = {});

}  // namespace brinmor::auth::oidc::machine::aws
