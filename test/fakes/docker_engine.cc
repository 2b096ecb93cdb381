/*
 * Serves a small part of the Docker Engine API on a unix socket, from a list of containers that
 * the test edits. Serve logs the request and routes it: ping and version without a prefix; events,
 * list and inspect below the API version. Run, Die and Kill publish events into the queue of each
 * matching open stream, and StreamEvents carries its queue to the client. All of this state sits
 * in one Data under mu, and no handler waits on the network while it holds the lock.
 */
#include "test/fakes/docker_engine.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/pubsub/chan.h"
#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"
#include "test/fakes/serve.h"

namespace brinmor::test::fakes {

namespace http = platform::http;
using json = nlohmann::ordered_json;

namespace {

// The filters of a request: name to the values asked for (any of them matches).
using Filters = std::map<std::string, std::vector<std::string>>;

// Both {"label":["a=1"]} and {"label":{"a=1":true}} give label -> ["a=1"]. Empty text, or text
// that is not a JSON object, gives no filters, and so does a name with an empty list; a missing
// filter matches everything.
Filters ParseFilters(const std::string& text) {
  Filters out;
  if (text.empty()) return out;
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [name, values] : doc.items()) {
    // The list form, and the older {"value": true} form.
    if (values.is_array()) {
      for (const auto& v : values)
        if (v.is_string()) out[name].push_back(v.get<std::string>());
    } else if (values.is_object()) {
      for (const auto& [v, on] : values.items())
        if (on == true) out[name].push_back(v);
    }
  }
  return out;
}

// Every label filter ("key" or "key=value") holds.
bool LabelsMatch(const Filters& filters, const std::map<std::string, std::string>& labels) {
  auto it = filters.find("label");
  if (it == filters.end()) return true;
  for (const std::string& want : it->second) {
    size_t eq = want.find('=');
    // Without a '=' eq is npos and substr takes the whole text as the key. Only the first '='
    // splits: "a=b=c" asks for the key "a" with the value "b=c".
    auto label = labels.find(want.substr(0, eq));
    if (label == labels.end()) return false;
    if (eq != std::string::npos && label->second != want.substr(eq + 1)) return false;
  }
  return true;
}

// One equal value is enough here, whereas LabelsMatch needs all of its values to hold.
bool AnyOf(const Filters& filters, const std::string& name, const std::string& value) {
  auto it = filters.find(name);
  if (it == filters.end()) return true;
  for (const std::string& v : it->second)
    if (v == value) return true;
  return false;
}

// One open events request. Publish fills lines under mu, and StreamEvents empties it.
struct Stream {
  Filters filters;
  common::pubsub::Chan<std::string> lines = common::pubsub::Chan<std::string>::Make(4096);
};

// A caller of EventStreamsOpened whose count has not been reached yet.
struct Waiter {
  size_t count;
  std::shared_ptr<Event> reached;
};

struct Data {
  mutable std::mutex mu;
  bool available = true;
  std::vector<FakeContainer> containers;  // in creation order
  std::vector<std::shared_ptr<Stream>> streams;
  // Counts the streams ever opened and does not go down when one ends, so a test can wait for a
  // reconnect as the second stream.
  size_t opened = 0;
  std::vector<Waiter> waiters;
  std::vector<std::string> requests;

  // Takes the full ID or a prefix of at least 12 characters; a shorter prefix finds nothing. The
  // caller must hold mu for as long as it uses the pointer, which points into containers and does
  // not outlive a change to that vector.
  const FakeContainer* Find(const std::string& id) const {
    for (const FakeContainer& c : containers)
      if (c.ID == id || (id.size() >= 12 && c.ID.starts_with(id))) return &c;
    return nullptr;
  }

  // Under mu.
  void Publish(const std::string& action, const FakeContainer& c) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    json attributes = json::object();
    // Labels go in first, so a label called "image" or "name" gives way to the container's own
    // value.
    for (const auto& [k, v] : c.Labels) attributes[k] = v;
    attributes["image"] = c.Image;
    // Events give the name without its leading slash, "/web" as "web"; the list and inspect
    // answers keep the name as the test wrote it.
    attributes["name"] = c.Name.starts_with('/') ? c.Name.substr(1) : c.Name;
    // The action, ID and image appear both at the top level and under Action, Actor or its
    // attributes, so a client can read either form.
    json message = {{"status", action},
                    {"id", c.ID},
                    {"from", c.Image},
                    {"Type", "container"},
                    {"Action", action},
                    {"Actor", {{"ID", c.ID}, {"Attributes", attributes}}},
                    {"scope", "local"},
                    {"time", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
                    {"timeNano", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()}};
    // The newline marks the end of a message in the unbroken stream.
    const std::string line = message.dump() + "\n";
    for (const auto& s : streams)
      if (AnyOf(s->filters, "type", "container") && AnyOf(s->filters, "event", action) &&
          LabelsMatch(s->filters, c.Labels))
        s->lines.TrySend(line);
  }
};

json ListEntry(const FakeContainer& c) {
  json ports = json::array();
  for (const FakePort& p : c.Ports) {
    json port = {{"PrivatePort", p.PrivatePort}, {"Type", p.Type}};
    // A port that is not published has neither an IP nor a PublicPort member.
    if (p.PublicPort > 0) {
      port["IP"] = "0.0.0.0";
      port["PublicPort"] = p.PublicPort;
    }
    ports.push_back(port);
  }
  return {{"Id", c.ID}, {"Names", c.Name.empty() ? json::array() : json::array({c.Name})}, {"Image", c.Image}, {"Labels", c.Labels},
          {"Ports", ports}, {"State", "running"}, {"Status", "Up 1 second"}};
}

// Unlike the list, ports are an object keyed by port and protocol, such as "80/tcp", with null for
// an unpublished port and an array of bindings for a published one.
json InspectEntry(const FakeContainer& c) {
  json ports = json::object();
  for (const FakePort& p : c.Ports) {
    const std::string key = std::to_string(p.PrivatePort) + "/" + p.Type;
    if (p.PublicPort == 0) {
      // Bindings already gathered under this key must not be overwritten with null.
      if (!ports.contains(key)) ports[key] = nullptr;
      continue;
    }
    // Private port 80 over tcp, given first unpublished and then with public ports 8080 and 8081,
    // goes from null to an array with two bindings.
    if (!ports.contains(key) || ports[key].is_null()) ports[key] = json::array();
    ports[key].push_back({{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(p.PublicPort)}});
  }
  json networks = json::object();
  for (const std::string& n : c.Networks) networks[n] = json::object();
  return {{"Id", c.ID},
          {"Name", c.Name},
          {"State", {{"Status", "running"}, {"Running", true}}},
          {"Config", {{"Image", c.Image}, {"Labels", c.Labels}}},
          {"NetworkSettings", {{"Ports", ports}, {"Networks", networks}}}};
}

// Built outside the coroutines: g++ 12 mishandles braced lists of literals inside one.
std::string VersionAnswer() {
  // ApiVersion is the constant that Serve expects in the path, so a client that adopts this
  // version asks for paths that are served.
  json version = {{"Version", "24.0.0-fake"}, {"ApiVersion", DockerEngine::kApiVersion}, {"MinAPIVersion", "1.12"},
                  {"Os", "linux"}, {"Arch", "amd64"}};
  return version.dump();
}

std::string MessageAnswer(const std::string& message) { return json({{"message", message}}).dump(); }

asio::awaitable<void> Answer(http::ResponseWriter& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Api-Version", DockerEngine::kApiVersion);
  w.WriteHeader(status);
  (void)co_await w.WriteString(std::move(body));
}

// Lives as long as the events request does. The stream is registered first, then the headers are
// flushed, then the waiting tests are told; events published in between wait in the queue.
asio::awaitable<void> StreamEvents(std::shared_ptr<Data> data, http::ResponseWriter& w, http::Request& r) {
  auto stream = std::make_shared<Stream>();
  stream->filters = ParseFilters(r.QueryValue("filters"));
  std::vector<std::shared_ptr<Event>> reached;
  {
    std::lock_guard lock(data->mu);
    data->streams.push_back(stream);
    ++data->opened;
    // Takes out the waiters whose count is now met: when opened becomes 2, those for 1 and 2 leave
    // and one for 3 stays. Their events are set later, outside the lock.
    std::erase_if(data->waiters, [&](const Waiter& waiter) {
      if (data->opened < waiter.count) return false;
      reached.push_back(waiter.reached);
      return true;
    });
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Api-Version", DockerEngine::kApiVersion);
  w.WriteHeader(200);
  // Without this flush the client might not see the headers until the first event, which may never
  // come.
  Status flushed = co_await w.Flush();
  // Opened once the client can see the answer begin: events sent from now on reach it.
  for (auto& e : reached) e->Set();
  while (flushed) {
    // Fails when the request's context ends or EndEventStreams closes the queue; either way the
    // loop ends.
    Result<std::string> line = co_await stream->lines.Receive(r.Context());
    if (!line) break;
    if (Status wrote = co_await w.WriteString(std::move(*line)); !wrote) break;
    // Flushed line by line, so that an event does not sit in a buffer until the next one.
    flushed = co_await w.Flush();
  }
  // The loop is left by break and not by return, so each way out of it comes here and Publish
  // stops filling a queue that nobody reads.
  std::lock_guard lock(data->mu);
  std::erase(data->streams, stream);
}

asio::awaitable<void> Serve(std::shared_ptr<Data> data, http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.URL.Path;
  bool available;
  {
    std::lock_guard lock(data->mu);
    // Logged before the checks, so requests refused while unavailable show up in Requests too.
    data->requests.push_back(r.RequestURI);
    available = data->available;
  }
  // Applies to the ping as well. Event streams that are already open are past this point and carry
  // on.
  if (!available) {
    co_await Answer(w, 500, std::string(R"({"message":"the daemon is not available"})"));
    co_return;
  }
  if (r.Method != "GET") {
    co_await Answer(w, 405, std::string(R"({"message":"method not allowed"})"));
    co_return;
  }
  if (path == "/_ping") {
    w.Header().Set("Api-Version", DockerEngine::kApiVersion);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)co_await w.WriteString("OK");
    co_return;
  }
  if (path == "/version") {
    {
    co_await Answer(w, 200, VersionAnswer());
    co_return;
  }
  }
  const std::string prefix = std::string("/v") + DockerEngine::kApiVersion;
  // A path under another API version gets a 404, as does an unversioned one other than ping and
  // version.
  if (!path.starts_with(prefix + "/")) {
    co_await Answer(w, 404, std::string(R"({"message":"page not found"})"));
    co_return;
  }
  // Keeps the slash after the version, so the routes below start with "/".
  const std::string rest = path.substr(prefix.size());
  if (rest == "/events") {
    co_await StreamEvents(data, w, r);
    co_return;
  }
  // Has to be tested before the inspect route, because "/containers/json" also starts with
  // "/containers/" and ends with "/json".
  if (rest == "/containers/json") {
    const Filters filters = ParseFilters(r.QueryValue("filters"));
    json list = json::array();
    {
      std::lock_guard lock(data->mu);
      // Containers in the list count as running, so a status filter that does not name "running"
      // gives an empty list.
      for (const FakeContainer& c : data->containers)
        if (AnyOf(filters, "status", "running") && LabelsMatch(filters, c.Labels)) list.push_back(ListEntry(c));
    }
    {
    co_await Answer(w, 200, list.dump());
    co_return;
  }
  }
  if (rest.starts_with("/containers/") && rest.ends_with("/json")) {
    // 12 is the length of "/containers/" and 5 that of "/json": "/containers/abc/json" has 20
    // characters, which leaves 3 for "abc".
    const std::string id = rest.substr(12, rest.size() - 12 - 5);
    json found;
    {
      std::lock_guard lock(data->mu);
      // The entry is built under the lock, as the pointer is good only there; found stays null for
      // an unknown ID.
      if (const FakeContainer* c = data->Find(id)) found = InspectEntry(*c);
    }
    if (found.is_null()) {
    co_await Answer(w, 404, MessageAnswer("No such container: " + id));
    co_return;
  }
    {
    co_await Answer(w, 200, found.dump());
    co_return;
  }
  }
  {
    co_await Answer(w, 404, std::string(R"({"message":"page not found"})"));
    co_return;
  }
}

}  // namespace

struct DockerEngine::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

Result<std::unique_ptr<DockerEngine>> DockerEngine::Start(TaskGroup& tasks, std::string socket_path) {
  BRINMOR_TRY_ASSIGN(platform::net::ListenerPtr listener, platform::net::Listen(tasks.Executor(), "unix", socket_path));
  std::unique_ptr<DockerEngine> engine(new DockerEngine());
  engine->state_ = std::make_shared<State>();
  engine->path_ = std::move(socket_path);
  auto& s = *engine->state_;
  // The handler shares Data alone and not the State, so it does not keep the server alive through
  // a cycle.
  BRINMOR_TRY(s.mux->HandleFunc("/", std::bind_front(&Serve, s.data)));
  s.server = ServeHTTP(tasks, std::move(listener), s.mux);
  return engine;
}

// Closing the queues ends the StreamEvents loops that wait on them; each handler keeps Data alive
// through its own pointer until it is done.
DockerEngine::~DockerEngine() {
  if (state_ && state_->server) state_->server->Close();
  EndEventStreams();
}

// Sends no event, as for a container that was running before the client began to watch; clients
// find it by listing.
void DockerEngine::Add(FakeContainer container) {
  std::lock_guard lock(state_->data->mu);
  state_->data->containers.push_back(std::move(container));
}

// The container is in the list before "start" goes out, so a client that inspects it on that event
// finds it.
void DockerEngine::Run(FakeContainer container) {
  std::lock_guard lock(state_->data->mu);
  state_->data->containers.push_back(std::move(container));
  state_->data->Publish("start", state_->data->containers.back());
}

void DockerEngine::Die(const std::string& id) {
  std::lock_guard lock(state_->data->mu);
  // Published before the erase, because the message is built from the container's labels, image
  // and name. An unknown ID sends nothing.
  if (const FakeContainer* c = state_->data->Find(id)) state_->data->Publish("die", *c);
  std::erase_if(state_->data->containers, [&](const FakeContainer& c) { return c.ID == id; });
}

// Like Die, but sends "kill", "die" and "stop" in that order, so a client sees three events for
// one container.
void DockerEngine::Kill(const std::string& id) {
  std::lock_guard lock(state_->data->mu);
  if (const FakeContainer* c = state_->data->Find(id))
    for (const char* action : {"kill", "die", "stop"}) state_->data->Publish(action, *c);
  std::erase_if(state_->data->containers, [&](const FakeContainer& c) { return c.ID == id; });
}

// Takes the container away without an event, so a client notices only when it lists or inspects
// again.
void DockerEngine::Remove(const std::string& id) {
  std::lock_guard lock(state_->data->mu);
  std::erase_if(state_->data->containers, [&](const FakeContainer& c) { return c.ID == id; });
}

// Ends the streams now open while the engine goes on serving, so a client can reconnect. Each
// stream takes itself off the list when its handler ends. The null check is for the destructor.
void DockerEngine::EndEventStreams() {
  if (!state_) return;
  std::lock_guard lock(state_->data->mu);
  for (const auto& s : state_->data->streams) s->lines.Close();
}

void DockerEngine::SetAvailable(bool available) {
  std::lock_guard lock(state_->data->mu);
  state_->data->available = available;
}

// The count runs from the start of the engine. If n streams have already been opened, the event
// comes back set; checking and queuing under one lock means that no opening slips in between.
std::shared_ptr<const Event> DockerEngine::EventStreamsOpened(size_t n) {
  auto reached = std::make_shared<Event>();
  std::lock_guard lock(state_->data->mu);
  if (state_->data->opened >= n) reached->Set();
  else state_->data->waiters.push_back({n, reached});
  return reached;
}

std::vector<std::string> DockerEngine::Requests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->requests;
}

asio::awaitable<void> DockerEngine::Stop() {
  // An events request stays open until its client leaves, so the queues are closed first;
  // otherwise Shutdown could use up its five seconds on them.
  EndEventStreams();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
