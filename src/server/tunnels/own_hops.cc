#include "server/tunnels/own_hops.h"

#include <mutex>
#include <utility>

#include "platform/net/addr_port.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::server::tunnels {

namespace pnet = platform::net;

namespace {

// One text per endpoint, however the socket reports it; empty for text that is no address.
std::string Endpoint(std::string_view address) {
  auto parsed = pnet::ParseAddrPort(address);
  if (!parsed) return {};
  pnet::IP ip = parsed->Addr.Unmap();
  std::string host = ip.String();
  if (!ip.Is4()) host = "[" + host + "]";
  return host + ":" + std::to_string(parsed->Port);
}

// One text per connection: a local port may serve several destinations at once.
std::string Key(std::string_view from, std::string_view to) {
  std::string a = Endpoint(from), b = Endpoint(to);
  if (a.empty() || b.empty()) return {};
  return a + ">" + b;
}

}  // namespace

// A dialled hop: its entry lasts as long as the connection is open.
class HopConn final : public pnet::WrappedConn {
 public:
  HopConn(pnet::ConnPtr inner, std::shared_ptr<OwnHops> hops, std::string key)
      : WrappedConn(std::move(inner)), hops_(std::move(hops)), key_(std::move(key)) {}
  ~HopConn() override { Forget(); }

  bool PassesBytesOn() const override { return true; }
  void Close() override {
    Forget();
    WrappedConn::Close();
  }

 private:
  void Forget() {
    if (!key_.empty()) hops_->Remove(key_);
    key_.clear();
  }

  std::shared_ptr<OwnHops> hops_;
  std::string key_;
};

pnet::ConnPtr OwnHops::Add(pnet::ConnPtr conn, std::string principal) {
  std::string key = Key(conn->LocalAddr().Address, conn->RemoteAddr().Address);
  if (principal.empty() || key.empty()) return conn;
  {
    std::unique_lock lock(mu_);
    by_address_[key] = std::move(principal);
  }
  return std::make_shared<HopConn>(std::move(conn), shared_from_this(), std::move(key));
}

std::optional<std::string> OwnHops::PrincipalOf(std::string_view remote_address,
                                                std::string_view local_address) const {
  std::string key = Key(remote_address, local_address);
  if (key.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = by_address_.find(key);
  if (it == by_address_.end()) return std::nullopt;
  return it->second;
}

void OwnHops::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  by_address_.erase(key);
}

}  // namespace brinmor::server::tunnels
