/*
 * Plays an ACME server whose answers the test scripts, with real bookkeeping of nonces but no
 * check of signatures. Serve issues a nonce for each request, answers the directory and nonce
 * paths itself, makes a POST spend a known nonce, and then tries the scripted answers, the
 * built-in account answer and a 404, in that order. The handlers and the test's calls share one
 * Data under mu; its url is set before the server starts and is read without the lock.
 */
#include "test/fakes/acme_authority.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/base/format.h"
#include "platform/http/handler.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/jose/base64url.h"
#include "platform/net/listen.h"
#include "test/fakes/serve.h"

namespace brinmor::test::fakes {

namespace http = platform::http;
using json = nlohmann::ordered_json;

namespace {

// A status of 0 stands for "nothing scripted" in Serve, which then falls through to the built-in
// answers.
struct Scripted {
  int status;
  std::string content_type;
  std::string body;
};

struct Data {
  std::string url;
  mutable std::mutex mu;
  int next_nonce = 0;
  // Nonces handed out and not yet spent; a POST that carries one removes it.
  std::set<std::string> issued;
  // One entry for each POST that reaches the nonce check, refused ones included; the entry is
  // empty when no nonce could be read.
  std::vector<std::string> used;
  int reject = 0;
  std::map<std::string, Scripted> answers;

  // Takes mu itself, so a caller must not hold it: std::mutex is not recursive. The first nonce is
  // "nonce-1".
  std::string Nonce() {
    std::lock_guard lock(mu);
    std::string n = Sprintf("nonce-%d", ++next_nonce);
    issued.insert(n);
    return n;
  }
};

// The nonce of a flattened JWS body; empty when there is none.
std::string NonceOf(const std::string& body) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an empty nonce.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("protected") || !j["protected"].is_string()) return {};
  // The protected member is itself base64url-encoded JSON, hence the second parse: a header of
  // {"nonce":"nonce-3"} gives "nonce-3".
  auto header = platform::jose::Base64URLDecode(j["protected"].get<std::string>());
  if (!header) return {};
  json h = json::parse(*header, nullptr, false);
  if (h.is_discarded() || !h.is_object() || !h.contains("nonce") || !h["nonce"].is_string()) return {};
  return h["nonce"].get<std::string>();
}

asio::awaitable<void> Write(http::ResponseWriter& w, int status, std::string content_type, std::string body) {
  if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  (void)co_await w.WriteString(std::move(body));
}

asio::awaitable<void> Serve(std::shared_ptr<Data> d, http::ResponseWriter& w, http::Request& r) {
  // Issued before the request is looked at, so a refusal also carries a nonce the client can retry
  // with.
  w.Header().Set("Replay-Nonce", d->Nonce());
  const std::string path = r.URL.Path;
  if (r.Method == "GET" && path == "/dir") {
    json dir = {{"newNonce", d->url + "/nonce"},
                {"newAccount", d->url + "/account"},
                {"newOrder", d->url + "/order"},
                {"meta", {{"termsOfService", d->url + "/terms"}}}};
    co_return co_await Write(w, 200, "application/json", dir.dump());
  }
  // Comes before the nonce check and the scripted answers, so a request here spends no nonce and
  // SetAnswer has no effect on this path. The same holds for a GET of "/dir".
  if (path == "/nonce") co_return co_await Write(w, 200, "", "");
  if (r.Method == "POST") {
    auto body = co_await r.ReadBody(1 << 20);
    std::string nonce = NonceOf(body.has_value() ? *body : std::string());
    bool reject = false;
    bool known = false;
    {
      std::lock_guard lock(d->mu);
      d->used.push_back(nonce);
      // erase reports 1 for an outstanding nonce and 0 for an unknown, empty or already spent one,
      // so a replay is refused. The nonce is spent even when the request is then rejected on the
      // test's order.
      known = d->issued.erase(nonce) == 1;
      // After RejectNonces(2) the next two POSTs get a 400 whatever their nonce, and the third is
      // judged by its nonce alone.
      if (d->reject > 0) {
        --d->reject;
        reject = true;
      }
    }
    if (reject || !known)
      co_return co_await Write(w, 400, "application/problem+json",
                               R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})");
  }
  Scripted answer{0, "", ""};
  {
    // The answer is copied out so that the lock is not held while the response is written.
    std::lock_guard lock(d->mu);
    if (auto it = d->answers.find(path); it != d->answers.end()) answer = it->second;
  }
  if (answer.status != 0) co_return co_await Write(w, answer.status, answer.content_type, answer.body);
  if (path == "/account") {
    w.Header().Set("Location", d->url + "/account/1");
    co_return co_await Write(w, 201, "application/json", R"({"status":"valid"})");
  }
  co_await Write(w, 404, "application/problem+json", R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no such resource"})");
}

}  // namespace

struct ACMEAuthority::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

Result<std::unique_ptr<ACMEAuthority>> ACMEAuthority::Start(TaskGroup& tasks) {
  // Port 0 lets the system choose a free port, so the URL can be built only after Listen has
  // returned.
  BRINMOR_TRY_ASSIGN(auto listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  std::unique_ptr<ACMEAuthority> ca(new ACMEAuthority());
  ca->state_ = std::make_shared<State>();
  ca->url_ = "http://" + listener->Address().Address;
  auto& s = *ca->state_;
  s.data->url = ca->url_;
  BRINMOR_TRY(s.mux->HandleFunc("/", std::bind_front(&Serve, s.data)));
  s.server = ServeHTTP(tasks, std::move(listener), s.mux);
  return ca;
}

ACMEAuthority::~ACMEAuthority() {
  if (state_ && state_->server) state_->server->Close();
}

// Replaces the remaining count rather than adding to it; 0 ends the refusals.
void ACMEAuthority::RejectNonces(int n) {
  std::lock_guard lock(state_->data->mu);
  state_->data->reject = n;
}

void ACMEAuthority::SetAnswer(std::string path, int status, std::string content_type, std::string body) {
  std::lock_guard lock(state_->data->mu);
  state_->data->answers[std::move(path)] = Scripted{status, std::move(content_type), std::move(body)};
}

std::vector<std::string> ACMEAuthority::NoncesUsed() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->used;
}

// Each request adds a nonce and a POST with a known one removes one: after two GETs the count is
// 2, and a good POST leaves it at 2.
int ACMEAuthority::UnusedNonces() const {
  std::lock_guard lock(state_->data->mu);
  return static_cast<int>(state_->data->issued.size());
}

asio::awaitable<void> ACMEAuthority::Stop() {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
