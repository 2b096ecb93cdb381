#pragma once

// A fake Docker Engine API on a Unix socket: the version routes, the list and inspect of
// containers (API version 1.43 only, with the `status` and `label` filters), and an events stream
// of newline-delimited JSON that the test drives by starting, killing and removing containers.
// Its methods may be called from any thread.
//
//   TaskGroup tasks(ex);
//   auto engine = fakes::DockerEngine::Start(tasks, dir + "/docker.sock");
//   (*engine)->Run({.ID = "abc", .Name = "/web-1", .Labels = {{"quarn.brinmor.enable", "true"}}});
//   co_await (*engine)->EventStreamsOpened(1)->Wait(ctx);
//   (*engine)->Die("abc");
//   (*engine)->EndEventStreams();

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

struct FakePort {
  int PrivatePort = 0;  // inside the container
  int PublicPort = 0;   // on the host; 0: not published
  std::string Type = "tcp";
};

struct FakeContainer {
  std::string ID = {};
  std::string Name = {};  // as the daemon reports it, with the leading "/"
  std::string Image = "example/image:1";
  std::map<std::string, std::string> Labels = {};
  std::vector<FakePort> Ports = {};
  std::vector<std::string> Networks = {"bridge"};
};

class DockerEngine {
 public:
  // The API version the fake speaks; requests under any other version prefix get 404.
  static constexpr const char* kApiVersion = "1.43";

  static Result<std::unique_ptr<DockerEngine>> Start(TaskGroup& tasks, std::string socket_path);
  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // "unix://" and the socket's path.
  std::string URL() const { return "unix://" + path_; }

  // A running container, without an event: it was there before anyone watched.
  void Add(FakeContainer container);
  // Adds it running and sends "start" to the event streams whose filters match.
  void Run(FakeContainer container);
  // Sends "die" and removes it.
  void Die(const std::string& id);
  // Sends "kill", "die" and "stop", then removes it.
  void Kill(const std::string& id);
  // Removes it without an event, as a change the watchers missed.
  void Remove(const std::string& id);
  // Ends every open events stream (a complete chunked answer), as a restarting daemon does.
  void EndEventStreams();
  // While false, every request is answered 500.
  void SetAvailable(bool available);

  // Set once n events streams have been opened in all (streams ended count too).
  std::shared_ptr<const Event> EventStreamsOpened(size_t n);
  // The targets of the requests, in arrival order ("/v1.43/containers/json?filters=...").
  std::vector<std::string> Requests() const;

  asio::awaitable<void> Stop();

  struct State;

 private:
  DockerEngine() = default;
  std::shared_ptr<State> state_;
  std::string path_;
};

}  // namespace brinmor::test::fakes
