/*
 * Holds the registry of DNS plug-ins and links those that a server block uses into one chain of
 * handlers. BuildChain gives each plug-in's setup a Controller that walks the occurrences of its
 * directive and collects handler factories, then runs the factories from last to first. At query
 * time a handler passes a request on through NextOrFailure. The registry's maps are guarded by a
 * shared mutex, which is not held while setups run.
 */
#include "servers/dns/plugin.h"

#include <algorithm>

#include "platform/base/format.h"

namespace brinmor::servers::dns {

asio::awaitable<Result<int>> NextOrFailure(std::string name, HandlerPtr next, Context ctx, ResponseWriter& w,
                                           const Message& request) {
  if (!next) co_return Errorf("plugin/%s: no next plugin found", name);
  co_return co_await next->ServeDNS(std::move(ctx), w, request);
}

bool ServerWritesAnswer(int rcode) {
  // Other codes, such as NOERROR and NXDOMAIN, give false: the server adds no answer of its own
  // for them.
  return rcode == kRcodeServFail || rcode == kRcodeRefused || rcode == kRcodeFormErr || rcode == kRcodeNotImp;
}

Controller::Controller(std::string name, std::vector<const Directive*> occurrences, BlockSettings& settings)
    : name_(std::move(name)), occurrences_(std::move(occurrences)), settings_(settings) {}

bool Controller::Next() {
  // The index already stands on the first occurrence, so the first call only reports whether there
  // is one. With two occurrences the calls return true, true, false.
  if (!started_) {
    started_ = true;
    return !occurrences_.empty();
  }
  if (at_ + 1 >= occurrences_.size()) {
    // Moves past the end, so that Args and Block are empty and Line is 0 after the last
    // occurrence.
    at_ = occurrences_.size();
    return false;
  }
  ++at_;
  return true;
}

const std::vector<std::string>& Controller::Args() const {
  static const std::vector<std::string> kNone;
  return at_ < occurrences_.size() ? occurrences_[at_]->Args : kNone;
}

const std::vector<Directive>& Controller::Block() const {
  static const std::vector<Directive> kNone;
  return at_ < occurrences_.size() ? occurrences_[at_]->Block : kNone;
}

int Controller::Line() const { return at_ < occurrences_.size() ? occurrences_[at_]->Line : 0; }

Error Controller::ArgErr() const {
  return Errorf("line %d: wrong argument count or unexpected line ending after %q", Line(), name_);
}

Error Controller::PluginError(Error err) const { return Errorf("plugin/%s: %w", name_, err); }

void Controller::AddPlugin(PluginFactory factory) { plugins_.push_back(std::move(factory)); }

Status PluginRegistry::Register(std::string name, SetupFunc setup) {
  std::unique_lock lock(mu_);
  if (setups_.contains(name)) return Errorf("plugin %q is already registered", name);
  setups_.emplace(std::move(name), std::move(setup));
  return Ok();
}

bool PluginRegistry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return setups_.find(name) != setups_.end();
}

void PluginRegistry::SetDirectiveOrder(std::vector<std::string> order) {
  std::unique_lock lock(mu_);
  order_ = std::move(order);
}

std::vector<std::string> PluginRegistry::DirectiveOrder() const {
  std::shared_lock lock(mu_);
  return order_;
}

Result<HandlerPtr> PluginRegistry::BuildChain(const ServerBlock& block, BlockSettings& settings) const {
  std::vector<std::pair<std::string, SetupFunc>> steps;
  {
    std::shared_lock lock(mu_);
    // The whole block is checked before any setup runs, so an unknown directive cannot leave
    // settings half changed.
    for (const Directive& d : block.Directives) {
      if (std::find(order_.begin(), order_.end(), d.Name) == order_.end() || !setups_.contains(d.Name))
        return Errorf("line %d: unknown directive %q", d.Line, d.Name);
    }
    for (const std::string& name : order_) {
      auto it = setups_.find(name);
      // Setups are copied so that the lock can be released before they run; one that registers a
      // plug-in would otherwise wait for itself.
      if (it != setups_.end()) steps.emplace_back(name, it->second);
    }
  }
  std::vector<PluginFactory> factories;
  for (auto& [name, setup] : steps) {
    // These point into the block, which must outlive the controller. A repeated directive gets one
    // setup call that sees all its occurrences.
    std::vector<const Directive*> occurrences;
    for (const Directive& d : block.Directives)
      if (d.Name == name) occurrences.push_back(&d);
    if (occurrences.empty()) continue;
    Controller c(name, std::move(occurrences), settings);
    BRINMOR_TRY(setup(c));
    for (PluginFactory& f : c.TakePlugins()) factories.push_back(std::move(f));
  }
  HandlerPtr next;
  // Each factory needs its successor, so the last goes first: A, B, C become C(null), B(C), A(B).
  // With no factories the result is a null handler.
  for (auto it = factories.rbegin(); it != factories.rend(); ++it) next = (*it)(next);
  return next;
}

}  // namespace brinmor::servers::dns
