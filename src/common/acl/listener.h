#pragma once

// Listeners that close refused connections before anyone sees them.

#include <functional>
#include <memory>

#include "common/acl/network_acl.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"

namespace brinmor::common::acl {

namespace asio = boost::asio;

// Whether an accepted connection may pass; it may wait (for a name look-up).
using Gate = std::function<asio::awaitable<bool>(platform::net::ConnPtr conn)>;

// Accept returns the next connection that passes the gate; refused ones are closed and the loop
// goes on, so its caller is never woken for them. Errors of the inner listener are returned as
// they came. Keeps no state of its own: Accept may be awaited from several tasks.
class GatingListener final : public platform::net::Listener {
 public:
  GatingListener(platform::net::ListenerPtr inner, Gate gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}

  asio::awaitable<Result<platform::net::ConnPtr>> Accept() override;
  void Close() override { inner_->Close(); }
  platform::net::Addr Address() const override { return inner_->Address(); }

 private:
  platform::net::ListenerPtr inner_;
  Gate gate_;
};

std::shared_ptr<GatingListener> NewGatingListener(platform::net::ListenerPtr inner, Gate gate);

// A gating listener whose gate asks the authoriser about each connection (a remote address that
// needs a name look-up is resolved on the blocking pool) and logs refusals:
// "network ACL denied connection" at warn level for a refusal, "network ACL check failed" at
// error level for any other failure, both with the error and "remote_addr".
class Listener final : public platform::net::Listener {
 public:
  Listener(platform::net::ListenerPtr inner, AuthoriserPtr authoriser, platform::log::Logger logger);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  asio::awaitable<Result<platform::net::ConnPtr>> Accept() override { return inner_->Accept(); }
  void Close() override { inner_->Close(); }
  platform::net::Addr Address() const override { return inner_->Address(); }

  // The gate: true when the connection may pass.
  asio::awaitable<bool> Gate(platform::net::ConnPtr conn) const;

 private:
  AuthoriserPtr authoriser_;
  platform::log::Logger logger_;
  std::shared_ptr<GatingListener> inner_;
};

std::shared_ptr<Listener> NewListener(platform::net::ListenerPtr inner, AuthoriserPtr authoriser, platform::log::Logger logger);

}  // namespace brinmor::common::acl
