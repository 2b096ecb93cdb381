/*
 * Runs a DNS server inside the process for one tunnel. NewEmbeddedServer fills the shared plug-in
 * registry on first use and settles which challenge store applies. Start builds the record caches,
 * files them under a fresh key, renders a configuration that names the key and passes it to Hook;
 * the plug-in setups read the key back to find their caches, so registration has to come before
 * the hook. Once the instance is up, the store is marked ready and a background task holds the
 * instance until the context ends or Stop is called, then stops it and removes the key.
 */
#include "servers/dns/embedded.h"

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "servers/dns/private_folder.h"

namespace brinmor::servers::dns {

namespace {

struct InstanceRegistry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const InstancePlugins>> entries;
  // Atomic, so a key number is drawn without taking the mutex.
  std::atomic<uint64_t> counter{0};
};

InstanceRegistry& Instances() {
  // Allocated once and never deleted, so no static destructor can take it away from a removal
  // callback or plug-in setup that runs late in process exit.
  static auto* registry = new InstanceRegistry();
  return *registry;
}

PluginRegistry& MutableRegistry() {
  static auto* registry = new PluginRegistry();
  return *registry;
}

// Answers TXT questions for names with pending values and hands everything else to the next
// handler, so ordinary TXT records still work.
class ACMEChallengeHandler final : public Handler {
 public:
  ACMEChallengeHandler(HandlerPtr next, std::shared_ptr<ChallengeStore> store)
      : next_(std::move(next)), store_(std::move(store)) {}
  std::string_view Name() const override { return "acmechallenge"; }
  asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) override {
    if (!request.HasQuestion() || request.QuestionType() != kTypeTXT)
      co_return co_await NextOrFailure("acmechallenge", next_, ctx, w, request);
    // The result is a copy, so a value withdrawn meanwhile does not affect this reply. Lookup
    // normalises the name, which lets a query in mixed case match.
    std::vector<std::string> values = store_->Lookup(request.QuestionName());
    if (values.empty()) co_return co_await NextOrFailure("acmechallenge", next_, ctx, w, request);
    Message reply = request.Reply();
    reply.SetAuthoritative(true);
    // Each value becomes its own TXT record, so two orders pending on the same name are both
    // answered in one reply. The TTL of 5 seconds keeps resolvers from holding an old set for
    // long.
    for (const std::string& v : values) BRINMOR_CO_TRY(reply.AddTXTAnswer(5, {v}));
    BRINMOR_CO_TRY(w.WriteMsg(reply));
    co_return kRcodeNoError;
  }

 private:
  HandlerPtr next_;
  std::shared_ptr<ChallengeStore> store_;
};

// Takes no next handler: a question that gets this far receives success with no records instead of
// a failure code.
class NoDataHandler final : public Handler {
 public:
  std::string_view Name() const override { return "nodata"; }
  asio::awaitable<Result<int>> ServeDNS(Context, ResponseWriter& w, const Message& request) override {
    Message reply = request.Reply();
    reply.SetAuthoritative(true);
    BRINMOR_CO_TRY(w.WriteMsg(reply));
    co_return kRcodeNoError;
  }
};

// The store the acmechallenge plug-ins answer from: the agent makes one for its whole life; a
// later server made with a store of its own (tests) moves the slot to it, so that no process
// keeps answering from a store its first server happened to bring.
struct ChallengeSlot {
  std::mutex mu;
  std::shared_ptr<ChallengeStore> store;
};

ChallengeSlot& Challenges() {
  static auto* slot = new ChallengeSlot();
  return *slot;
}

// Returns shared ownership taken under the lock, so the caller's store stays alive even if the
// slot moves to another one.
std::shared_ptr<ChallengeStore> BoundStore() {
  ChallengeSlot& slot = Challenges();
  std::lock_guard lock(slot.mu);
  return slot.store;
}

// The plug-in registry outlives every server, so each registration has its own flag and later
// servers skip it.
std::once_flag g_standard_once, g_tunneldns_once, g_acme_once, g_nodata_once, g_smtprecords_once, g_order_once;

}  // namespace

std::pair<std::string, std::function<void()>> RegisterInstance(std::shared_ptr<const InstancePlugins> plugins) {
  InstanceRegistry& r = Instances();
  // fetch_add returns the value before the increment, so the first key is coredns-1 and the next
  // coredns-2.
  std::string key = Sprintf("coredns-%d", int64_t(r.counter.fetch_add(1) + 1));
  {
    std::unique_lock lock(r.mu);
    r.entries[key] = std::move(plugins);
  }
  // The callback holds its own copy of the key, and erasing an absent key does nothing, so calling
  // it twice is harmless.
  return {key, [key] {
            InstanceRegistry& reg = Instances();
            std::unique_lock lock(reg.mu);
            reg.entries.erase(key);
          }};
}

bool InstanceRegistered(const std::string& key) {
  InstanceRegistry& r = Instances();
  std::shared_lock lock(r.mu);
  return r.entries.contains(key);
}

// Every occurrence of the directive must carry exactly one argument; if it is repeated, the last
// key wins. A key stored with a null state is reported like an unknown one.
Result<std::shared_ptr<const InstancePlugins>> InstanceFor(Controller& c) {
  std::string key;
  while (c.Next()) {
    if (c.Args().size() != 1) return c.PluginError(c.ArgErr());
    key = c.Args()[0];
  }
  InstanceRegistry& r = Instances();
  std::shared_lock lock(r.mu);
  auto it = r.entries.find(key);
  if (it == r.entries.end() || !it->second) return c.PluginError(Errorf("no coredns instance registered as %q", key));
  // The caller shares ownership, so the state survives the removal of its key.
  return it->second;
}

const PluginRegistry& EmbeddedRegistry() { return MutableRegistry(); }

HandlerPtr NewACMEChallenge(HandlerPtr next, std::shared_ptr<ChallengeStore> store) {
  return std::make_shared<ACMEChallengeHandler>(std::move(next), std::move(store));
}

HandlerPtr NewNoData() { return std::make_shared<NoDataHandler>(); }

Result<std::string> RenderServerText(const TemplateConfig& c, bool write_copy) {
  std::string out = Sprintf("%s://.:%d {\n", c.ListenProtocol, int(c.ListenPort));
  if (!c.ListenInterface.empty()) out += Sprintf("  bind %s\n", c.ListenInterface);
  if (c.EnableLogging) out += "  log\n  debug\n  errors\n";
  out += "  acmechallenge\n";
  out += Sprintf("  tunneldns %s\n", c.InstanceKey);
  // The paths are quoted so that one containing a space remains a single argument.
  if (c.EnableTLS) out += Sprintf("  tls %q %q\n", c.CertificatePath, c.CertificateKeyPath);
  // Written only when there is a record source, as the smtprecords setup rejects an instance
  // without one.
  if (c.SMTPRecords) out += Sprintf("  smtprecords %s\n", c.InstanceKey);
  out += Sprintf("  template IN TXT _quarn-test.%s {\n", c.BaseDomain);
  // The inner quotes are escaped in the rendered text, so the whole record stays one argument of
  // the answer directive.
  out += "    answer \"{{ .Name }} 60 IN TXT \\\"quarn-test\\\"\"\n  }\n";
  out += "  nodata\n}\n";
  // A failed write is returned as an error, so with the copy enabled it also prevents the server
  // from starting.
  if (write_copy) BRINMOR_TRY(WritePrivateFile("dns-server.conf", out, 0600));
  return out;
}

asio::awaitable<Result<std::unique_ptr<Instance>>> StartWithRegistry(platform::log::Logger logger, std::string text) {
  InstanceOptions options;
  options.Logger = std::move(logger);
  co_return co_await StartInstance(std::move(text), EmbeddedRegistry(), std::move(options));
}

StartHook DefaultStartHook(platform::log::Logger logger) {
  return std::bind_front(&StartWithRegistry, std::move(logger));
}

// The configuration must not be null, as its cache time is read here. That read goes through
// config_, since the parameter has been moved from, and relies on config_ being declared before
// cache_ttl_.
EmbeddedServer::EmbeddedServer(agent::types::SearchServicePtr search, std::string base_domain,
                               std::string principal_email, std::shared_ptr<TemplateConfig> config,
                               std::shared_ptr<ChallengeStore> store, platform::log::Logger logger)
    : search_(std::move(search)),
      base_domain_(std::move(base_domain)),
      principal_email_(std::move(principal_email)),
      config_(std::move(config)),
      store_(std::move(store)),
      logger_(std::move(logger)),
      cache_ttl_(config_->CacheTTL.Nanoseconds() == 0 ? 30 * Second : config_->CacheTTL) {
  Hook = DefaultStartHook(logger_);
}

EmbeddedServer::~EmbeddedServer() = default;

asio::awaitable<Status> EmbeddedServer::Start(Context ctx) {
  TunnelRecordCacheOptions records;
  records.Search = search_;
  records.BaseDomain = base_domain_;
  records.PrincipalEmail = principal_email_;
  records.CacheTTL = cache_ttl_;
  records.Logger = logger_;
  std::shared_ptr<SMTPRecordCache> mail_records;
  if (config_->SMTPRecords) {
    SMTPRecordCacheOptions mail;
    mail.Render = config_->SMTPRecords;
    mail.CacheTTL = cache_ttl_;
    mail.Logger = logger_;
    mail_records = std::make_shared<SMTPRecordCache>(std::move(mail));
  }
  // The initialisers are positional and must follow the field order of InstancePlugins;
  // mail_records stays null without a mail source.
  auto plugins = std::make_shared<InstancePlugins>(InstancePlugins{
      search_, base_domain_, principal_email_, cache_ttl_, std::make_shared<TunnelRecordCache>(records), mail_records});
  auto [key, remove] = RegisterInstance(plugins);
  config_->InstanceKey = key;
  Result<std::string> text = RenderServerText(*config_, config_->EnableDebug);
  if (!text) {
    // Both failure paths drop the key, otherwise the registry would keep the caches of a server
    // that never ran.
    remove();
    co_return Errorf("rendering the corefile: %w", text.error());
  }
  Result<std::unique_ptr<Instance>> instance = co_await Hook(*text);
  if (!instance) {
    remove();
    co_return Errorf("starting coredns on %s port %d: %w", config_->ListenProtocol, int(config_->ListenPort),
                     instance.error());
  }
  // Only now can the server answer. Marking the store earlier would let a waiting provider publish
  // and send the certificate authority to a listener that is not up.
  store_->MarkReady();
  auto ex = co_await asio::this_coro::executor;
  tasks_ = std::make_unique<TaskGroup>(ex);
  auto done = std::make_shared<Event>();
  // The end of the context merely sets an event; the stopping itself needs a coroutine, which the
  // task group runs. The registration is kept in a member so that it outlasts this call.
  on_done_.push_back(ctx.OnDone([done] { done->Set(); }));
  tasks_->Spawn(StopWhenDone(done, tasks_->Ctx(), std::move(*instance), remove, logger_, config_->ListenProtocol,
                             base_domain_));
  co_return Ok();
}

asio::awaitable<void> EmbeddedServer::Stop() {
  // There is no task group before a successful Start, so Stop then returns at once.
  if (tasks_) (void)co_await tasks_->Stop(5 * Second);
}

asio::awaitable<void> EmbeddedServer::StopWhenDone(std::shared_ptr<Event> done, Context group,
                                                   std::unique_ptr<Instance> instance, std::function<void()> remove,
                                                   platform::log::Logger logger, std::string protocol,
                                                   std::string base_domain) {
  (void)co_await done->Wait(group);
  // Reached whether the event or the group's cancellation ended the wait; the wait's result is
  // ignored because both mean stop.
  Status stopped = co_await instance->Stop();
  if (!stopped) {
    logger.Error()
        .Str("listen_protocol", protocol)
        .Str("base_domain", base_domain)
        .Err(stopped.error())
        .Msg("failed to stop coredns");
  }
  // The instance is destroyed before its key goes, so the key stays registered for as long as the
  // instance exists.
  instance.reset();
  remove();
}

std::shared_ptr<EmbeddedServer> NewEmbeddedServer(agent::types::SearchServicePtr search, std::string base_domain,
                                                  std::string principal_email, std::shared_ptr<TemplateConfig> config,
                                                  std::shared_ptr<ChallengeStore> store, platform::log::Logger logger) {
  PluginRegistry& registry = MutableRegistry();
  std::call_once(g_standard_once, [&] { RegisterStandardPlugins(registry); });
  std::call_once(g_tunneldns_once, [&] {
    (void)registry.Register("tunneldns", [](Controller& c) -> Status {
      BRINMOR_TRY_ASSIGN(std::shared_ptr<const InstancePlugins> state, InstanceFor(c));
      // The handler holds the cache itself, so answering queries needs no further registry lookup.
      c.AddPlugin([cache = state->TunnelRecords](HandlerPtr next) -> HandlerPtr {
        return std::make_shared<TunnelDNS>(next, cache);
      });
      return Ok();
    });
  });
  {
    ChallengeSlot& slot = Challenges();
    std::lock_guard lock(slot.mu);
    // A given store takes over the slot, and a missing one is filled from it. For example, a first
    // server without a store creates A, a second brings B, and a third without one gets B. The
    // result is also passed to the server below, so that Start marks ready the same store.
    if (store) slot.store = store;
    else if (slot.store) store = slot.store;
    else slot.store = store = NewChallengeStore();
  }
  std::call_once(g_acme_once, [&] {
    (void)registry.Register("acmechallenge", [](Controller& c) -> Status {
      // Read when an instance is set up, not when the plug-in is registered. A running instance
      // therefore keeps its store when the slot later moves.
      std::shared_ptr<ChallengeStore> bound = BoundStore();
      while (c.Next()) {
        if (!c.Args().empty()) return c.PluginError(c.ArgErr());
        c.AddPlugin([bound](HandlerPtr next) { return NewACMEChallenge(next, bound); });
      }
      return Ok();
    });
  });
  std::call_once(g_nodata_once, [&] {
    (void)registry.Register("nodata", [](Controller& c) -> Status {
      while (c.Next()) {
        if (!c.Args().empty()) return c.PluginError(c.ArgErr());
        // The next handler is dropped, so nothing placed after this plug-in would be reached.
        c.AddPlugin([](HandlerPtr) { return NewNoData(); });
      }
      return Ok();
    });
  });
  std::call_once(g_smtprecords_once, [&] {
    (void)registry.Register("smtprecords", [](Controller& c) -> Status {
      BRINMOR_TRY_ASSIGN(std::shared_ptr<const InstancePlugins> state, InstanceFor(c));
      if (!state->SMTPRecords) return c.PluginError(Error("this instance has no smtp records"));
      c.AddPlugin([cache = state->SMTPRecords](HandlerPtr next) -> HandlerPtr {
        return std::make_shared<SMTPRecords>(next, cache);
      });
      return Ok();
    });
  });
  std::call_once(g_order_once, [&] {
    // acmechallenge precedes tunneldns so that pending values are tried before tunnel records, and
    // nodata comes last because it answers everything it is given.
    registry.SetDirectiveOrder({"bind", "log", "debug", "errors", "tls", "acmechallenge", "tunneldns", "smtprecords",
                                "template", "nodata"});
  });
  return std::make_shared<EmbeddedServer>(std::move(search), std::move(base_domain), std::move(principal_email),
                                          std::move(config), std::move(store), std::move(logger));
}

}  // namespace brinmor::servers::dns
