#include "test/fakes/issuer.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/jose/base64url.h"
#include "platform/jose/jws.h"
#include "platform/net/listen.h"

namespace brinmor::test::fakes {

namespace http = platform::http;
using json = nlohmann::ordered_json;

struct Entry {
  jose::Key key;
  jose::Algorithm alg;
  json jwk;
};

// What the handlers read and the test changes.
struct Data {
  mutable std::mutex mu;
  std::vector<Entry> keys;
  json discovery = json::object();
  bool fail_keys = false;
  int discovery_fetches = 0;
  int key_set_fetches = 0;
};

// The handlers hold the data only, so that state -> mux -> handler -> state is no cycle.
struct Issuer::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

namespace {

asio::awaitable<void> WriteJSON(http::ResponseWriter& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)co_await w.WriteString(std::move(body));
}

asio::awaitable<void> ServeDiscovery(std::shared_ptr<Data> s, http::ResponseWriter& w, http::Request&) {
  std::string body;
  {
    std::lock_guard lock(s->mu);
    ++s->discovery_fetches;
    body = s->discovery.dump();
  }
  co_await WriteJSON(w, 200, std::move(body));
}

asio::awaitable<void> ServeKeys(std::shared_ptr<Data> s, http::ResponseWriter& w, http::Request&) {
  std::string body;
  bool fail;
  {
    std::lock_guard lock(s->mu);
    ++s->key_set_fetches;
    fail = s->fail_keys;
    json list = json::array();
    for (const auto& e : s->keys) list.push_back(e.jwk);
    body = json{{"keys", list}}.dump();
  }
  if (fail) co_return co_await WriteJSON(w, 500, R"({"error":"server_error"})");
  co_await WriteJSON(w, 200, std::move(body));
}

asio::awaitable<void> RunServer(std::shared_ptr<http::Server> server, platform::net::ListenerPtr listener) {
  (void)co_await server->Serve(Background(), std::move(listener));
}

}  // namespace

Result<std::unique_ptr<Issuer>> Issuer::Start(TaskGroup& tasks) {
  BRINMOR_TRY_ASSIGN(auto listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  std::unique_ptr<Issuer> issuer(new Issuer());
  issuer->state_ = std::make_shared<State>();
  issuer->url_ = "http://" + listener->Address().address;
  auto& s = *issuer->state_;
  s.data->discovery = json{{"issuer", issuer->url_}, {"jwks_uri", issuer->KeySetURL()}};
  BRINMOR_TRY(s.mux->HandleFunc("GET /.well-known/openid-configuration",
                                std::bind_front(&ServeDiscovery, s.data)));
  BRINMOR_TRY(s.mux->HandleFunc("GET /keys", std::bind_front(&ServeKeys, s.data)));
  http::ServerConfig config;
  config.Handler = s.mux;
  config.ReadTimeout = 10 * Second;
  s.server = std::make_shared<http::Server>(std::move(config));
  tasks.Spawn(RunServer(s.server, std::move(listener)));
  return issuer;
}

Result<std::unique_ptr<Issuer>> Issuer::Start(TaskGroup& tasks, jose::Algorithm alg, std::string kid) {
  BRINMOR_TRY_ASSIGN(auto issuer, Start(tasks));
  BRINMOR_TRY(issuer->AddKey(alg, std::move(kid)));
  return issuer;
}

http::Client LoopbackClient() {
  http::ClientConfig config;
  config.Proxy = nullptr;
  config.Timeout = 10 * Second;
  return http::Client(config);
}

Issuer::~Issuer() {
  if (state_ && state_->server) state_->server->Close();
}

std::string Issuer::KeySetURL() const { return url_ + "/keys"; }

Result<jose::Key> Issuer::AddKey(jose::Algorithm alg, std::string kid) {
  Entry e{{}, alg, {}};
  if (jose::AlgorithmName(alg).starts_with("HS")) {
    std::random_device random;
    std::string secret(64, '\0');
    for (auto& c : secret) c = static_cast<char>(random());
    e.key = jose::NewHMACKey(secret, kid);
    e.jwk = json{{"kty", "oct"}, {"kid", kid}, {"alg", jose::AlgorithmName(alg)}, {"k", jose::Base64URLEncode(secret)}};
  } else {
    BRINMOR_TRY_ASSIGN(e.key, jose::GenerateKey(alg, std::move(kid)));
    BRINMOR_TRY_ASSIGN(e.jwk, e.key.PublicJWK());
  }
  std::lock_guard lock(state_->data->mu);
  state_->data->keys.push_back(e);
  return e.key;
}

void Issuer::RemoveKey(std::string_view kid) {
  std::lock_guard lock(state_->data->mu);
  std::erase_if(state_->data->keys, [kid](const Entry& e) { return e.key.ID() == kid; });
}

Result<std::string> Issuer::Sign(std::string_view kid, const json& claims) const {
  std::optional<jose::Algorithm> alg;
  {
    std::lock_guard lock(state_->data->mu);
    for (const auto& e : state_->data->keys)
      if (e.key.ID() == kid) alg = e.alg;
  }
  if (!alg) return Error("fake issuer: no key " + std::string(kid));
  return SignWith(kid, *alg, claims);
}

Result<std::string> Issuer::SignWith(std::string_view kid, jose::Algorithm alg, const json& claims) const {
  jose::Key key;
  {
    std::lock_guard lock(state_->data->mu);
    for (const auto& e : state_->data->keys)
      if (e.key.ID() == kid) key = e.key;
  }
  if (!key.IsValid()) return Error("fake issuer: no key " + std::string(kid));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json payload = {{"iss", url_}, {"iat", now}, {"exp", now + 3600}};
  for (const auto& [k, v] : claims.items()) {
    if (v.is_null()) payload.erase(k);
    else payload[k] = v;
  }
  return jose::SignCompact(key, alg, payload.dump());
}

void Issuer::SetDiscoveryIssuer(std::string issuer) { SetDiscoveryField("issuer", issuer); }

void Issuer::SetDiscoveryField(std::string key, const json& value) {
  std::lock_guard lock(state_->data->mu);
  state_->data->discovery[key] = value;
}

void Issuer::FailKeySet(bool fail) {
  std::lock_guard lock(state_->data->mu);
  state_->data->fail_keys = fail;
}

int Issuer::DiscoveryFetches() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->discovery_fetches;
}

int Issuer::KeySetFetches() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->key_set_fetches;
}

Status Issuer::Handle(std::string_view pattern, http::HandlerPtr handler) {
  return state_->mux->Handle(pattern, std::move(handler));
}

asio::awaitable<void> Issuer::Stop() {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
