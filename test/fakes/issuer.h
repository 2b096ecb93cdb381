#pragma once

// A fake identity provider on 127.0.0.1: its discovery document and its signing-key set, keys
// made on demand, and tokens signed with them. Later fakes add their endpoints with Handle and
// announce them with SetDiscoveryField.
//
//   TaskGroup tasks(ex);
//   auto issuer = fakes::Issuer::Start(tasks);
//   (*issuer)->AddKey(jose::Algorithm::RS256, "k1");
//   auto token = (*issuer)->Sign("k1", {{"sub", "alice"}, {"aud", "api"}});
//   ...
//   co_await (*issuer)->Stop();

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/jose/algorithm.h"
#include "platform/jose/key.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;
namespace jose = platform::jose;

// A client for the fakes: direct (a proxy of the environment must not see loopback calls), and
// bounded to 10 s.
platform::http::Client LoopbackClient();

class Issuer {
 public:
  // Serves on 127.0.0.1 on a task of tasks until Stop.
  static Result<std::unique_ptr<Issuer>> Start(TaskGroup& tasks);
  // The same with a first key (AddKey).
  static Result<std::unique_ptr<Issuer>> Start(TaskGroup& tasks, jose::Algorithm alg, std::string kid);
  ~Issuer();
  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  // "http://127.0.0.1:<port>": the issuer name and the base of every endpoint.
  const std::string& URL() const { return url_; }
  // The URL of the key set ("<URL>/keys").
  std::string KeySetURL() const;

  // Makes a key pair for alg and publishes its public half; for HS* a random secret, published
  // as an "oct" key (no real issuer would, but it lets tests reach HMAC through a key set).
  Result<jose::Key> AddKey(jose::Algorithm alg, std::string kid);
  void RemoveKey(std::string_view kid);

  // A token signed with the key kid under the algorithm it was made for (or alg): "iss" (URL()),
  // "iat" (now) and "exp" (now + 1 h) unless claims set them (a null claim is left out).
  Result<std::string> Sign(std::string_view kid, const nlohmann::ordered_json& claims) const;
  Result<std::string> SignWith(std::string_view kid, jose::Algorithm alg, const nlohmann::ordered_json& claims) const;

  // The document's "issuer" (URL() by default), to act an issuer that misnames itself.
  void SetDiscoveryIssuer(std::string issuer);
  // Adds or replaces a member of the discovery document.
  void SetDiscoveryField(std::string key, const nlohmann::ordered_json& value);
  // While set, the key set is answered 500.
  void FailKeySet(bool fail);

  // Requests served so far.
  int DiscoveryFetches() const;
  int KeySetFetches() const;

  // Serves another route (ServeMux patterns).
  Status Handle(std::string_view pattern, platform::http::HandlerPtr handler);

  asio::awaitable<void> Stop();

  struct State;

 private:
  Issuer() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
