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
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"
#include "platform/jose/algorithm.h"
#include "platform/jose/key.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

// A client for the fakes: direct (a proxy of the environment must not see loopback calls), and
// bounded to 10 s.
platform::http::Client LoopbackClient();

class Issuer {
 public:
  // Serves on 127.0.0.1 on a task of tasks until Stop.
  static Result<std::unique_ptr<Issuer>> Start(TaskGroup& tasks);
  // The same with a first key (AddKey).
  static Result<std::unique_ptr<Issuer>> Start(TaskGroup& tasks, platform::jose::Algorithm alg, std::string kid);
  ~Issuer();
  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  // "http://127.0.0.1:<port>": the issuer name and the base of every endpoint.
  const std::string& URL() const { return url_; }
  // The URL of the key set ("<URL>/keys").
  std::string KeySetURL() const;

  // Makes a key pair for alg and publishes its public half; for HS* a random secret, published
  // as an "oct" key (no real issuer would, but it lets tests reach HMAC through a key set).
  Result<platform::jose::Key> AddKey(platform::jose::Algorithm alg, std::string kid);
  void RemoveKey(std::string_view kid);

  // A token signed with the key kid under the algorithm it was made for (or alg): "iss" (URL()),
  // "iat" (now) and "exp" (now + 1 h) unless claims set them (a null claim is left out).
  Result<std::string> Sign(std::string_view kid, const nlohmann::ordered_json& claims) const;
  Result<std::string> SignWith(std::string_view kid, platform::jose::Algorithm alg, const nlohmann::ordered_json& claims) const;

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

  // The OAuth 2.0 endpoints, announced in the discovery document: "/authorize" (redirects to the
  // redirect_uri with a code and the state), "/token" (authorization_code, refresh_token,
  // client_credentials and device_code grants), "/device" and "/introspect". Codes, device codes
  // and refresh tokens are single-use, and a refresh answer brings a new refresh token (rotation) unless
  // SetTokenAnswer drops it, in which case the one presented stays live;
  // a PKCE challenge given with a code or device code must be met by the verifier that redeems it.
  Status ServeOAuth2();
  // What every successful token answer holds besides the fresh "access_token" ("at-<n>") and
  // "refresh_token" ("rt-<n>"): by default "token_type": "Bearer" and "expires_in": 3600. Members
  // given here are laid over that; a null member is left out (a null "refresh_token" issues none).
  void SetTokenAnswer(const nlohmann::ordered_json& members);
  // The next token requests, one each in order, answer 400 with these OAuth 2.0 error codes
  // ("authorization_pending", "slow_down", "invalid_grant") before any is served.
  void QueueTokenErrors(std::vector<std::string> codes);
  // Members laid over the device answer ("device_code", "user_code", "verification_uri",
  // "expires_in" 600, "interval" 5).
  void SetDeviceAnswer(const nlohmann::ordered_json& members);
  // Accepts only this client at /token and /introspect, in the form or by Basic authentication.
  void RequireClient(std::string id, std::string secret);
  // The introspection answer for token; every other token is {"active": false}.
  void SetIntrospection(std::string token, const nlohmann::ordered_json& answer);
  // The form of every request to /token, /device and /introspect, in order of arrival.
  std::vector<platform::http::Values> TokenRequests() const;
  std::vector<platform::http::Values> DeviceRequests() const;
  std::vector<platform::http::Values> IntrospectionRequests() const;
  // The query of every request to /authorize.
  std::vector<platform::http::Values> AuthorizeRequests() const;
  // Whether the refresh token was issued and not yet spent.
  bool RefreshTokenLive(std::string_view token) const;
  // From now on, every successful answer of the authorization_code and refresh_token grants
  // carries an "id_token" signed with the key kid: "iss", "iat", "exp" (an hour on), "aud" (the
  // requesting client), for a code the "nonce" of its authorization request, and claims laid
  // over them (a null claim is left out). An "id_token" given to SetTokenAnswer (null: none)
  // takes its place.
  void IssueIDTokens(std::string kid, const nlohmann::ordered_json& claims);
  // The clock of "iat" and "exp" in every token the fake signs; null: the system clock.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);

  asio::awaitable<void> Stop();

  struct State;

 private:
  Issuer() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
