/*
 * Asks a Docker daemon over HTTP, by unix socket or TCP, for the running containers that carry an
 * enabling label, and follows their starts and stops. Every call first goes through Settle, which
 * agrees on an API version once and keeps it in the shared State for the later request paths. List
 * entries and inspect answers have different shapes, and BuildInfo brings both to one
 * ContainerInfo. Watch spawns Follow, which lets FollowStream cut the events stream into lines and
 * Translate turn them into events, with an inspect for each start; when the stream ends, Follow
 * closes both channels.
 */
#include "agent/discovery/docker_client.h"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"

namespace brinmor::agent::discovery::docker {

namespace http = platform::http;
namespace pnet = platform::net;
using json = nlohmann::json;

namespace {

// Container identifiers are hexadecimal; anything else never goes into a request path.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Inspect puts the identifier into the URL unescaped, so a '/', '?' or '%' let through here
  // would change which request is made.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// "1.43" as (1, 43); none when it is not of that form.
std::optional<std::pair<int, int>> ParseVersion(std::string_view v) {
  // Both numbers must use up their whole side of the first dot, so "1", "1.x" and "1.43.2" give
  // none. As integer pairs, 1.9 sorts below 1.43, which a comparison of the texts would get wrong.
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int major = 0, minor = 0;
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (a.ec != std::errc() || a.ptr != v.data() + dot || b.ec != std::errc() || b.ptr != v.data() + v.size())
    return std::nullopt;
  return std::make_pair(major, minor);
}

// A missing key, a null and a value of another type all come back as the empty string, so callers
// test for empty only.
std::string StringAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null or absent labels give an empty map, and a label whose value is no string is dropped.
std::map<std::string, std::string> LabelsOf(const json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// Zero stands for a missing or non-integer number; for a port's host side that is also how an
// unpublished port is marked.
int IntAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

ContainerInfo BuildInfo(std::string id, const std::vector<std::string>& names, std::string image,
                        std::map<std::string, std::string> labels, const std::vector<PortBinding>& ports,
                        std::vector<std::string> networks) {
  ContainerInfo info;
  info.ID = std::move(id);
  // Reads info.ID, as id has been moved from by now. The first name wins and loses its leading
  // slash: "/web" becomes "web".
  info.Name = names.empty() ? info.ID : names.front();
  if (!names.empty() && info.Name.starts_with('/')) info.Name.erase(0, 1);
  info.Image = std::move(image);
  info.Labels = std::move(labels);
  std::set<std::tuple<int, int, std::string>> seen;
  for (const PortBinding& p : ports)
    if (seen.emplace(p.ContainerPort, p.HostPort, p.Protocol).second) info.Ports.push_back(p);
  info.Networks = std::move(networks);
  return info;
}

// Reads the object form of the inspect answer: {"53/udp": [{"HostPort": "5353"}]} gives (53, 5353,
// udp). Entries with an unusable container port are skipped without failing the rest.
std::vector<PortBinding> InspectPorts(const json& port_map) {
  std::vector<PortBinding> out;
  if (!port_map.is_object()) return out;
  for (const auto& [key, bindings] : port_map.items()) {
    // "80/tcp"
    size_t slash = key.find('/');
    // Without a slash, substr takes the whole key as the number, and the protocol falls back to
    // tcp.
    std::string_view number = std::string_view(key).substr(0, slash);
    std::string protocol = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
    int port = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), port);
    if (ec != std::errc() || ptr != number.data() + number.size() || port <= 0 || port > 65535) continue;
    // An exposed port that is not published has null or an empty list here; it is still reported,
    // with host port 0.
    if (!bindings.is_array() || bindings.empty()) {
      out.push_back({port, 0, protocol});
      continue;
    }
    for (const json& b : bindings) {
      const std::string text = b.is_object() ? StringAt(b, "HostPort") : std::string();
      int host_port = 0;
      if (!text.empty()) {
        auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), host_port);
        if (e != std::errc() || p != text.data() + text.size()) continue;  // invalid host port: left out
      }
      out.push_back({port, host_port, protocol});
    }
  }
  return out;
}

}  // namespace

// Parsing is told not to throw, so text that is no JSON yields an empty list, the same as a map
// without ports.
std::vector<PortBinding> ParseInspectPorts(const std::string& port_map_json) {
  json doc = json::parse(port_map_json, nullptr, false);
  return doc.is_discarded() ? std::vector<PortBinding>() : InspectPorts(doc);
}

// Held by shared pointer by the client and by its list and watch coroutines. New fills HTTP, Base
// and EnableLabel before the state is shared; Mu guards Version, which is written later.
struct Client::State {
  http::Client HTTP;
  std::string Base;  // "http://docker" or "http://host:port"
  std::string EnableLabel;

  std::mutex Mu;
  std::string Version;  // settled with the daemon; empty until then

  // Answers of status 200 as JSON; others as "HTTP <status>: <daemon's message>".
  asio::awaitable<Result<json>> GetJSON(Context ctx, std::string url, size_t limit) {
    // The timeout spans both the request and the reading of the body, so cancel is called only
    // after ReadBody or on a failed request.
    auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
    Result<http::Response> r = co_await HTTP.Get(rctx, url);
    if (!r) {
      cancel();
      co_return r.error();
    }
    Result<std::string> body = co_await r->ReadBody(limit);
    cancel();
    if (!body) co_return body.error();
    json doc = json::parse(*body, nullptr, false);
    // The status is looked at before the JSON is judged, so an error with a plain text body still
    // reports its status. A 404 with {"message": "no such container"} becomes "HTTP 404: no such
    // container".
    if (r->StatusCode != 200) {
      std::string message = doc.is_object() ? StringAt(doc, "message") : std::string();
      co_return Errorf("HTTP %d: %s", r->StatusCode, message.empty() ? r->Status : message);
    }
    if (doc.is_discarded()) co_return Error("invalid JSON in the daemon's answer");
    co_return doc;
  }

  // Picks the lower of the daemon's version and kMaxAPIVersion, and fails below kMinAPIVersion.
  // Were the maximum 1.43, a daemon at 1.41 would be spoken to as 1.41 and one at 1.50 as 1.43. A
  // failure is not stored, so the next call asks again.
  asio::awaitable<Result<std::string>> Settle(Context ctx) {
    {
      // The lock is let go before the request, as a mutex must not be held while a coroutine is
      // suspended. Callers that arrive together may each ask the daemon, and each stores its own
      // answer.
      std::lock_guard lock(Mu);
      if (!Version.empty()) co_return Version;
    }
    // This path has no version prefix because none is settled yet.
    Result<json> answer = co_await GetJSON(ctx, Base + "/version", kMaxInspectBytes);
    if (!answer) co_return Errorf("docker version: %w", answer.error());
    const std::string daemon = StringAt(*answer, "ApiVersion");
    auto have = ParseVersion(daemon);
    if (!have) co_return Errorf("docker version: the daemon reports API version %q", daemon);
    // Both limits are dereferenced unchecked, so the constants must keep the "major.minor" form.
    if (*have < *ParseVersion(kMinAPIVersion))
      co_return Errorf("docker daemon API version %s is too old; at least %s is needed", daemon, kMinAPIVersion);
    std::string version = *have < *ParseVersion(kMaxAPIVersion) ? daemon : std::string(kMaxAPIVersion);
    std::lock_guard lock(Mu);
    Version = version;
    co_return version;
  }

  // The versioned URL of path with the filters given as the `filters` parameter.
  std::string URL(const std::string& version, const std::string& path, const json& filters) const {
    std::string url = Base + "/v" + version + path;
    // Inspect passes nullptr, which becomes a JSON null and leaves the query out.
    if (!filters.is_null()) url += "?filters=" + http::QueryEscape(filters.dump());
    return url;
  }

  asio::awaitable<Result<ContainerInfo>> Inspect(Context ctx, std::string id) {
    if (!ValidID(id)) co_return Errorf("invalid container identifier %q", id);
    BRINMOR_CO_TRY_ASSIGN(std::string version, co_await Settle(ctx));
    BRINMOR_CO_TRY_ASSIGN(json c, co_await GetJSON(ctx, URL(version, "/containers/" + id + "/json", nullptr),
                                                   kMaxInspectBytes));
    if (!c.is_object()) co_return Error("the daemon's answer is no container");
    // value() throws on anything but an object, hence the check above. It uses the default only
    // for an absent key: a null "Config" stays null, which is why config and settings are tested
    // again below.
    const json config = c.value("Config", json::object());
    const json settings = c.value("NetworkSettings", json::object());
    std::vector<PortBinding> ports;
    if (settings.is_object()) ports = InspectPorts(settings.value("Ports", json()));
    std::vector<std::string> networks;
    if (settings.is_object() && settings.contains("Networks") && settings["Networks"].is_object())
      for (const auto& [name, _] : settings["Networks"].items()) networks.push_back(name);
    std::vector<std::string> names;
    if (std::string name = StringAt(c, "Name"); !name.empty()) names.push_back(std::move(name));
    co_return BuildInfo(std::move(id), names, config.is_object() ? StringAt(config, "Image") : std::string(),
                        LabelsOf(config.is_object() ? config.value("Labels", json()) : json()), ports,
                        std::move(networks));
  }

  // A message of the events stream as an event; none for an action that is no start or stop.
  asio::awaitable<Result<std::optional<ContainerEvent>>> Translate(Context ctx, std::string line) {
    json message = json::parse(line, nullptr, false);
    if (!message.is_object()) co_return Error("docker event: invalid JSON message");
    // The action and the identifier are each looked up in two places: "Action" and "Actor.ID"
    // first, then the top-level "status" and "id".
    std::string action = StringAt(message, "Action");
    if (action.empty()) action = StringAt(message, "status");
    std::string id;
    if (auto actor = message.find("Actor"); actor != message.end() && actor->is_object()) id = StringAt(*actor, "ID");
    if (id.empty()) id = StringAt(message, "id");
    // A stop event carries the identifier alone, with no inspect. One container going down can
    // send several of these actions, so receivers must accept repeated stops for the same
    // identifier.
    if (action == "die" || action == "kill" || action == "stop") {
      ContainerEvent e;
      e.Action = ContainerAction::kStop;
      e.Container.ID = std::move(id);
      co_return std::optional<ContainerEvent>(std::move(e));
    }
    if (action != "start") co_return std::optional<ContainerEvent>();
    Result<ContainerInfo> info = co_await Inspect(ctx, id);
    if (!info) co_return Errorf("docker inspect %s: %w", id, info.error());
    co_return std::optional<ContainerEvent>(ContainerEvent{ContainerAction::kStart, std::move(*info)});
  }
};

namespace {

using StatePtr = std::shared_ptr<Client::State>;

// Built outside the coroutines: g++ 12 mishandles braced lists of literals inside one.
json EventFilters(const std::string& enable_label) {
  // Nested pairs that begin with a string become a JSON object, here {"type": ["container"], ...},
  // the map of lists that the daemon takes as filters.
  return {{"type", {"container"}}, {"event", {"start", "stop", "die", "kill"}}, {"label", {enable_label}}};
}

json ListFilters(const std::string& enable_label) { return {{"status", {"running"}}, {"label", {enable_label}}}; }

// Reads the events stream until it ends; returns the error that ended it (the context's when it
// was the context).
asio::awaitable<Error> FollowStream(StatePtr st, Context ctx, ContainerWatch w) {
  Result<std::string> version = co_await st->Settle(ctx);
  if (!version) co_return version.error();
  const json filters = EventFilters(st->EnableLabel);
  // Calls HTTP.Get directly instead of GetJSON, whose timeout and whole-body read would not suit a
  // stream that stays open.
  Result<http::Response> r = co_await st->HTTP.Get(ctx, st->URL(*version, "/events", filters));
  if (!r) co_return ctx.Err() ? ctx.Err() : Errorf("docker events: %w", r.error());
  if (r->StatusCode != 200) {
    Result<std::string> body = co_await r->ReadBody(kMaxInspectBytes);
    json doc = json::parse(body.value_or(""), nullptr, false);
    std::string message = doc.is_object() ? StringAt(doc, "message") : std::string();
    co_return Errorf("docker events: HTTP %d: %s", r->StatusCode, message.empty() ? r->Status : message);
  }
  w.Following->Set();
  std::string pending;
  std::vector<uint8_t> buf(16 << 10);
  for (;;) {
    // Handles every complete line in pending and keeps the unfinished tail for the next read. With
    // "A\nB\nC", A and B are handled, start ends at 4, and the erase leaves "C".
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      Result<std::optional<ContainerEvent>> event = co_await st->Translate(ctx, std::move(line));
      // Checked before the event's own error, so that an inspect cut short by cancellation ends
      // the stream instead of being reported as a bad event.
      if (ctx.Err()) co_return ctx.Err();
      if (!event) {
        // One bad message or failed inspect is reported and passed over; the stream goes on.
        w.Errors.TrySend(event.error());
        continue;
      }
      if (!*event) continue;
      // The next read waits until this send is done, which keeps events in the daemon's order.
      if (Status sent = co_await w.Events.Send(ctx, std::move(**event)); !sent) co_return sent.error();
    }
    pending.erase(0, start);
    // Only the unfinished tail is measured here, so the limit bounds what is buffered for one
    // message and not the total of a burst of short ones.
    if (pending.size() > kMaxEventBytes) co_return Errorf("docker events: a message is longer than %d bytes",
                                                          static_cast<int>(kMaxEventBytes));
    Result<size_t> n = co_await r->Body->Read(pnet::MutableBytes(buf.data(), buf.size()));
    if (!n) {
      if (ctx.Err()) co_return ctx.Err();
      if (n.error().Is(pnet::ErrEOF)) co_return Error("docker events: the daemon ended the stream");
      co_return Errorf("docker events: %w", n.error());
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<void> Follow(StatePtr st, Context ctx, CancelFunc end, Context::Registration stop_with_client,
                             ContainerWatch w) {
  // FollowStream returns only with an error, which has to be sent before Errors is closed.
  Error ended = co_await FollowStream(st, ctx, w);
  w.Errors.TrySend(std::move(ended));
  w.Errors.Close();
  w.Events.Close();
  // Set here too, so that a waiter is released when the stream never opened; Following alone
  // therefore does not prove that events are flowing.
  w.Following->Set();
  stop_with_client.Release();
  end();
}

}  // namespace

Client::Client(std::shared_ptr<State> state, asio::any_io_executor executor)
    : state_(std::move(state)), tasks_(std::move(executor)) {}

Client::~Client() = default;

// Checks the address and builds the state without contacting the daemon; an unreachable or too old
// daemon shows up at the first call that settles the version.
Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  BRINMOR_CHECK(static_cast<bool>(options.Executor), "a docker client needs an executor");
  const std::string socket = options.Socket.empty() ? std::string(kDefaultSocket) : options.Socket;
  const size_t sep = socket.find("://");
  if (sep == std::string::npos)
    return Errorf("failed to create docker client: %w", Errorf("unable to parse docker host %q", socket));
  const std::string scheme = socket.substr(0, sep);
  const std::string address = socket.substr(sep + 3);
  http::ClientConfig config;
  config.Proxy = nullptr;  // the daemon is never reached through the environment's proxy
  config.UserAgent = "brinmor-agent";
  config.MaxIdleConnsPerHost = 2;
  std::string base;
  if (scheme == "unix") {
    if (address.empty() || address.front() != '/')
      return Errorf("failed to create docker client: %w", Errorf("invalid unix socket path %q", address));
    // The dialer ignores the host and port it is given and opens the socket path, so "docker" in
    // the base URL is just a placeholder.
    config.Dial = [path = address](Context ctx, std::string, std::string) { return pnet::Dial(ctx, "unix", path); };
    base = "http://docker";
  } else if (scheme == "tcp" || scheme == "http") {
    Result<pnet::HostPort> hp = pnet::SplitHostPort(address);
    if (!hp || hp->Host.empty())
      return Errorf("failed to create docker client: %w", Errorf("invalid docker host address %q", address));
    base = "http://" + pnet::JoinHostPort(hp->Host, hp->Port);
  } else {
    return Errorf("failed to create docker client: %w", Errorf("unsupported docker host scheme %q", scheme));
  }
  auto state = std::make_shared<State>();
  state->HTTP = http::Client(std::move(config));
  state->Base = std::move(base);
  state->EnableLabel = std::move(options.EnableLabel);
  return std::shared_ptr<Client>(new Client(std::move(state), std::move(options.Executor)));
}

asio::awaitable<Result<std::string>> Client::APIVersion(Context ctx) { return state_->Settle(std::move(ctx)); }

asio::awaitable<Result<std::vector<ContainerInfo>>> Client::ListRunning(Context ctx) {
  // A copy of its own keeps the state alive across the suspensions below.
  StatePtr st = state_;
  Result<std::string> version = co_await st->Settle(ctx);
  if (!version) co_return Errorf("docker container list: %w", version.error());
  const json filters = ListFilters(st->EnableLabel);
  Result<json> list = co_await st->GetJSON(ctx, st->URL(*version, "/containers/json", filters), kMaxListBytes);
  if (!list) co_return Errorf("docker container list: %w", list.error());
  if (!list->is_array()) co_return Errorf("docker container list: %w", Error("the daemon's answer is no list"));
  std::vector<ContainerInfo> out;
  for (const json& c : *list) {
    if (!c.is_object()) continue;
    std::vector<std::string> names;
    if (auto it = c.find("Names"); it != c.end() && it->is_array())
      for (const json& n : *it)
        if (n.is_string()) names.push_back(n.get<std::string>());
    std::vector<PortBinding> ports;
    // Here ports are a flat array of objects with numbers, unlike the map in the inspect answer.
    // An absent "PublicPort" gives host port 0.
    if (auto it = c.find("Ports"); it != c.end() && it->is_array())
      for (const json& p : *it)
        if (p.is_object()) ports.push_back({IntAt(p, "PrivatePort"), IntAt(p, "PublicPort"), StringAt(p, "Type")});
    // Networks stay empty for listed containers; only Inspect fills them.
    out.push_back(BuildInfo(StringAt(c, "Id"), names, StringAt(c, "Image"), LabelsOf(c.value("Labels", json())),
                            ports, {}));
  }
  co_return out;
}

ContainerWatch Client::Watch(Context ctx) {
  ContainerWatch w{common::pubsub::Chan<ContainerEvent>::Make(0), common::pubsub::Chan<Error>::Make(1),
                   std::make_shared<Event>()};
  auto [watch_ctx, end] = WithCancel(ctx);
  // The follower ends with the watch's context or with this client, whichever ends first.
  Context::Registration stop_with_client = tasks_.Ctx().OnDone(end);
  // Returns without waiting for the stream to open; Follow gets copies of the channels and the
  // state, so it does not depend on the caller's value.
  tasks_.Spawn(Follow(state_, watch_ctx, end, std::move(stop_with_client), w));
  return w;
}

}  // namespace brinmor::agent::discovery::docker
