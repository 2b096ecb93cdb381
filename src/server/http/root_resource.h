#pragma once

// The control server's answer to browsers: "/" is the landing page with install instructions for
// the visitor's platform, "/assets/fonts/..." its self-hosted fonts, every other path a 404 page.
// Each page carries a fresh nonce that its content-security policy names.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/httpserver/resource.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/template/template.h"

namespace brinmor::server::http::root {

// Random bytes for the nonces.
using RandomFunc = std::function< ::brinmor::Status(std::span<uint8_t>)>;

struct Options {
  RandomFunc Random;                                       // default: the system's secure source
  std::function<std::chrono::system_clock::time_point()> Now;  // default: the system clock
  std::string Version;                                     // default: the build's version
};

// The answer of Status.
struct StatusAnswer {
  std::string Status;  // always "OK": a landing page that answers is up
};

class Resource final : public common::httpserver::RootResource {
 public:
  // Where visitors can create an account; may be empty.
  std::string RegistrationURL;

  // Serves every request that reaches the root, whatever its method.
  platform::http::ServeFunc Index() override;
  // Index for GET and HEAD only.
  platform::http::HandlerPtr Handler();
  // The embedded fonts, by their path below "/assets/fonts/".
  platform::http::HandlerPtr Fonts();
  // A new nonce: 16 random bytes in standard Base64.
  Result<std::string> Nonce() const;
  StatusAnswer Status() const { return StatusAnswer{"OK"}; }

  struct Pages;
  Resource(std::string registration_url, std::shared_ptr<const Pages> pages);

 private:
  std::shared_ptr<const Pages> pages_;
};

// Parses the embedded templates; fails as "failed to parse root templates: %w".
Result<std::shared_ptr<Resource>> NewResource(std::string registration_url);
Result<std::shared_ptr<Resource>> NewResource(std::string registration_url, Options options);

}  // namespace brinmor::server::http::root
