#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/blocking_pool.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/net/conn.h"
#include "platform/smtp/backend.h"
#include "platform/smtp/text_conn.h"
#include "platform/tls/config.h"

namespace brinmor::platform::smtp {

namespace asio = boost::asio;

struct Options {
  // Offers STARTTLS; none: not offered.
  std::shared_ptr<const tls::ServerContext> TLSConfig;
  // Named in the 220 greeting.
  std::string Domain;
  // Recipients allowed per transaction; 0 or less: no limit.
  int MaxRecipients = 0;
  // Largest message, counted after dot-unstuffing; 0: no limit.
  int64_t MaxMessageBytes = 0;
  // Raw line limit of the connection reader; 0: the reader's buffer alone bounds a line.
  size_t MaxLineLength = 2000;
  // Allows AUTH on connections that are not TLS connections.
  bool AllowInsecureAuth = false;
  // Receives a transcript of every connection (never an AUTH exchange); none when empty.
  DebugFunc Debug;
  // The engine's own complaints (accept retries, faults); standard error when empty.
  std::function<void(std::string_view)> ErrorLog;
  // Before every read from a connection; an idle client is let go after it. Zero: none.
  Duration ReadTimeout = 5 * Minute;
  // Before every write of replies. Zero: none.
  Duration WriteTimeout = 5 * Minute;
  // Told of every connection that ends with an error; logged when empty.
  std::function<void(const net::Addr&, const Error&)> ConnErrorHandler;
  // The engine sits behind a pre-dialogue that already greeted the client: no 220 greeting.
  bool ReverseProxyMode = false;
  // Threads that run the session operations that may block; a message's Data holds one for
  // the length of its transfer.
  size_t SessionThreads = 16;
  // Whether the session operations other than Data (NewSession, Mail, Rcpt, Reset, Logout, the
  // authentication calls) may block. When not, they run on the connection's loop, which saves
  // two thread switches each; they must then return at once (work in memory only). Data always
  // runs on the session threads.
  bool SessionCallsBlock = true;
};

// One client connection, as the backend sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  // The network connection (the TLS connection after STARTTLS).
  virtual net::ConnPtr NetConn() const = 0;
  // The name the client greeted with; empty before.
  virtual std::string Hello() const = 0;
};

// The SMTP engine: serves SMTP on the connections of a listener and hands each transaction to
// the backend. Each connection is served by one task on the connection's own loop.
class Server {
 public:
  Server(std::shared_ptr<Backend> backend, Options options);
  // Ends the connections' tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener is closed (or ctx ends) and returns that error; a failed accept
  // of another kind is retried after a back-off, which a successful accept resets.
  // Connections live on after Serve returns, until they end or the server goes.
  asio::awaitable<Status> Serve(Context ctx, net::ListenerPtr listener);

  // Serves one connection to its end, on the calling task.
  asio::awaitable<void> ServeConn(Context ctx, net::ConnPtr conn);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TaskGroup> tasks_;
};

// The back-off of a failing accept: 5 ms, doubling up to 1 s.
class AcceptBackoff {
 public:
  Duration Next();
  void Reset() { delay_ = Duration(); }

 private:
  Duration delay_;
};

}  // namespace brinmor::platform::smtp
