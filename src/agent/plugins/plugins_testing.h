#pragma once

// Stand-ins for what the plug-in host drives in its tests: the process framework (processes
// that start, fail or exit as a script says), the protocol client of a process, a clock whose
// waits end at once, and release folders written to a temporary folder.

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "agent/plugins/manager.h"
#include "platform/base/event.h"
#include "platform/net/conn.h"
#include "platform/base/testing/temp_dir.h"
#include "plugin/framework/launcher.h"
#include "plugin/manifest/keys.h"
#include "plugin/manifest/manifest.h"
#include "plugin/manifest/signature.h"
#include "plugin/manifest/testing/release.h"
#include "plugin/protocol/client.h"
#include "tunnel/model/retry.h"

namespace brinmor::agent::plugins::testing {

// Now() is set by the test; every wait ends at once and is recorded.
class FakeClock final : public tunnel::model::RetryClock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      now_ += per_sleep_.Chrono();
    }
    if (ctx.Err()) co_return ctx.Err();
    co_return Ok();
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d.Chrono();
  }
  // Every later wait also moves the time on by d.
  void AdvancePerSleep(Duration d) {
    std::lock_guard lock(mu_);
    per_sleep_ = d;
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_ = Clock::now();
  Duration per_sleep_;
  std::vector<Duration> waits_;
};

// Frames one way between the two ends of a fake stream; unbounded.
class FrameQueue {
 public:
  void Push(plugin::protocol::ConnFrame frame) {
    std::shared_ptr<Event> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      frames_.push_back(std::move(frame));
      wake = std::exchange(wake_, std::make_shared<Event>());
    }
    wake->Set();
  }
  // No more frames: the reader gets ErrEOF after those queued.
  void Close() {
    std::shared_ptr<Event> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = std::exchange(wake_, std::make_shared<Event>());
    }
    wake->Set();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  static asio::awaitable<Result<plugin::protocol::ConnFrame>> Pop(std::shared_ptr<FrameQueue> q) {
    while (true) {
      std::shared_ptr<Event> wake;
      {
        std::lock_guard lock(q->mu_);
        if (!q->frames_.empty()) {
          plugin::protocol::ConnFrame f = std::move(q->frames_.front());
          q->frames_.pop_front();
          co_return f;
        }
        if (q->closed_) co_return Error(platform::net::ErrEOF);
        wake = q->wake_;
      }
      (void)co_await wake->Wait(Background());
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<plugin::protocol::ConnFrame> frames_;
  bool closed_ = false;
  std::shared_ptr<Event> wake_ = std::make_shared<Event>();
};

// The agent's end of a fake ServeConn stream.
class FakeClientStream final : public plugin::protocol::ClientFrameStream {
 public:
  FakeClientStream(std::shared_ptr<FrameQueue> in, std::shared_ptr<FrameQueue> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  asio::awaitable<Result<plugin::protocol::ConnFrame>> Recv() override { co_return co_await FrameQueue::Pop(in_); }
  asio::awaitable<Status> Send(plugin::protocol::ConnFrame frame) override {
    if (out_->Closed()) co_return Error("stream closed");
    out_->Push(std::move(frame));
    co_return Ok();
  }
  void CloseSend() override { out_->Close(); }
  void Cancel() override {
    cancelled_ = true;
    in_->Close();
    out_->Close();
  }
  bool Cancelled() const { return cancelled_; }

 private:
  std::shared_ptr<FrameQueue> in_, out_;
  std::atomic<bool> cancelled_{false};
};

// The plug-in's end of a fake stream; Finish ends the stream from the plug-in's side.
class FakeServerStream final : public plugin::protocol::FrameStream {
 public:
  FakeServerStream(std::shared_ptr<FrameQueue> in, std::shared_ptr<FrameQueue> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  asio::awaitable<Result<plugin::protocol::ConnFrame>> Recv() override { co_return co_await FrameQueue::Pop(in_); }
  asio::awaitable<Status> Send(plugin::protocol::ConnFrame frame) override {
    if (out_->Closed()) co_return Error("stream closed");
    out_->Push(std::move(frame));
    co_return Ok();
  }
  void Finish() { out_->Close(); }

 private:
  std::shared_ptr<FrameQueue> in_, out_;
};

// The streams a fake process was asked for, in order, their plug-in ends waiting to be taken.
class StreamTaker {
 public:
  std::shared_ptr<plugin::protocol::ClientFrameStream> Open() {
    auto to_plugin = std::make_shared<FrameQueue>();
    auto to_agent = std::make_shared<FrameQueue>();
    auto server = std::make_shared<FakeServerStream>(to_plugin, to_agent);
    auto client = std::make_shared<FakeClientStream>(to_agent, to_plugin);
    std::shared_ptr<Event> wake;
    {
      std::lock_guard lock(mu_);
      opened_.push_back(server);
      wake = std::exchange(wake_, std::make_shared<Event>());
    }
    wake->Set();
    return client;
  }
  // The next stream's plug-in end; null when none came within the context.
  static asio::awaitable<std::shared_ptr<FakeServerStream>> Next(std::shared_ptr<StreamTaker> t, Context ctx) {
    while (true) {
      std::shared_ptr<Event> wake;
      {
        std::lock_guard lock(t->mu_);
        if (!t->opened_.empty()) {
          auto s = t->opened_.front();
          t->opened_.pop_front();
          co_return s;
        }
        wake = t->wake_;
      }
      if (!co_await wake->Wait(ctx)) co_return nullptr;
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<FakeServerStream>> opened_;
  std::shared_ptr<Event> wake_ = std::make_shared<Event>();
};

// The protocol client of one fake process. Each operation answers through a replaceable
// function; CloseInstance calls are counted.
class FakeRPC final : public plugin::protocol::TunnelPluginClient {
 public:
  using CreateFunc = std::function<Result<plugin::protocol::CreateInstanceResponse>(const plugin::protocol::CreateInstanceRequest&)>;
  using StatusFunc = std::function<Result<plugin::protocol::ExtensionStatusResponse>(const plugin::protocol::ExtensionStatusRequest&)>;
  using StreamFunc = std::function<Result<std::shared_ptr<plugin::protocol::ClientFrameStream>>()>;

  plugin::protocol::DescribeResponse Described;  // what Describe answers
  Error DescribeError;                   // when set, Describe fails with it
  CreateFunc Create = [](const plugin::protocol::CreateInstanceRequest& req) -> Result<plugin::protocol::CreateInstanceResponse> {
    plugin::protocol::CreateInstanceResponse r;
    r.set_instance_id("instance-of-" + req.tunnel_id());
    return r;
  };
  StatusFunc ExtStatus;
  StreamFunc Stream;
  std::atomic<int> Closed{0};    // CloseInstance calls
  std::atomic<int> Creates{0};   // CreateInstance calls
  std::vector<plugin::protocol::CreateInstanceRequest> CreateRequests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  asio::awaitable<Result<plugin::protocol::DescribeResponse>> Describe(Context, plugin::protocol::DescribeRequest) override {
    if (DescribeError) co_return DescribeError;
    co_return Described;
  }
  asio::awaitable<Result<plugin::protocol::CreateInstanceResponse>> CreateInstance(Context,
                                                                           plugin::protocol::CreateInstanceRequest req) override {
    Creates++;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    co_return Create(req);
  }
  asio::awaitable<Result<plugin::protocol::CloseInstanceResponse>> CloseInstance(Context,
                                                                         plugin::protocol::CloseInstanceRequest) override {
    Closed++;
    co_return plugin::protocol::CloseInstanceResponse();
  }
  asio::awaitable<Result<plugin::protocol::ExtensionStatusResponse>> ExtensionStatus(
      Context, plugin::protocol::ExtensionStatusRequest req) override {
    if (!ExtStatus) co_return Error("no extension");
    co_return ExtStatus(req);
  }
  asio::awaitable<Result<std::shared_ptr<plugin::protocol::ClientFrameStream>>> ServeConn(Context) override {
    if (!Stream) co_return Error("no streams");
    co_return Stream();
  }

 private:
  mutable std::mutex mu_;
  std::vector<plugin::protocol::CreateInstanceRequest> requests_;
};

// A process of the fake framework: its start succeeds or fails as it was told; Kill and Exit
// end it.
class FakeProcess final : public plugin::framework::PluginClient {
 public:
  FakeProcess(plugin::framework::LaunchSettings settings, Error start_error, std::shared_ptr<FakeRPC> rpc,
              std::shared_ptr<Event> gate)
      : settings_(std::move(settings)), start_error_(std::move(start_error)), rpc_(std::move(rpc)),
        gate_(std::move(gate)) {}

  asio::awaitable<Status> Start(Context ctx) override {
    starting_.Set();
    if (gate_) {
      Status opened = co_await gate_->Wait(ctx);
      if (!opened) co_return opened.error();
    }
    started_ = true;
    if (start_error_) co_return start_error_;
    co_return Ok();
  }
  plugin::protocol::TunnelPluginClientPtr Dispense() override { return started_ && !start_error_ ? rpc_ : nullptr; }
  void Kill() override {
    killed_ = true;
    exited_ = true;
  }
  bool Exited() const override { return exited_; }

  // The process ends on its own.
  void Exit() { exited_ = true; }
  bool Killed() const { return killed_; }
  const plugin::framework::LaunchSettings& Settings() const { return settings_; }
  const std::shared_ptr<FakeRPC>& RPC() const { return rpc_; }
  // Set once Start was called.
  const Event& Starting() const { return starting_; }

 private:
  plugin::framework::LaunchSettings settings_;
  Error start_error_;
  std::shared_ptr<FakeRPC> rpc_;
  std::shared_ptr<Event> gate_;
  Event starting_;
  std::atomic<bool> started_{false};
  std::atomic<bool> killed_{false};
  std::atomic<bool> exited_{false};
};

// The framework: each new process takes the next start failure of the script (none: it starts)
// and a protocol client made by MakeRPC (by default one that describes `Described`).
class FakeFramework {
 public:
  plugin::protocol::DescribeResponse Described;
  std::function<std::shared_ptr<FakeRPC>()> MakeRPC;
  // Runs inside NewClient, before the process is handed out: a test's hook on a launch.
  std::function<void()> OnLaunch;
  // When set, every start waits until it is set.
  std::shared_ptr<Event> StartGate;

  void FailNextStarts(int n, const Error& err) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; i++) script_.push_back(err);
  }
  plugin::framework::NewClientFunc Func() {
    return [this](plugin::framework::LaunchSettings settings) -> plugin::framework::PluginClientPtr {
      return New(std::move(settings));
    };
  }
  std::vector<std::shared_ptr<FakeProcess>> Processes() const {
    std::lock_guard lock(mu_);
    return processes_;
  }
  int Launches() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(processes_.size());
  }

 private:
  plugin::framework::PluginClientPtr New(plugin::framework::LaunchSettings settings) {
    if (OnLaunch) OnLaunch();
    std::shared_ptr<FakeRPC> rpc;
    if (MakeRPC) {
      rpc = MakeRPC();
    } else {
      rpc = std::make_shared<FakeRPC>();
      rpc->Described = Described;
    }
    std::lock_guard lock(mu_);
    Error err;
    if (!script_.empty()) {
      err = script_.front();
      script_.pop_front();
    }
    auto p = std::make_shared<FakeProcess>(std::move(settings), err, std::move(rpc), StartGate);
    processes_.push_back(p);
    return p;
  }

  mutable std::mutex mu_;
  std::deque<Error> script_;
  std::vector<std::shared_ptr<FakeProcess>> processes_;
};

// How one release folder is written.
struct ReleaseSpec {
  std::string Name = {};                      // the manifest's name; empty: the folder's
  std::vector<std::string> TunnelTypes = {};  // empty: the name
  std::string Version = "1.0.0";
  int64_t ProtocolVersion = 1;
  const plugin::manifest::PrivateKey* Key = nullptr;  // null: no signature file
  std::string Executable = "#!/bin/sh\nexit 0\n";
};

// Writes a release for the running platform into dir (0755) and returns its manifest.
inline plugin::manifest::Manifest WriteRelease(const std::string& dir, const std::string& folder_name,
                                       const ReleaseSpec& spec) {
  plugin::manifest::testing::MakeDir(dir, 0755);
  plugin::manifest::Manifest m;
  m.Schema = plugin::manifest::kSchema;
  m.Name = spec.Name.empty() ? folder_name : spec.Name;
  m.Version = spec.Version;
  m.ProtocolVersion = spec.ProtocolVersion;
  m.TunnelTypes = spec.TunnelTypes.empty() ? std::vector<std::string>{m.Name} : spec.TunnelTypes;
  const std::string file = std::string(plugin::manifest::kBinaryPrefix) + m.Name + "_" + std::string(plugin::manifest::CurrentOS()) +
                           "_" + std::string(plugin::manifest::CurrentArch());
  plugin::manifest::testing::WriteFile(dir + "/" + file, spec.Executable, 0755);
  auto digest = plugin::manifest::FileSHA256(dir + "/" + file);
  m.Binaries[std::string(plugin::manifest::CurrentOS()) + "/" + std::string(plugin::manifest::CurrentArch())] =
      plugin::manifest::Binary{.File = file, .SHA256 = digest ? *digest : ""};
  const std::string bytes = m.Marshal();
  plugin::manifest::testing::WriteFile(dir + "/" + std::string(plugin::manifest::kManifestFile), bytes);
  if (spec.Key != nullptr) {
    auto sig = plugin::manifest::Sign(*spec.Key, bytes);
    if (sig) plugin::manifest::testing::WriteFile(dir + "/" + std::string(plugin::manifest::kSignatureFile), *sig);
  }
  return m;
}

// A Describe answer that matches the manifest.
inline plugin::protocol::DescribeResponse DescribeOf(const plugin::manifest::Manifest& m) {
  plugin::protocol::DescribeResponse d;
  d.set_name(m.Name);
  d.set_version(m.Version);
  for (const std::string& t : m.TunnelTypes) d.add_tunnel_types(t);
  return d;
}

}  // namespace brinmor::agent::plugins::testing
