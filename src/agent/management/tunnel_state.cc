/*
 * Serves the HTTP routes that report a tunnel's state, start or stop it, and create one. The
 * handlers are free coroutines bound to a shared, constant copy of the options, so they need no
 * live resource object. A POST passes the content type, the capped body and the JSON fields in
 * that order, and the first failure answers and ends the request before the controller is called.
 * State answers combine the search service with the controller, and controller errors become
 * public messages.
 */
#include "agent/management/tunnel_state.h"

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "agent/management/api.h"
#include "agent/types/config.h"
#include "common/config/collector.h"
#include "common/httpserver/response.h"
#include "platform/base/check.h"
#include "platform/http/body.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/record/json.h"
#include "tunnel/model/search_opts.h"
#include "tunnel/model/state.h"

namespace brinmor::agent::management {

namespace phttp = platform::http;
namespace record = platform::record;
namespace log = platform::log;
using json = nlohmann::ordered_json;
using tunnel::model::State;

// Held as const behind a shared_ptr that the handlers copy, so the options live as long as the
// last handler or request using them.
struct TunnelStateResource::Shared {
  TunnelStateResourceOptions Options;
};

namespace {

using StateShared = TunnelStateResource::Shared;

// The answer's text, members in their own order, and a newline.
std::string AnswerText(const json& value) {
  std::string out;
  common::httpserver::AppendJSONText(out, value);
  out += '\n';
  return out;
}

// A JSON answer whose members keep their order.
asio::awaitable<void> Answer(phttp::ResponseWriter& w, int status, const json& value) {
  w.Header().Set("Content-Type", std::string(common::httpserver::kContentType));
  w.WriteHeader(status);
  // The temporary text lives until the end of the full expression, which includes the awaited
  // write, so the bytes stay valid while the coroutine is suspended.
  Status written = co_await w.Write(platform::net::AsBytes(AnswerText(value)));
  (void)written;  // the client went away
}

// The message is taken by value so that it sits in the coroutine frame. The writer and request are
// references and must outlive the await, which holds because the callers await this at once.
asio::awaitable<void> Fail(phttp::ResponseWriter& w, const phttp::Request& r, int status, std::string message) {
  auto resp = common::httpserver::NewResponseFromRequest(w, r);
  co_await resp.WithStatus(status, common::httpserver::PublicMessage(std::move(message)));
}


// Reads the body within the cap; on failure answers (413 beyond the cap, else 400 with
// `message`) and returns none.
asio::awaitable<std::optional<std::string>> ReadCapped(phttp::ResponseWriter& w, phttp::Request& r,
                                                       std::string message) {
  Result<std::string> body = co_await r.ReadBody(kMaxControlBodyBytes);
  if (body.has_value()) co_return std::move(*body);
  if (body.error().Is(phttp::ErrBodyTooLarge)) co_await Fail(w, r, 413, "request body too large");
  else co_await Fail(w, r, 400, std::move(message));
  // A caller that gets none must return without writing, since the answer has already been sent
  // here.
  co_return std::nullopt;
}

// The first row whose cause matches wins. An error that no row matches is answered with 500 and a
// fixed text.
asio::awaitable<void> RenderMappedError(phttp::ResponseWriter& w, const phttp::Request& r, const Error& err,
                                        const std::vector<ErrorMapping>& table) {
  for (const ErrorMapping& m : table) {
    if (err.Is(*m.Cause)) {
      co_await Fail(w, r, m.Code, m.Message);
      co_return;
    }
  }
  // The cause stays in the log: its text may carry internals.
  log::FromContext(r.Context()).Error().Err(err).Msg("tunnel state change failed");
  co_await Fail(w, r, 500, "internal server error");
}

// Control characters, the space, DEL and bytes from 0x80 up fall out by range, the separators by
// the list. '-' and '+' pass, so json-patch+json is a valid token and is turned away later, when
// the whole type is compared.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // Without this an empty part would pass the loop, and "application/" would count as a type with
  // a subtype.
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the media type: attribute=value, the value a token or a quoted string.
bool ValidParameters(std::string_view rest) {
  // At the top of each round rest begins just past a ';'. For " charset=utf-8" the name is
  // "charset", the value runs to the end, rest becomes empty and the result is true.
  while (!rest.empty()) {
    rest = Trim(rest);
    if (rest.empty()) return true;  // a trailing ";"
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !IsToken(Trim(rest.substr(0, eq)))) return false;
    rest = Trim(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      // A backslash skips the character after it, so an escaped quote does not end the value. The
      // skip can carry i past the end, which is why an unclosed string is detected with >= and not
      // ==.
      for (; i < rest.size() && rest[i] != '"'; ++i)
        if (rest[i] == '\\') ++i;
      if (i >= rest.size()) return false;
      rest = Trim(rest.substr(i + 1));
    } else {
      size_t end = rest.find(';');
      if (!IsToken(Trim(rest.substr(0, end)))) return false;
      // The ';' is kept at the front so that the check below serves token and quoted values alike;
      // for quoted ones it refuses text right after the closing quote.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
  return true;
}

// Takes its arguments by value so that the coroutine frame owns them across the search. Any search
// error gives none, and the controller is not asked then. The controller reads after the search
// have no suspension between them.
asio::awaitable<std::optional<TunnelStateResult>> BuildState(std::shared_ptr<const StateShared> shared, std::string tunnel_id) {
  // Named, not a temporary: g++ 12 destroys a temporary argument of a coroutine twice.
  tunnel::model::SearchOpts by_id = tunnel::model::ByID(tunnel_id);
  Result<tunnels::SearchResponse> found = co_await shared->Options.Search->SearchOne(std::move(by_id));
  if (!found.has_value()) co_return std::nullopt;
  const auto& controller = shared->Options.Controller;
  TunnelStateResult result;
  result.State = PublicTunnelState(controller->IsTunnelRunning(tunnel_id), controller->TunnelCurrentState(tunnel_id));
  result.Metadata = found->Metadata;
  result.Reason = controller->TunnelReason(tunnel_id);
  tunnels::WallTime next = controller->TunnelNextRetryAt(tunnel_id);
  if (!next.IsZero()) result.NextRetryAt = next.String();
  co_return result;
}

// ---- handlers ----

asio::awaitable<void> ServeGetState(std::shared_ptr<const StateShared> shared, phttp::ResponseWriter& w,
                                    phttp::Request& r) {
  std::string id = r.PathValue("tunnelID");
  AddLogField(r, "tunnel_id", id);
  std::optional<TunnelStateResult> result = co_await BuildState(shared, id);
  if (!result) {
    co_await Fail(w, r, 404, "not found");
    co_return;
  }
  co_await Answer(w, 200, result->ToJSON());
}

struct SetTunnelStateRequest {
  std::string State;  // "state": "running" or "stopped"
  static const record::Record<SetTunnelStateRequest>& Fields() {
    static const auto fields = record::Record<SetTunnelStateRequest>().Field(BRINMOR_FIELD(State), "state");
    return fields;
  }
};

// JSON text that holds an object; anything else is refused before any field is read.
Result<json> ParseObject(std::string_view text) {
  BRINMOR_TRY_ASSIGN(json value, record::ParseJson(text));
  if (!value.is_object()) return Error("not a JSON object");
  return value;
}

// The controller is called before the tunnel is looked up, so an unknown identifier is answered
// through the error tables and not by BuildState.
asio::awaitable<void> ServePostState(std::shared_ptr<const StateShared> shared, phttp::ResponseWriter& w,
                                     phttp::Request& r) {
  std::string id = r.PathValue("tunnelID");
  AddLogField(r, "tunnel_id", id);
  if (!RequireJSONContentType(r)) {
    co_await Fail(w, r, 415, "Content-Type must be application/json");
    co_return;
  }
  std::optional<std::string> body = co_await ReadCapped(w, r, "invalid request body");
  if (!body) co_return;
  SetTunnelStateRequest req;
  Result<json> parsed = ParseObject(*body);
  if (!parsed.has_value() || !record::FromJson(*parsed, req).has_value()) {
    co_await Fail(w, r, 400, "invalid request body");
    co_return;
  }
  AddLogField(r, "target_state", req.State);

  const auto& controller = shared->Options.Controller;
  if (req.State == "running") {
    Status started = controller->StartTunnel(id);
    if (!started.has_value()) {
      co_await RenderMappedError(w, r, started.error(), StartErrorTable());
      co_return;
    }
  } else if (req.State == "stopped") {
    Status stopped = controller->StopTunnel(id);
    if (!stopped.has_value()) {
      co_await RenderMappedError(w, r, stopped.error(), StopErrorTable());
      co_return;
    }
  } else {
    co_await Fail(w, r, 422, "state must be \"running\" or \"stopped\"");
    co_return;
  }

  // Start and stop are plain calls that are not awaited, so the answer shows the tunnel at this
  // moment: one just started may still be "connecting", not the "running" that was asked for.
  std::optional<TunnelStateResult> result = co_await BuildState(shared, id);
  if (!result) {
    // Removed meanwhile: the state asked for, and nothing else.
    TunnelStateResult gone;
    gone.State = req.State;
    result = std::move(gone);
  }
  co_await Answer(w, 200, result->ToJSON());
}

struct CreateTunnelRequest {
  std::string Type;        // "type": "forward" or "reverse"
  std::string ServerType;  // "server_type": the server type of a reverse tunnel
  static const record::Record<CreateTunnelRequest>& Fields() {
    static const auto fields = record::Record<CreateTunnelRequest>()
                                   .Field(BRINMOR_FIELD(Type), "type")
                                   .Field(BRINMOR_FIELD(ServerType), "server_type");
    return fields;
  }
};

asio::awaitable<void> ServeCreate(std::shared_ptr<const StateShared> shared, phttp::ResponseWriter& w,
                                  phttp::Request& r) {
  if (!RequireJSONContentType(r)) {
    co_await Fail(w, r, 415, "Content-Type must be application/json");
    co_return;
  }
  std::optional<std::string> body = co_await ReadCapped(w, r, "failed to read request body");
  if (!body) co_return;
  Result<json> parsed = ParseObject(*body);
  CreateTunnelRequest req;
  if (!parsed.has_value() || !record::FromJson(*parsed, req).has_value()) {
    co_await Fail(w, r, 400, "invalid request body");
    co_return;
  }
  AddLogField(r, "tunnel_type", req.Type);

  // The same parsed object is read twice: first for the direction and server type, then as the
  // configuration of the chosen direction.
  tunnels::TunnelConfigPtr config;
  if (req.Type == "forward") {
    auto forward = std::make_shared<types::ForwardConfig>();
    if (!record::FromJson(*parsed, *forward).has_value()) {
      co_await Fail(w, r, 400, "invalid forward tunnel config");
      co_return;
    }
    // The direction is not a server type.
    forward->TunnelType.clear();
    config = std::move(forward);
  } else if (req.Type == "reverse") {
    auto reverse = std::make_shared<types::ReverseConfig>();
    if (!record::FromJson(*parsed, *reverse).has_value()) {
      co_await Fail(w, r, 400, "invalid reverse tunnel config");
      co_return;
    }
    // Checked after the configuration is read, so a body that fails both ways gets the
    // configuration message.
    if (req.ServerType.empty()) {
      co_await Fail(w, r, 400, "server_type is required for a reverse tunnel");
      co_return;
    }
    // Replaces whatever the read above left in TunnelType, because the body's type member is the
    // direction "reverse" and must not stand as the server type.
    reverse->TunnelType = req.ServerType;
    if (shared->Options.ServerTypes) {
      // Refused here rather than left to fail for good once started.
      common::config::Collector findings = common::config::NewCollector();
      shared->Options.ServerTypes->CheckConfig(*reverse, findings);
      if (Error err = findings.Err()) {
        std::string message = "invalid reverse tunnel config";
        // The first finding follows ": " and later ones "; ", so findings A and B give "invalid
        // reverse tunnel config: A; B".
        const char* sep = ": ";
        for (const common::config::Finding& f : findings.Findings()) {
          message += sep + f.String();
          sep = "; ";
        }
        co_await Fail(w, r, 400, std::move(message));
        co_return;
      }
    }
    config = std::move(reverse);
  } else {
    co_await Fail(w, r, 400, "Type must be \"forward\" or \"reverse\"");
    co_return;
  }

  Result<std::string> id = co_await shared->Options.Controller->CreateAndStartTunnel(config);
  // No error table is used here: a manager that has not been started gives 500 on create, where
  // the start route gives 503.
  if (!id.has_value()) {
    log::FromContext(r.Context()).Error().Err(id.error()).Msg("failed to create tunnel");
    co_await Fail(w, r, 500, "failed to create tunnel");
    co_return;
  }
  AddLogField(r, "tunnel_id", *id);
  json out = json::object();
  out["tunnel_id"] = *id;
  co_await Answer(w, 201, out);
}

}  // namespace

json TunnelStateResult::ToJSON() const {
  // The ordered type keeps insertion order, so clients see state, metadata, reason, next_retry_at.
  // The first two are written even when empty.
  json out = json::object();
  out["state"] = State;
  out["metadata"] = record::ToJson(Metadata);
  if (!Reason.empty()) out["reason"] = Reason;
  if (!NextRetryAt.empty()) out["next_retry_at"] = NextRetryAt;
  return out;
}

const std::vector<ErrorMapping>& StartErrorTable() {
  static const std::vector<ErrorMapping> table = {
      {&tunnels::ErrTunnelAlreadyRunning, 409, "tunnel is already running"},
      {&tunnels::ErrTunnelNotFound, 404, "tunnel not found"},
      {&tunnels::ErrManagerNotStarted, 503, "tunnel manager has not been started"},
  };
  return table;
}

const std::vector<ErrorMapping>& StopErrorTable() {
  static const std::vector<ErrorMapping> table = {
      {&tunnels::ErrTunnelIsNotRunning, 409, "tunnel is already stopped"},
      {&tunnels::ErrTunnelNotFound, 404, "tunnel not found"},
  };
  return table;
}

// Splits at the first ';' into the type and its parameters and checks both. Without a ';' find
// returns npos, and substr(0, npos) then takes the whole value. An empty value has no '/' and
// fails.
bool RequireJSONContentType(const phttp::Request& r) {
  std::string value = r.Header.Get("Content-Type");
  std::string_view v(value);
  size_t semi = v.find(';');
  std::string_view type = Trim(v.substr(0, semi));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) || !IsToken(type.substr(slash + 1)))
    return false;
  if (semi != std::string_view::npos && !ValidParameters(v.substr(semi + 1))) return false;
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json";
}

// The order of the tests matters. Registered wins even when nothing runs; after that a tunnel that
// does not run is "stopped" whatever its machine state. An empty optional equals no state, so a
// running tunnel without one, or in a state not listed such as kClosed, is "connecting".
std::string PublicTunnelState(bool running, std::optional<State> state) {
  if (state == State::kRegistered) return "registered";
  if (!running) return "stopped";
  if (state == State::kConnected) return "running";
  if (state == State::kClosing) return "stopping";
  if (state == State::kFailed) return "failed";
  return "connecting";
}

TunnelStateResource::TunnelStateResource(TunnelStateResourceOptions options) {
  // The checks read options, so they must come before the move below. ServerTypes may be null and
  // is not checked.
  BRINMOR_CHECK(options.Controller != nullptr, "the tunnel state resource needs a controller");
  BRINMOR_CHECK(options.Search != nullptr, "the tunnel state resource needs a search service");
  shared_ = std::make_shared<const StateShared>(StateShared{std::move(options)});
}

// Not a coroutine itself: it copies shared_ into the frame of BuildState, so the returned
// awaitable stays valid if the resource is destroyed.
asio::awaitable<std::optional<TunnelStateResult>> TunnelStateResource::BuildStateResult(std::string tunnel_id) const {
  return BuildState(shared_, std::move(tunnel_id));
}

phttp::HandlerPtr TunnelStateResource::GetTunnelState() const {
  return phttp::MakeHandler(std::bind_front(&ServeGetState, shared_));
}
phttp::HandlerPtr TunnelStateResource::PostTunnelState() const {
  return phttp::MakeHandler(std::bind_front(&ServePostState, shared_));
}
phttp::HandlerPtr TunnelStateResource::CreateTunnel() const {
  return phttp::MakeHandler(std::bind_front(&ServeCreate, shared_));
}

std::shared_ptr<TunnelStateResource> NewTunnelStateResource(TunnelStateResourceOptions options) {
  return std::make_shared<TunnelStateResource>(std::move(options));
}

}  // namespace brinmor::agent::management
