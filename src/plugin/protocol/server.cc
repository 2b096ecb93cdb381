/*
 * Bridges gRPC's callback server to a TunnelPluginServer written as coroutines. A handler makes a
 * reactor, spawns a task on the given executor and returns the reactor at once; the task awaits
 * the implementation and ends the call through Finish. Unary calls use a reactor that deletes
 * itself, while ServeConn uses a shared ServerCall whose frames reach the implementation through a
 * ServerFrameStream. Both gRPC's reactions and the task touch a ServerCall, so its finished and
 * cancelled flags are kept under mu_.
 */
#include "plugin/protocol/server.h"

#include <grpcpp/grpcpp.h>

#include <exception>
#include <optional>
#include <utility>

#include "platform/base/task_group.h"
#include "platform/net/conn.h"
#include "plugin/protocol/frame_call.h"
#include "plugin/protocol/plugin.grpc.pb.h"

namespace brinmor::plugin::protocol {

namespace {

using GeneratedService = quarn::brinmor::plugin::v1::TunnelPlugin;

// Only the message reaches the agent; the code is UNKNOWN whatever err was. INTERNAL is left for
// exceptions, in ServeUnary and RunServeConn.
grpc::Status FailedStatus(const Error& err) { return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message()); }

// A unary call: its context ends when the agent cancels it; gRPC calls OnDone once Finish went out.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  // The context hangs off Background, not off gRPC's server context, so it ends only through
  // cancel_: in OnCancel, or at the latest in OnDone.
  UnaryReactor() {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  const Context& Ctx() const { return ctx_; }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    cancel_();
    delete this;
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

template <class Req, class Resp>
using Method = asio::awaitable<Result<Resp>> (TunnelPluginServer::*)(Context, Req);

// impl, ctx and req are taken by value so that the coroutine frame owns them across suspensions;
// out and reactor belong to the call and last until Finish lets it end. A cancelled call comes
// through here too: gRPC runs OnDone only after Finish, so a method that never returned would
// leave its reactor undeleted.
template <class Req, class Resp>
asio::awaitable<void> ServeUnary(std::shared_ptr<TunnelPluginServer> impl, Method<Req, Resp> method, Context ctx,
                                 Req req, Resp* out, grpc::ServerUnaryReactor* reactor) {
  grpc::Status status;
  try {
    Result<Resp> answer = co_await ((*impl).*method)(std::move(ctx), std::move(req));
    if (answer) {
      *out = std::move(*answer);
    } else {
      status = FailedStatus(answer.error());
    }
  } catch (const std::exception& e) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
  // The last use of reactor: once Finish is called, OnDone may delete it on another thread.
  reactor->Finish(status);
}

// The server's side of one ServeConn call. It keeps itself alive (self_) until gRPC's OnDone, and
// the frame stream handed to the implementation keeps it alive for as long as that is kept. Once
// Finish is called nothing more is started; reads and writes still in flight end first.
class ServerCall final : public grpc::ServerBidiReactor<ConnFrame, ConnFrame>, public FrameCall {
 public:
  // self_ can be set only once a shared_ptr owns the object, hence this factory beside the
  // constructor. The self-reference is a cycle, which OnDone breaks.
  static std::shared_ptr<ServerCall> Make(grpc::CallbackServerContext* server_ctx) {
    auto call = std::make_shared<ServerCall>(server_ctx);
    call->self_ = call;
    return call;
  }

  explicit ServerCall(grpc::CallbackServerContext* server_ctx) : server_ctx_(server_ctx) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  const Context& Ctx() const { return ctx_; }

  // Ends the call at most once; a later status is dropped. Both directions are marked over under
  // the lock, so StartReadLocked and StartWriteLocked refuse from then on. With a write in flight
  // the status is parked in finish_waits_ and WriteBackLocked sends it; with none, Finish is
  // called right away, after the lock is released.
  void FinishWith(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      reads_over_ = true;
      writes_over_ = true;
      if (write_.phase == Op::Phase::kBusy) {
        finish_waits_ = std::move(status);  // sent once the write in flight is back
        return;
      }
    }
    Finish(status);
  }

  void OnReadDone(bool ok) override {
    // A failed read is either a half-close or a cancelled call. The flag must be set before
    // ReadDone reports the end, or ReadEndError could answer ErrEOF for a cancelled call.
    if (!ok) NoteCancelled();
    ReadDone(ok);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) NoteCancelled();
    WriteDone(ok);
  }
  void OnCancel() override {
    {
      // Set before cancel_ runs, so code woken by the ended context already gets the CANCELLED
      // error. The lock is dropped first because that code may need mu_.
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cancel_();
  }
  void OnDone() override {
    std::shared_ptr<ServerCall> self;
    std::lock_guard lock(mu_);
    // Breaks the cycle made in Make; from here on the object lives only as long as the task or a
    // kept ServerFrameStream holds it.
    self = std::move(self_);
    // self goes last, after the lock: this may be the final reference.
  }

 protected:
  bool StartReadLocked() override {
    // False means that no read was started, so no OnReadDone will follow.
    if (finished_) return false;
    StartRead(&read_msg_);
    return true;
  }
  bool StartWriteLocked() override {
    if (finished_) return false;
    StartWrite(&write_msg_);
    return true;
  }
  void WriteBackLocked(bool ok) override {
    (void)ok;
    // Empty unless FinishWith met a write in flight. The parked status goes out whether that write
    // succeeded or not.
    if (!finish_waits_) return;
    Finish(*finish_waits_);
    finish_waits_.reset();
  }
  asio::awaitable<Error> ReadEndError() override {
    std::lock_guard lock(mu_);
    co_return EndErrorLocked();
  }
  Error WriteEndError() override { return EndErrorLocked(); }

 private:
  // During a reaction the server context is still there to ask.
  void NoteCancelled() {
    bool cancelled = server_ctx_->IsCancelled();
    std::lock_guard lock(mu_);
    if (cancelled) cancelled_ = true;
  }
  // Needs mu_ held. A half-close by the agent leaves cancelled_ false and gives ErrEOF; a
  // cancelled call gives CANCELLED.
  Error EndErrorLocked() const {
    if (cancelled_) return RPCErrorOf(static_cast<int>(grpc::StatusCode::CANCELLED), "context canceled");
    return platform::net::ErrEOF;
  }

  grpc::CallbackServerContext* server_ctx_;  // valid until OnDone
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<ServerCall> self_;
  bool finished_ = false;
  bool cancelled_ = false;
  std::optional<grpc::Status> finish_waits_;
};

class ServerFrameStream final : public FrameStream {
 public:
  explicit ServerFrameStream(std::shared_ptr<ServerCall> call) : call_(std::move(call)) {}
  asio::awaitable<Result<ConnFrame>> Recv() override { return FrameCall::Recv(call_); }
  asio::awaitable<Status> Send(ConnFrame frame) override { return FrameCall::Send(call_, std::move(frame)); }

 private:
  std::shared_ptr<ServerCall> call_;
};

// A successful return leaves status at its default, OK. Errors and standard exceptions are turned
// into a status here, so the call is finished on those paths as well.
asio::awaitable<void> RunServeConn(std::shared_ptr<TunnelPluginServer> impl, std::shared_ptr<ServerCall> call) {
  grpc::Status status;
  try {
    Status served = co_await impl->ServeConn(call->Ctx(), std::make_shared<ServerFrameStream>(call));
    if (!served) status = FailedStatus(served.error());
  } catch (const std::exception& e) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
  call->FinishWith(std::move(status));
}

class TunnelPluginService final : public GeneratedService::CallbackService {
 public:
  TunnelPluginService(std::shared_ptr<TunnelPluginServer> impl, asio::any_io_executor executor)
      : impl_(std::move(impl)), tasks_(std::move(executor)) {}

  grpc::ServerUnaryReactor* Describe(grpc::CallbackServerContext*, const DescribeRequest* req,
                                     DescribeResponse* resp) override {
    return Unary(req, resp, &TunnelPluginServer::Describe);
  }
  grpc::ServerUnaryReactor* CreateInstance(grpc::CallbackServerContext*, const CreateInstanceRequest* req,
                                           CreateInstanceResponse* resp) override {
    return Unary(req, resp, &TunnelPluginServer::CreateInstance);
  }
  grpc::ServerUnaryReactor* CloseInstance(grpc::CallbackServerContext*, const CloseInstanceRequest* req,
                                          CloseInstanceResponse* resp) override {
    return Unary(req, resp, &TunnelPluginServer::CloseInstance);
  }
  grpc::ServerUnaryReactor* ExtensionStatus(grpc::CallbackServerContext*, const ExtensionStatusRequest* req,
                                            ExtensionStatusResponse* resp) override {
    return Unary(req, resp, &TunnelPluginServer::ExtensionStatus);
  }
  grpc::ServerBidiReactor<ConnFrame, ConnFrame>* ServeConn(grpc::CallbackServerContext* server_ctx) override {
    auto call = ServerCall::Make(server_ctx);
    // The raw pointer returned below stays valid through self_, even if the task is over before
    // this handler returns.
    tasks_.Spawn(RunServeConn(impl_, call));
    return call.get();
  }

 private:
  // The request is copied here, on gRPC's thread; everything else runs in the task.
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* Unary(const Req* req, Resp* resp, Method<Req, Resp> method) {
    auto* reactor = new UnaryReactor();
    // The context and the request are copied before the task exists. The task may call Finish
    // before this handler returns; gRPC holds that back until it has the reactor, so OnDone cannot
    // have deleted it by then.
    tasks_.Spawn(ServeUnary<Req, Resp>(impl_, method, reactor->Ctx(), *req, resp, reactor));
    return reactor;
  }

  std::shared_ptr<TunnelPluginServer> impl_;
  TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewTunnelPluginService(std::shared_ptr<TunnelPluginServer> impl,
                                                      asio::any_io_executor executor) {
  return std::make_unique<TunnelPluginService>(std::move(impl), std::move(executor));
}

std::unique_ptr<grpc::Service> RegisterTunnelPluginServer(grpc::ServerBuilder& builder,
                                                          std::shared_ptr<TunnelPluginServer> impl,
                                                          asio::any_io_executor executor) {
  auto service = NewTunnelPluginService(std::move(impl), std::move(executor));
  // The builder keeps only this raw pointer, which is why ownership goes back to the caller.
  builder.RegisterService(service.get());
  return service;
}

}  // namespace brinmor::plugin::protocol
