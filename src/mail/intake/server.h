#pragma once

// The SMTP intake of one mail-router tunnel: it accepts the recipients its routes name, takes each
// message apart and offers every top-level part to the handlers of the recipients' routes.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/handler/message_handler.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/smtp/backend.h"

namespace brinmor::mail::intake {

namespace asio = boost::asio;

// A whole-message stage: given the envelope and the message data (a blocking reader).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status HandleMessage(Context ctx, handler::Envelope envelope, platform::smtp::Reader& reader) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// A function that is itself a stage.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<Status(Context, handler::Envelope, platform::smtp::Reader&)>;
  explicit HandlerFunc(Func fn) : fn_(std::move(fn)) {}
  Status HandleMessage(Context ctx, handler::Envelope envelope, platform::smtp::Reader& reader) override {
    return fn_(std::move(ctx), std::move(envelope), reader);
  }

 private:
  Func fn_;
};

// Wraps a stage in another.
using Middleware = std::function<HandlerPtr(HandlerPtr)>;

// The message stage that logs one "received email" entry per delivery, with the bytes read and
// the time taken.
HandlerPtr AccessLogMiddleware(HandlerPtr inner);

// The most multipart or message bodies one message may hold, at any depth; past it the message is
// refused before its structure is built.
inline constexpr int kMaxNestedBodies = 64;

struct Options {
  // the intake's message-size and recipient limits, applied as given (zero included)
  handler::Limits Limits = {};
  // the context whose logger and values every session starts from
  Context Ctx = Background();
};

class Server {
 public:
  Server(std::string domain, Options options = {});

  // Appends a route; all routes are registered before Serve.
  void RegisterRoute(handler::Route route);

  // Serves SMTP (no greeting: a pre-dialogue already greeted the client) on the listener until it
  // is closed or ctx ends, and returns that error.
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener);
  // Serves one connection to its end.
  asio::awaitable<void> ServeConn(Context ctx, platform::net::ConnPtr conn);

  // The routes a recipient local part selects: those naming it (any letter case), else the
  // catch-all routes, in route order.
  std::vector<const handler::Route*> RoutesFor(std::string_view local_part) const;
  // Whether a recipient address is taken: there are no routes, or some route selects it.
  bool Accepts(std::string_view address) const;
  // The handlers of the recipients' routes, each once, in order of first appearance.
  std::vector<handler::MessageHandlerPtr> HandlersForEnvelope(const handler::Envelope& envelope) const;

  // Takes one message apart and offers its parts to the envelope's handlers (runs on a thread
  // that may block).
  Status Dispatch(Context ctx, handler::Envelope envelope, platform::smtp::Reader& reader) const;

  const std::string& Domain() const { return domain_; }
  const handler::Limits& Limits() const { return limits_; }
  const Context& Ctx() const { return ctx_; }

 private:
  std::string domain_;
  std::vector<handler::Route> routes_;
  handler::Limits limits_;
  Context ctx_;
};

using ServerPtr = std::shared_ptr<Server>;

// The local part of an address: the text before its first "@", or the whole address.
std::string_view LocalPart(std::string_view address);

// The Subject header's value with its encoded words decoded (UTF-8, US-ASCII and ISO-8859-1);
// the raw text when a word names any other character set.
std::string DecodeSubject(std::string_view raw);

}  // namespace brinmor::mail::intake
