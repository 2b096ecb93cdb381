#pragma once

// The plug-in chain of the DNS server: a handler answers a query or passes it to the next one;
// plug-ins are registered by name with a setup operation that reads their directive and adds
// their handler to the server block's chain. The chain runs in the order of the registry's
// directive list, not in the order the directives are written.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "servers/dns/message.h"
#include "servers/dns/server_text.h"

namespace brinmor::servers::dns {

namespace asio = boost::asio;

// Where a handler's answer goes; the transport writes it once the chain has returned.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Status WriteMsg(const Message& reply) = 0;
  // The client's address as "ip:port".
  virtual std::string RemoteAddr() const = 0;
  // "udp", "tcp", "tls" or "https".
  virtual std::string_view Transport() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::string_view Name() const = 0;
  // The response code and an error. A handler that wrote no answer and returns SERVFAIL,
  // REFUSED, FORMERR or NOTIMP (or an error) has the server answer with that code.
  virtual asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Passes the query to next; without one the answer is SERVFAIL with an error naming `name`.
asio::awaitable<Result<int>> NextOrFailure(std::string name, HandlerPtr next, Context ctx, ResponseWriter& w,
                                           const Message& request);

// Whether the server writes the answer for this code when the chain wrote none.
bool ServerWritesAnswer(int rcode);

// What the configuring plug-ins (bind, tls, log, errors, debug) set on a server block.
struct BlockSettings {
  std::vector<std::string> Bind;  // interface names or IP addresses; empty: every address
  std::string CertFile;           // the tls directive's certificate file
  std::string KeyFile;            // and its key file
  bool LogQueries = false;
  bool LogErrors = false;
  bool Debug = false;
  platform::log::Logger Logger;   // of the instance
};

using PluginFactory = std::function<HandlerPtr(HandlerPtr next)>;

// Steps through the occurrences of one directive in a server block during setup.
class Controller {
 public:
  Controller(std::string name, std::vector<const Directive*> occurrences, BlockSettings& settings);

  // Advances to the next occurrence; false after the last.
  bool Next();
  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Args() const;
  const std::vector<Directive>& Block() const;
  int Line() const;
  // "line %d: wrong argument count or unexpected line ending after %q"
  Error ArgErr() const;
  // "plugin/%s: %w"
  Error PluginError(Error err) const;
  void AddPlugin(PluginFactory factory);
  BlockSettings& Settings() { return settings_; }

  std::vector<PluginFactory> TakePlugins() { return std::move(plugins_); }

 private:
  std::string name_;
  std::vector<const Directive*> occurrences_;
  size_t at_ = 0;
  bool started_ = false;
  BlockSettings& settings_;
  std::vector<PluginFactory> plugins_;
};

using SetupFunc = std::function<Status(Controller& c)>;

// Plug-ins by name and the order of their directives. Safe for concurrent use.
class PluginRegistry {
 public:
  // A name already registered is refused.
  Status Register(std::string name, SetupFunc setup);
  bool Has(std::string_view name) const;
  void SetDirectiveOrder(std::vector<std::string> order);
  std::vector<std::string> DirectiveOrder() const;

  // Runs the setups of the block's directives in directive order and links their handlers
  // (the first in order outermost). A directive that is not in the order, or has no plug-in,
  // fails.
  Result<HandlerPtr> BuildChain(const ServerBlock& block, BlockSettings& settings) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SetupFunc, std::less<>> setups_;
  std::vector<std::string> order_;
};

// The framework's own plug-ins (bind, log, debug, errors, tls, template) and their order.
void RegisterStandardPlugins(PluginRegistry& registry);
std::vector<std::string> StandardDirectiveOrder();

}  // namespace brinmor::servers::dns
