/*
 * Adapts three mail handler factories to one coroutine signature and wraps each as a handler type
 * that a registry can hold. An adapter receives its decoded config, calls the factory and repacks
 * the outcome as a BuiltHandler, or passes the error on. The type constructors pair an adapter
 * with a source of default configs, and the registration function runs them under fixed names.
 */
#include "servers/mailrouter/handler_types.h"

#include <vector>

#include "mail/attachment/handler.h"
#include "mail/dmarc/handler.h"
#include "mail/tlsrpt/handler.h"

namespace brinmor::servers::mailrouter {

namespace {

asio::awaitable<Result<BuiltHandler>> NewDmarc(Context ctx, std::shared_ptr<mail::dmarc::Config> config) {
  // The by-value shared_ptr sits in this coroutine's frame, so the config passed by reference
  // outlives the suspension.
  auto built = co_await mail::dmarc::NewHandler(std::move(ctx), *config);
  if (!built) co_return built.error();
  co_return BuiltHandler{built->Handler, built->Resource};
}

asio::awaitable<Result<BuiltHandler>> NewAttachment(Context ctx, std::shared_ptr<mail::attachment::Config> config) {
  // This factory is not awaited; the coroutine around it only gives it the same signature as the
  // other two.
  auto built = mail::attachment::NewHandler(std::move(ctx), *config);
  if (!built) co_return built.error();
  co_return BuiltHandler{built->Handler, built->Resource};
}

asio::awaitable<Result<BuiltHandler>> NewTLSRPT(Context ctx, std::shared_ptr<mail::tlsrpt::Config> config) {
  auto built = co_await mail::tlsrpt::NewHandler(std::move(ctx), *config);
  if (!built) co_return built.error();
  co_return BuiltHandler{built->Handler, built->Resource};
}

template <class T>
std::shared_ptr<T> Defaults() {
  // A new object per call, so no two callers share one default config.
  return std::make_shared<T>();
}

}  // namespace

HandlerTypePtr NewDmarcHandlerType(std::string name) {
  return NewHandlerType<mail::dmarc::Config>(std::move(name), &NewDmarc,
                                             {agent::types::WithDefaults<mail::dmarc::Config>(&Defaults<mail::dmarc::Config>)});
}

HandlerTypePtr NewAttachmentHandlerType(std::string name) {
  return NewHandlerType<mail::attachment::Config>(
      std::move(name), &NewAttachment,
      {agent::types::WithDefaults<mail::attachment::Config>(&Defaults<mail::attachment::Config>)});
}

HandlerTypePtr NewTLSRPTHandlerType(std::string name) {
  return NewHandlerType<mail::tlsrpt::Config>(std::move(name), &NewTLSRPT,
                                              {agent::types::WithDefaults<mail::tlsrpt::Config>(&Defaults<mail::tlsrpt::Config>)});
}

Status RegisterHandlerTypes(Registry& registry) {
  std::vector<Error> failures;
  // The loop variable is a copy because the elements of an initializer list are const and could
  // not be moved from.
  for (HandlerTypePtr type : {NewDmarcHandlerType("dmarc"), NewAttachmentHandlerType("attachment"),
                              NewTLSRPTHandlerType("tls-rpt")}) {
    // A refused type does not end the loop, so the ones after it still get registered.
    if (Status s = registry.RegisterType(std::move(type)); !s) failures.push_back(s.error());
  }
  return Join(std::move(failures));
}

}  // namespace brinmor::servers::mailrouter
