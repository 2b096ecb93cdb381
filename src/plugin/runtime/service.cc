/*
 * Implements the plug-in protocol on top of the author's Plugin. CreateInstance decodes the
 * tunnel's configuration, asks the Plugin for an Instance and files it under a new id; the later
 * calls look it up by that id until CloseInstance removes it. ServeConn turns a frame stream into
 * a connection and hands it either to the instance or to an HTTP server over its extension
 * handler. Calls run concurrently and share the instance table, which is locked only for lookups
 * and changes, not while the author's code runs.
 */
#include "plugin/runtime/service.h"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>

#include "plugin/protocol/conn.h"
#include "plugin/protocol/reverse_config.h"
#include "platform/base/format.h"
#include "platform/http/server.h"
#include "platform/record/json.h"
#include "tunnel/model/metadata.h"

namespace brinmor::plugin::runtime {

namespace net = platform::net;
namespace http = platform::http;

asio::awaitable<Result<std::string>> Instance::Status(Context) { co_return std::string(); }
asio::awaitable<void> Instance::Close(Context) { co_return; }

namespace {

// Hands out one connection, then reports itself closed: an HTTP server over it serves that
// connection and then stops accepting.
class SingleConnListener final : public net::Listener {
 public:
  // addr_ reads conn_, not the moved-from parameter, and relies on conn_ being declared first. It
  // is kept apart because Accept gives conn_ away.
  explicit SingleConnListener(net::ConnPtr conn) : conn_(std::move(conn)), addr_(conn_->LocalAddr()) {}
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    // The move leaves conn_ null, so the second Accept falls through to ErrClosed.
    if (conn_) co_return std::move(conn_);
    co_return Error(net::ErrClosed);
  }
  void Close() override {}
  net::Addr Address() const override { return addr_; }

 private:
  net::ConnPtr conn_;
  net::Addr addr_;
};

// The tunnel's configuration from CreateInstance's two documents.
Result<agent::types::ReverseConfig> DecodeConfig(const std::string& config_json, const std::string& metadata_json) {
  protocol::PluginReverseConfig config;
  if (Status st = platform::record::FromJsonText(config_json, config); !st) {
    return Errorf("decode plugin reverse config: %w", st.error());
  }
  // Metadata is optional: an empty document leaves it at its defaults, while the configuration
  // document must always decode.
  tunnel::model::TunnelMetadata metadata;
  if (!metadata_json.empty()) {
    if (Status st = platform::record::FromJsonText(metadata_json, metadata); !st) {
      return Errorf("decode tunnel metadata: %w", st.error());
    }
  }
  return config.ReverseConfig(metadata);
}

// What the table keeps per instance. Extension is filled in before the entry is published and not
// changed afterwards, so calls read it without the lock.
struct HeldInstance {
  InstancePtr Impl;
  http::HandlerPtr Extension;
};

class Service final : public protocol::TunnelPluginServer {
 public:
  Service(Options options, asio::any_io_executor executor)
      : options_(std::move(options)), executor_(std::move(executor)) {}

  asio::awaitable<Result<protocol::DescribeResponse>> Describe(Context, protocol::DescribeRequest) override {
    protocol::DescribeResponse out;
    out.set_name(options_.Name);
    out.set_version(options_.Version);
    out.set_sdk_version(std::string(kSDKVersion));
    for (const std::string& t : options_.TunnelTypes) out.add_tunnel_types(t);
    for (const std::string& c : options_.Capabilities) out.add_capabilities(c);
    co_return out;
  }

  asio::awaitable<Result<protocol::CreateInstanceResponse>> CreateInstance(
      Context ctx, protocol::CreateInstanceRequest req) override {
    bool known = false;
    // An exact match is needed, so a plug-in that lists no tunnel types refuses every request.
    for (const std::string& t : options_.TunnelTypes) known = known || t == req.tunnel_type();
    if (!known) co_return Errorf("plugin %s does not serve tunnel type %q", options_.Name, req.tunnel_type());
    BRINMOR_CO_TRY_ASSIGN(agent::types::ReverseConfig config,
                          DecodeConfig(req.reverse_config_json(), req.metadata_json()));
    CreateRequest create{req.tunnel_type(), req.tunnel_id(), std::move(config)};
    BRINMOR_CO_TRY_ASSIGN(Created created, co_await options_.Impl->CreateInstance(ctx, std::move(create)));
    // A Plugin may report success and still leave the pointer null; that is stopped here, before
    // Extension is called on it.
    if (!created.Instance) co_return Errorf("plugin %s made no instance for tunnel %s", options_.Name, req.tunnel_id());
    auto held = std::make_shared<HeldInstance>();
    held->Impl = std::move(created.Instance);
    held->Extension = held->Impl->Extension();
    protocol::CreateInstanceResponse out;
    {
      std::lock_guard lock(mu_);
      // The counter is raised first, so ids run instance-1, instance-2 and so on. Failed creations
      // take no number, and closing an instance does not free its id for reuse.
      std::string id = Sprintf("instance-%d", ++next_id_);
      instances_[id] = held;
      out.set_instance_id(id);
    }
    out.set_metadata_json(created.MetadataJSON);
    out.set_has_extension(held->Extension != nullptr);
    co_return out;
  }

  asio::awaitable<Result<protocol::CloseInstanceResponse>> CloseInstance(
      Context ctx, protocol::CloseInstanceRequest req) override {
    std::shared_ptr<HeldInstance> held;
    {
      std::lock_guard lock(mu_);
      auto it = instances_.find(req.instance_id());
      if (it != instances_.end()) {
        // Taking the entry out under the lock means that of two concurrent closes only one finds
        // it, so the instance's Close runs once. The lock is released before that Close is
        // awaited.
        held = std::move(it->second);
        instances_.erase(it);
      }
    }
    // Closing an instance that is gone already is no failure: the agent may ask twice.
    if (held) co_await held->Impl->Close(ctx);
    co_return protocol::CloseInstanceResponse();
  }

  asio::awaitable<Result<protocol::ExtensionStatusResponse>> ExtensionStatus(
      Context ctx, protocol::ExtensionStatusRequest req) override {
    // An unknown id fails the call itself. An error from the instance's Status does not: it
    // travels in the response's error field, so the agent can tell the two apart.
    BRINMOR_CO_TRY_ASSIGN(std::shared_ptr<HeldInstance> held, Find(req.instance_id()));
    protocol::ExtensionStatusResponse out;
    Result<std::string> status = co_await held->Impl->Status(ctx);
    if (status) {
      out.set_status_json(*status);
    } else {
      out.set_error(status.error().Message());
    }
    co_return out;
  }

  // The open frame is read straight from the stream, since it names the instance and the target
  // the connection is for. After a normal end the wait for Done uses Background: with ctx, a
  // cancelled call would give up before the close was through.
  asio::awaitable<Status> ServeConn(Context ctx, std::shared_ptr<protocol::FrameStream> stream) override {
    BRINMOR_CO_TRY_ASSIGN(protocol::ConnFrame first, co_await stream->Recv());
    if (!first.has_open()) co_return Error("plugin conn stream: the first frame is not an open frame");
    const protocol::ConnOpen open = first.open();
    BRINMOR_CO_TRY_ASSIGN(std::shared_ptr<HeldInstance> held, Find(open.instance_id()));
    std::shared_ptr<protocol::Conn> conn = protocol::New(executor_, stream, open, protocol::Hooks{});
    // The stream is already wrapped by now, so the refusing branches close conn before returning
    // their error.
    switch (open.target()) {
      case quarn::brinmor::plugin::v1::CONN_TARGET_TRAFFIC:
        co_await held->Impl->ServeConn(ctx, conn, open);
        break;
      case quarn::brinmor::plugin::v1::CONN_TARGET_EXTENSION:
        if (held->Extension) {
          co_await ServeExtension(ctx, held->Extension, conn);
          break;
        }
        conn->Close();
        co_return Errorf("plugin instance %s has no extension", open.instance_id());
      default:
        conn->Close();
        co_return Errorf("plugin conn stream: unsupported target %d", static_cast<int>(open.target()));
    }
    // The close frame goes out before the call ends, so the agent sees a close, not a cut.
    conn->Close();
    (void)co_await conn->Done().Wait(Background());
    co_return Ok();
  }

 private:
  // Returns a shared reference, so a call that has found its instance keeps it alive even if
  // CloseInstance drops the table's entry meanwhile.
  Result<std::shared_ptr<HeldInstance>> Find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return Errorf("unknown plugin instance %q", id);
    return it->second;
  }

  // Serves HTTP on the one connection until it is closed: by the server (the agent closed its
  // end, or the connection idled out) or by a handler that took it over.
  static asio::awaitable<void> ServeExtension(Context ctx, http::HandlerPtr handler,
                                              std::shared_ptr<protocol::Conn> conn) {
    // The listener reports itself closed after its single connection, so the end of Serve does not
    // prove that the connection is over; the wait on Done does. That wait takes ctx, so a
    // cancelled call ends it too, and ServeConn then closes the connection.
    http::ServerConfig config;
    config.Handler = std::move(handler);
    config.ReadHeaderTimeout = 30 * Second;
    // Without a limit, a connection left idle by the agent would hold its stream and this task
    // open.
    config.IdleTimeout = 2 * Minute;
    http::Server server(std::move(config));
    (void)co_await server.Serve(ctx, std::make_shared<SingleConnListener>(conn));
    (void)co_await conn->Done().Wait(ctx);
  }

  const Options options_;
  const asio::any_io_executor executor_;
  // Guards next_id_ and instances_. It must not be held across a co_await: a suspended holder
  // would block the other calls on the loop.
  std::mutex mu_;
  int next_id_ = 0;
  std::map<std::string, std::shared_ptr<HeldInstance>> instances_;
};

}  // namespace

// Shared ownership lets each running call hold its own reference to the service.
std::shared_ptr<protocol::TunnelPluginServer> NewService(Options options, asio::any_io_executor executor) {
  return std::make_shared<Service>(std::move(options), std::move(executor));
}

}  // namespace brinmor::plugin::runtime
