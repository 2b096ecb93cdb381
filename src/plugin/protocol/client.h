#pragma once

// The agent's side of the plug-in protocol: a client of the TunnelPlugin service over the link
// to one plug-in process. Calls are awaitable and complete on the caller's executor; gRPC's own
// threads never run our code beyond handing a completion back.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "plugin/protocol/frame_stream.h"
#include "plugin/protocol/plugin.pb.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace grpc {
class Channel;
}

namespace brinmor::plugin::protocol {

namespace asio = boost::asio;

using DescribeRequest = quarn::brinmor::plugin::v1::DescribeRequest;
using DescribeResponse = quarn::brinmor::plugin::v1::DescribeResponse;
using CreateInstanceRequest = quarn::brinmor::plugin::v1::CreateInstanceRequest;
using CreateInstanceResponse = quarn::brinmor::plugin::v1::CreateInstanceResponse;
using CloseInstanceRequest = quarn::brinmor::plugin::v1::CloseInstanceRequest;
using CloseInstanceResponse = quarn::brinmor::plugin::v1::CloseInstanceResponse;
using ExtensionStatusRequest = quarn::brinmor::plugin::v1::ExtensionStatusRequest;
using ExtensionStatusResponse = quarn::brinmor::plugin::v1::ExtensionStatusResponse;

// A failed call's gRPC status, kept as the error's detail so that callers can tell cancelled
// (1) and unavailable (14) from the rest. The text reads "rpc error: code = Unavailable desc = …".
class RPCError final : public ErrorDetail {
 public:
  RPCError(int code, std::string description) : code_(code), description_(std::move(description)) {}
  std::string Message() const override;
  int Code() const { return code_; }
  const std::string& Description() const { return description_; }

 private:
  int code_;
  std::string description_;
};

// The gRPC status code of err (0 when it carries none).
int RPCCode(const Error& err);

// The five operations of the service. Each unary call ends when ctx ends (the call is cancelled
// and its error is the context's). Safe to call from many tasks at once.
class TunnelPluginClient {
 public:
  virtual ~TunnelPluginClient() = default;
  virtual asio::awaitable<Result<DescribeResponse>> Describe(Context ctx, DescribeRequest req) = 0;
  virtual asio::awaitable<Result<CreateInstanceResponse>> CreateInstance(Context ctx, CreateInstanceRequest req) = 0;
  virtual asio::awaitable<Result<CloseInstanceResponse>> CloseInstance(Context ctx, CloseInstanceRequest req) = 0;
  virtual asio::awaitable<Result<ExtensionStatusResponse>> ExtensionStatus(Context ctx, ExtensionStatusRequest req) = 0;
  // Opens one ServeConn stream; it lives until ctx ends or both sides have finished it.
  virtual asio::awaitable<Result<std::shared_ptr<ClientFrameStream>>> ServeConn(Context ctx) = 0;
};

using TunnelPluginClientPtr = std::shared_ptr<TunnelPluginClient>;

// The client over an established channel (the framework's link to the process).
TunnelPluginClientPtr NewGRPCClient(std::shared_ptr<grpc::Channel> channel);

}  // namespace brinmor::plugin::protocol
