#pragma once

// The first-run setup page at "/setup": a server-rendered form, without scripts, that creates the
// first local admin account and sends the browser on to the console. Once an account exists the
// page still renders but every submission is refused (409). Each render carries a one-shot CSRF
// token bound to a short-lived cookie, and a strict content-security policy with a fresh nonce
// for its one style block.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/management/credential_store.h"
#include "common/httpserver/resource.h"
#include "platform/base/result.h"
#include "platform/diceware/diceware.h"
#include "platform/http/handler.h"
#include "platform/template/template.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

inline constexpr std::string_view kSetupSessionCookie = "brinmor_setup_session";
inline constexpr size_t kSetupMinPasswordLength = 8;
inline constexpr size_t kSetupBodyLimit = 65536;
inline constexpr auto kSetupTokenLifetime = std::chrono::minutes(10);

using SetupClock = std::function<std::chrono::system_clock::time_point()>;

// One-shot CSRF pairs: an id (the cookie's value) and a token (the form's), valid for 10 minutes
// and for one attempt.
class CSRFStore {
 public:
  CSRFStore(platform::diceware::RandomBytesFunc random, SetupClock now)
      : random_(std::move(random)), now_(std::move(now)) {}

  // A new (id, token) pair; expired pairs go first. The random source's failure stores nothing.
  Result<std::pair<std::string, std::string>> Issue();
  // Whether token is the one issued with id and is still fresh. The id is spent either way.
  bool Verify(const std::string& id, const std::string& token);

 private:
  struct Entry {
    std::string Token;
    std::chrono::system_clock::time_point Expires;
  };
  void EvictExpiredLocked();

  platform::diceware::RandomBytesFunc random_;
  SetupClock now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

struct SetupOptions {
  // The source of CSRF values and nonces; null: the operating system's.
  platform::diceware::RandomBytesFunc Random;
  // Token expiry; null: the system clock.
  SetupClock Now;
};

// GET (and HEAD) of the mount point renders the form; POST submits it.
class SetupResource final : public common::httpserver::Resource,
                            public std::enable_shared_from_this<SetupResource> {
 public:
  struct Page {
    std::string Nonce;
    std::string CSRFToken;
    std::string Username;
    size_t MinPasswordLength = kSetupMinPasswordLength;
    // Empty: no error box.
    std::string Error;
  };

  SetupResource(std::shared_ptr<LiveStore> store, platform::tmpl::Template page, SetupOptions options);

  platform::http::HandlerPtr Handler() override;

  // The route handlers.
  asio::awaitable<void> GetSetup(platform::http::ResponseWriter& w, platform::http::Request& r);
  asio::awaitable<void> PostSetup(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  asio::awaitable<void> Render(platform::http::ResponseWriter& w, platform::http::Request& r, int status, Page page);

  std::shared_ptr<LiveStore> store_;
  platform::tmpl::Template page_;
  platform::diceware::RandomBytesFunc random_;
  CSRFStore csrf_;
};

// Parses the embedded page; "failed to parse setup templates: %w".
Result<std::shared_ptr<SetupResource>> NewSetupResource(std::shared_ptr<LiveStore> store, SetupOptions options = {});

}  // namespace brinmor::agent::management
