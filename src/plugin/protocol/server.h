#pragma once

// The plug-in's side of the plug-in protocol: an implementation of the TunnelPlugin service written
// as coroutines, and its bridge to gRPC's callback server. Each call runs as a task on the executor
// the bridge is given; gRPC's threads only hand calls and completions over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "plugin/protocol/client.h"
#include "plugin/protocol/frame_stream.h"

namespace grpc {
class Service;
class ServerBuilder;
}  // namespace grpc

namespace brinmor::plugin::protocol {

namespace asio = boost::asio;

// What a plug-in serves. Calls and streams come concurrently. A failed unary call reaches the agent
// as a status of code Unknown with the error's text. ctx ends when the agent cancels the call.
class TunnelPluginServer {
 public:
  virtual ~TunnelPluginServer() = default;
  virtual asio::awaitable<Result<DescribeResponse>> Describe(Context ctx, DescribeRequest req) = 0;
  virtual asio::awaitable<Result<CreateInstanceResponse>> CreateInstance(Context ctx, CreateInstanceRequest req) = 0;
  virtual asio::awaitable<Result<CloseInstanceResponse>> CloseInstance(Context ctx, CloseInstanceRequest req) = 0;
  virtual asio::awaitable<Result<ExtensionStatusResponse>> ExtensionStatus(Context ctx, ExtensionStatusRequest req) = 0;
  // Serves one stream; the call finishes when it returns: with OK on success, otherwise with a
  // status of code Unknown and the error's text. stream's Recv gives platform::net::ErrEOF once the
  // agent half-closed its side; the stream may be kept after the return, its operations then fail.
  virtual asio::awaitable<Status> ServeConn(Context ctx, std::shared_ptr<FrameStream> stream) = 0;
};

// The gRPC service over impl, running every call as a task on executor. Keep it until the server it
// is registered on has shut down; shut that server down from a thread other than executor's, since
// the calls it waits for finish there.
std::unique_ptr<grpc::Service> NewTunnelPluginService(std::shared_ptr<TunnelPluginServer> impl,
                                                      asio::any_io_executor executor);

// Makes the service over impl and registers it on builder; the caller keeps the service as above.
std::unique_ptr<grpc::Service> RegisterTunnelPluginServer(grpc::ServerBuilder& builder,
                                                          std::shared_ptr<TunnelPluginServer> impl,
                                                          asio::any_io_executor executor);

}  // namespace brinmor::plugin::protocol
