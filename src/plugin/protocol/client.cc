#include "plugin/protocol/client.h"

#include <grpcpp/grpcpp.h>

#include <array>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/net/conn.h"
#include "plugin/protocol/frame_call.h"
#include "plugin/protocol/plugin.grpc.pb.h"

namespace brinmor::plugin::protocol {

namespace {

using Service = quarn::brinmor::plugin::v1::TunnelPlugin;
using Stub = Service::Stub;

// gRPC's names of its status codes, by number.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",           "Canceled",         "Unknown",           "InvalidArgument",    "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",          "OutOfRange",
    "Unimplemented", "Internal",         "Unavailable",       "DataLoss",           "Unauthenticated"};

std::string CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) return kCodeNames[code];
  return Sprintf("Code(%d)", code);
}

// How long a call that is abandoned is given to end after its cancellation.
constexpr Duration kCallSettle = 5 * Second;

Error StatusError(const grpc::Status& status) {
  return RPCErrorOf(static_cast<int>(status.error_code()), status.error_message());
}

}  // namespace

// Named rather than anonymous: coroutine frames of templates over file-local types would warn.
namespace grpc_unary {

// What gRPC's completion callback shares with the awaiting task. It holds no gRPC object, so it
// does not matter on which thread the callback lets go of it.
struct UnaryOutcome {
  grpc::Status status;
  Event done;
};

// The rest of a call stays with the awaiting task, which lets go of it only once the outcome is in:
// its context holds a reference to the channel, and a channel's last reference must not go on one
// of gRPC's threads (destroying the channel there tears down the threads it runs on).
template <class Req, class Resp>
struct UnaryCall {
  Req request;
  Resp response;
  grpc::ClientContext context;
  std::shared_ptr<UnaryOutcome> outcome = std::make_shared<UnaryOutcome>();
};

// Deletes the call once it is over. A task whose frame goes without being resumed (its loop went
// away) cancels the call and waits for its end; a call that does not end even so is left to gRPC.
template <class Call>
struct UnaryCallOwner {
  Call* call;
  explicit UnaryCallOwner(Call* c) : call(c) {}
  UnaryCallOwner(const UnaryCallOwner&) = delete;
  UnaryCallOwner& operator=(const UnaryCallOwner&) = delete;
  ~UnaryCallOwner() {
    if (!call->outcome->done.IsSet()) {
      call->context.TryCancel();
      if (!call->outcome->done.WaitBlocking(kCallSettle)) return;
    }
    delete call;
  }
};

template <class Req, class Resp>
using StartFunc = void (*)(Stub::async_interface*, grpc::ClientContext*, const Req*, Resp*,
                           std::function<void(grpc::Status)>);

template <class Req, class Resp>
asio::awaitable<Result<Resp>> CallUnary(std::shared_ptr<Stub> stub, Context ctx, Req req, StartFunc<Req, Resp> start) {
  if (Error e = ctx.Err()) co_return e;
  UnaryCallOwner owner(new UnaryCall<Req, Resp>{std::move(req), Resp(), {}, std::make_shared<UnaryOutcome>()});
  auto* call = owner.call;
  std::shared_ptr<UnaryOutcome> outcome = call->outcome;
  start(stub->async(), &call->context, &call->request, &call->response, [outcome](grpc::Status status) {
    outcome->status = std::move(status);
    outcome->done.Set();
  });
  grpc::ClientContext* context = &call->context;
  auto cancel_on_done = ctx.OnDone([context] { context->TryCancel(); });
  Status waited = co_await outcome->done.Wait(ctx);
  if (!waited) {
    // Cancelled, the call completes at once; it ends within this task.
    call->context.TryCancel();
    (void)co_await outcome->done.Wait(Background());
    co_return waited.error();
  }
  if (!outcome->status.ok()) {
    if (Error e = ctx.Err()) co_return e;
    co_return StatusError(outcome->status);
  }
  co_return std::move(call->response);
}

}  // namespace grpc_unary

namespace {

using grpc_unary::CallUnary;

void StartDescribe(Stub::async_interface* a, grpc::ClientContext* c, const DescribeRequest* q, DescribeResponse* p,
                   std::function<void(grpc::Status)> f) {
  a->Describe(c, q, p, std::move(f));
}
void StartCreateInstance(Stub::async_interface* a, grpc::ClientContext* c, const CreateInstanceRequest* q,
                         CreateInstanceResponse* p, std::function<void(grpc::Status)> f) {
  a->CreateInstance(c, q, p, std::move(f));
}
void StartCloseInstance(Stub::async_interface* a, grpc::ClientContext* c, const CloseInstanceRequest* q,
                        CloseInstanceResponse* p, std::function<void(grpc::Status)> f) {
  a->CloseInstance(c, q, p, std::move(f));
}
void StartExtensionStatus(Stub::async_interface* a, grpc::ClientContext* c, const ExtensionStatusRequest* q,
                          ExtensionStatusResponse* p, std::function<void(grpc::Status)> f) {
  a->ExtensionStatus(c, q, p, std::move(f));
}

// The client's side of one ServeConn call. gRPC calls OnDone last; until then the reactor keeps
// itself alive (self_), and the stream handle keeps it alive for as long as our tasks may use it.
// The handle, on our side, lets go of it last: OnDone gives up self_ before it says it is finished,
// and the handle waits for that (see UnaryCall for why).
// Reads and writes are started from our tasks, outside the reactions, so the call carries one hold
// for each flow; each is given up once that flow can start nothing more, after which gRPC may finish
// the call.
class ClientCall final : public grpc::ClientBidiReactor<ConnFrame, ConnFrame>, public FrameCall {
 public:
  static std::shared_ptr<ClientCall> Start(Stub& stub) {
    auto call = std::make_shared<ClientCall>();
    call->self_ = call;
    stub.async()->ServeConn(&call->context_, call.get());
    call->AddMultipleHolds(2);
    call->StartCall();
    return call;
  }

  void Cancel() { context_.TryCancel(); }

  void CloseSend() {
    std::lock_guard lock(mu_);
    if (writes_over_) return;
    writes_over_ = true;
    if (write_.phase == Op::Phase::kBusy) {
      writes_done_waits_ = true;  // after the write in flight
      return;
    }
    StartWritesDone();
    DropWriteHoldLocked();
  }

  // The handle is gone: nothing more will be started. A call still open is cancelled.
  void Abandon() {
    context_.TryCancel();
    std::lock_guard lock(mu_);
    reads_over_ = true;
    writes_over_ = true;
    DropReadHoldLocked();
    if (!writes_done_waits_) DropWriteHoldLocked();
  }

  void OnReadDone(bool ok) override { ReadDone(ok); }
  void OnWriteDone(bool ok) override { WriteDone(ok); }
  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<Event> finished = finished_;
    std::shared_ptr<ClientCall> self;
    {
      std::lock_guard lock(mu_);
      status_ = status;
      self = std::move(self_);
    }
    self.reset();  // never the last reference: whoever holds another waits for `finished`
    finished->Set();
  }

  // After Abandon: gRPC is done with the call once this returns true.
  bool WaitFinished() const { return finished_->WaitBlocking(kCallSettle); }

 protected:
  bool StartReadLocked() override {
    StartRead(&read_msg_);
    return true;
  }
  bool StartWriteLocked() override {
    StartWrite(&write_msg_);
    return true;
  }
  void ReadsOverLocked() override {
    // The server has finished the call (or it failed): writes can no longer reach it either.
    DropReadHoldLocked();
    writes_over_ = true;
    if (!writes_done_waits_) DropWriteHoldLocked();
  }
  void WriteBackLocked(bool ok) override {
    if (writes_done_waits_) {
      writes_done_waits_ = false;
      if (ok && write_hold_) StartWritesDone();
      DropWriteHoldLocked();
    } else if (!ok) {
      DropWriteHoldLocked();
    }
  }
  asio::awaitable<Error> ReadEndError() override {
    (void)co_await finished_->Wait(Background());
    std::lock_guard lock(mu_);
    if (status_.ok()) co_return Error(platform::net::ErrEOF);
    co_return StatusError(status_);
  }
  Error WriteEndError() override {
    // As a stream's send does: the reason, if any, is for the receiving side to report.
    return platform::net::ErrEOF;
  }

 private:
  void DropReadHoldLocked() {
    if (!read_hold_) return;
    read_hold_ = false;
    RemoveHold();
  }
  void DropWriteHoldLocked() {
    if (!write_hold_) return;
    write_hold_ = false;
    RemoveHold();
  }

  grpc::ClientContext context_;
  std::shared_ptr<ClientCall> self_;
  bool read_hold_ = true;
  bool write_hold_ = true;
  bool writes_done_waits_ = false;
  grpc::Status status_;
  std::shared_ptr<Event> finished_ = std::make_shared<Event>();
};

class GRPCClientFrameStream final : public ClientFrameStream {
 public:
  explicit GRPCClientFrameStream(std::shared_ptr<ClientCall> call) : call_(std::move(call)) {}
  ~GRPCClientFrameStream() override {
    cancel_on_done_.Release();
    call_->Abandon();
    // Cancelled and without holds, the call ends at once. Should it not, self_ keeps it alive.
    (void)call_->WaitFinished();
  }

  void CancelWhenDone(Context ctx) {
    std::weak_ptr<ClientCall> weak = call_;
    cancel_on_done_ = ctx.OnDone([weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
  }

  asio::awaitable<Result<ConnFrame>> Recv() override { return FrameCall::Recv(call_); }
  asio::awaitable<Status> Send(ConnFrame frame) override { return FrameCall::Send(call_, std::move(frame)); }
  void CloseSend() override { call_->CloseSend(); }
  void Cancel() override { call_->Cancel(); }

 private:
  std::shared_ptr<ClientCall> call_;
  Context::Registration cancel_on_done_;
};

class GRPCClient final : public TunnelPluginClient {
 public:
  explicit GRPCClient(std::shared_ptr<grpc::Channel> channel) : stub_(Service::NewStub(channel)) {}

  asio::awaitable<Result<DescribeResponse>> Describe(Context ctx, DescribeRequest req) override {
    return CallUnary<DescribeRequest, DescribeResponse>(stub_, std::move(ctx), std::move(req), &StartDescribe);
  }
  asio::awaitable<Result<CreateInstanceResponse>> CreateInstance(Context ctx, CreateInstanceRequest req) override {
    return CallUnary<CreateInstanceRequest, CreateInstanceResponse>(stub_, std::move(ctx), std::move(req),
                                                                    &StartCreateInstance);
  }
  asio::awaitable<Result<CloseInstanceResponse>> CloseInstance(Context ctx, CloseInstanceRequest req) override {
    return CallUnary<CloseInstanceRequest, CloseInstanceResponse>(stub_, std::move(ctx), std::move(req),
                                                                  &StartCloseInstance);
  }
  asio::awaitable<Result<ExtensionStatusResponse>> ExtensionStatus(Context ctx, ExtensionStatusRequest req) override {
    return CallUnary<ExtensionStatusRequest, ExtensionStatusResponse>(stub_, std::move(ctx), std::move(req),
                                                                      &StartExtensionStatus);
  }
  asio::awaitable<Result<std::shared_ptr<ClientFrameStream>>> ServeConn(Context ctx) override {
    return OpenStream(stub_, std::move(ctx));
  }

 private:
  static asio::awaitable<Result<std::shared_ptr<ClientFrameStream>>> OpenStream(std::shared_ptr<Stub> stub,
                                                                                Context ctx) {
    if (Error e = ctx.Err()) co_return e;
    auto stream = std::make_shared<GRPCClientFrameStream>(ClientCall::Start(*stub));
    stream->CancelWhenDone(ctx);
    co_return std::shared_ptr<ClientFrameStream>(std::move(stream));
  }

  std::shared_ptr<Stub> stub_;
};

}  // namespace

std::string RPCError::Message() const {
  return Sprintf("rpc error: code = %s desc = %s", CodeName(code_), description_);
}

int RPCCode(const Error& err) {
  const auto* detail = err.As<RPCError>();
  return detail ? detail->Code() : 0;
}

TunnelPluginClientPtr NewGRPCClient(std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<GRPCClient>(std::move(channel));
}

}  // namespace brinmor::plugin::protocol
