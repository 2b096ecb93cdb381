/*
 * Serves SMTP on connections accepted by Serve or handed to ServeConn. Each one gets a ConnImpl,
 * whose loop reads a line, parses it and passes the verb to a handler; the handler adds its reply
 * and returns a Status, and a failure ends the loop. Session calls go through Call, inline or on
 * the pool, and a throw comes back as a Fault. Message content takes another path: the
 * connection's coroutine feeds a DataPipe from its read buffer while Session::Data reads the other
 * end on a pool thread. A session must exist before MAIL, so the greeting comes first.
 */
#include "platform/smtp/server.h"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/jose/base64url.h"
#include "platform/net/wrapped_conn.h"
#include "platform/smtp/data_pipe.h"
#include "platform/smtp/errors.h"
#include "platform/smtp/parse.h"
#include "platform/tls/conn.h"

namespace brinmor::platform::smtp {

namespace {

// A session operation (or the engine around it) failed abnormally: it threw.
class Fault : public ErrorDetail {
 public:
  explicit Fault(std::string what) : what_(std::move(what)) {}
  std::string Message() const override { return what_; }

 private:
  std::string what_;
};

// The engine ended the connection itself (QUIT, too many errors): the loop ends quietly.
inline constexpr Sentinel ErrEngineClosed{"smtp: connection closed by the engine"};

// Tells a throw from a session's ordinary refusal: a refusal is answered and the dialogue goes on,
// a Fault makes the command loop answer 421 and end.
bool IsFault(const Error& e) { return e.As<Fault>() != nullptr; }

std::string ServerUpper(std::string_view s) {
  std::string out(s);
  // Without the cast to unsigned char, a byte above 127 could reach toupper as a negative number,
  // which is undefined.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and copies nothing, so that text must outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Runs of white space give no empty words: " PLAIN  x" gives two. The words are views into s,
// which must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal number of 0 to 4294967295, digits only.
std::optional<uint64_t> ParseSize(std::string_view s) {
  // At most ten digits always fit in 64 bits, so the comparison below sees the true value:
  // 4294967296 has ten digits and fails only there. Leading zeros count as digits.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xFFFFFFFFull) return std::nullopt;
  return v;
}

// One message transfer: the pipe to the session's Data and its result.
struct Transfer {
  std::shared_ptr<DataPipe> Pipe = std::make_shared<DataPipe>();
  // Set when RunTransfer is through; Result may be read only after a successful wait on it.
  Event Done;
  Status Result;  // written before Done is set
};

}  // namespace

Duration AcceptBackoff::Next() {
  // A zero delay marks a fresh start. The steps are 5, 10, 20 and so on to 640 ms; the next, 1280,
  // is cut to one second, where it stays.
  delay_ = delay_.IsZero() ? 5 * Millisecond : std::min(delay_ * 2, Duration(Second));
  return delay_;
}

// The server, its connections and their transfer tasks hold this through a shared_ptr, so options
// and pool last as long as the last of them.
struct Server::State {
  State(std::shared_ptr<Backend> b, Options o)
      : Sessions(std::move(b)), Opts(std::move(o)), Pool(Opts.SessionThreads > 0 ? Opts.SessionThreads : 1) {}

  void Log(std::string_view line) const {
    if (Opts.ErrorLog) {
      Opts.ErrorLog(line);
      return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills this call's own tm; localtime would share one buffer between threads.
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    // The view need not end in a zero byte, so its length goes along with it.
    std::fprintf(stderr, "smtp/server %s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
  }

  const std::shared_ptr<smtp::Backend> Sessions;
  const Options Opts;
  // Must stay below Opts: members are built in order of declaration, and the thread count is read
  // from Opts. A count of zero or less becomes one thread.
  BlockingPool Pool;
};

namespace {

// One connection's state: greeting, session, envelope and open transfer. Its handlers run one
// after the other in the coroutine of Run, while a transfer task gets its own shared copies and
// keeps no pointer to this object.
class ConnImpl final : public Conn {
 public:
  ConnImpl(std::shared_ptr<Server::State> state, Context ctx, net::ConnPtr conn)
      : state_(std::move(state)), opts_(state_->Opts), ctx_(std::move(ctx)), conn_(std::move(conn)) {
    MakeText();
  }

  // A task that ends without its Close (its loop went away) still frees the session thread
  // that a transfer holds.
  ~ConnImpl() override {
    if (transfer_) transfer_->Pipe->CloseWrite(ErrTransferAborted);
    // A DATA transfer may still be reading bytes lent from this object's read buffer, so here the
    // read end is closed.
    if (data_transfer_) data_transfer_->Pipe->CloseRead(ErrTransferAborted);
  }

  net::ConnPtr NetConn() const override { return conn_; }
  std::string Hello() const override { return helo_; }

  asio::awaitable<void> Run();

 private:
  // Called at construction and again after STARTTLS, because the text layer is bound to the
  // connection it was built on.
  void MakeText() {
    text_ = std::make_unique<TextConn>(conn_, opts_.MaxLineLength, opts_.ReadTimeout, opts_.WriteTimeout,
                                       opts_.Debug);
  }
  // Asked of conn_ each time rather than kept as a flag, so it turns true once HandleStartTLS
  // replaces conn_.
  bool IsTLS() const { return net::FindLayer<tls::Conn>(conn_) != nullptr; }

  asio::awaitable<Status> HandleConn();
  // The Status of a handler steers the loop: Ok reads the next command, even when the reply was a
  // refusal, and a failure ends the connection.
  asio::awaitable<Status> Handle(std::string verb, std::string arg);
  asio::awaitable<Status> HandleGreet(std::string verb, std::string arg);
  asio::awaitable<Status> HandleMail(std::string arg);
  asio::awaitable<Status> HandleRcpt(std::string arg);
  asio::awaitable<Status> HandleAuth(std::string arg);
  asio::awaitable<Status> HandleStartTLS();
  asio::awaitable<Status> HandleData(std::string arg);
  asio::awaitable<Status> HandleBdat(std::string arg);
  asio::awaitable<Status> FeedDotData(std::shared_ptr<DataPipe> pipe);
  asio::awaitable<Status> Discard(uint64_t n);
  asio::awaitable<Status> Reset();
  asio::awaitable<void> AbortTransfer();
  asio::awaitable<void> Close();
  std::shared_ptr<Transfer> StartTransfer();
  static asio::awaitable<void> RunTransfer(std::shared_ptr<Server::State> state, Context ctx,
                                           std::shared_ptr<Session> session, std::shared_ptr<Transfer> t);

  // Runs a session operation on the pool; a throw becomes a Fault.
  template <class T>
  asio::awaitable<Result<T>> Call(std::function<Result<T>()> fn);

  void Reply(int code, EnhancedCode enhanced, std::string_view text);
  void WriteError(int code, EnhancedCode enhanced, const Error& err);
  void ReplyStatus(const Status& st);
  Status ProtocolError(int code, EnhancedCode enhanced, std::string_view text);
  void LogFault(const Error& err) {
    state_->Log(Sprintf("panic serving %v: %v", conn_->RemoteAddr().Address, err.Message()));
  }

  std::shared_ptr<Server::State> state_;
  // Refers into *state_, so state_ has to be declared before it and held as long.
  const Options& opts_;
  Context ctx_;
  net::ConnPtr conn_;
  std::unique_ptr<TextConn> text_;
  // Empty until a greeting has succeeded, so it also serves as the test for one. STARTTLS and a
  // refused NewSession empty it again.
  std::string helo_;
  // Counts over the whole connection; no command sets it back.
  int err_count_ = 0;
  // Made by the first greeting and dropped after Logout; after STARTTLS the next greeting makes a
  // new one.
  std::shared_ptr<Session> session_;
  std::shared_ptr<Transfer> transfer_;       // an open BDAT transfer
  std::shared_ptr<Transfer> data_transfer_;  // the transfer of a DATA command under way
  // The sizes of the BDAT chunks taken for the current message, to hold the sum against
  // MaxMessageBytes.
  uint64_t bytes_received_ = 0;
  // True from an accepted MAIL to the next Reset; RCPT, DATA and BDAT depend on it.
  bool from_received_ = false;
  // Holds only the recipients that the session accepted.
  std::vector<std::string> recipients_;
  bool did_auth_ = false;
  // Off only while an AUTH challenge is added, which keeps it out of the transcript.
  bool transcribe_replies_ = true;
  bool closed_ = false;
  std::unique_ptr<TaskGroup> transfers_;  // last: its tasks go first
};

// Turns a throw into a Fault, while an error that fn returns passes through unchanged; callers can
// therefore tell the two apart with IsFault.
template <class T>
Result<T> Guarded(const std::function<Result<T>()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::unexpected(Error::Make<Fault>(e.what()));
  } catch (...) {
    return std::unexpected(Error::Make<Fault>("unknown exception"));
  }
}

// With SessionCallsBlock off, fn runs right here in the coroutine and must be quick, as it holds
// up the executor. With it on, the call moves to the pool and the coroutine waits.
template <class T>
asio::awaitable<Result<T>> ConnImpl::Call(std::function<Result<T>()> fn) {
  if (!opts_.SessionCallsBlock) co_return Guarded<T>(fn);
  std::function<Result<T>()> job = [fn = std::move(fn)]() -> Result<T> { return Guarded<T>(fn); };
  co_return co_await state_->Pool.Run<T>(ctx_, std::move(job));
}

void ConnImpl::Reply(int code, EnhancedCode enhanced, std::string_view text) {
  // An unset enhanced code follows from the first digit: 451 gives 4.0.0. Codes outside 2xx, 4xx
  // and 5xx, such as 354, go out without one.
  if (enhanced == EnhancedCodeUnset) {
    if ((code >= 200 && code <= 299) || (code >= 400 && code <= 599))
      enhanced = {code / 100, 0, 0};
    else
      enhanced = EnhancedCodeNone;
  }
  // Lines before the last carry a hyphen and no enhanced code: 250 with "Hello x\nCHUNKING" gives
  // "250-Hello x", then "250 CHUNKING".
  for (;;) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;
    text_->AddLine(Sprintf("%d-%s", code, std::string(text.substr(0, lf))), transcribe_replies_);
    text.remove_prefix(lf + 1);
  }
  if (enhanced == EnhancedCodeNone)
    text_->AddLine(Sprintf("%d %s", code, std::string(text)), transcribe_replies_);
  else
    text_->AddLine(Sprintf("%d %d.%d.%d %s", code, enhanced.Class, enhanced.Subject, enhanced.Detail, std::string(text)),
                   transcribe_replies_);
}

// A session that fails with an SMTPError chooses its own reply; code and enhanced serve only for
// other errors.
void ConnImpl::WriteError(int code, EnhancedCode enhanced, const Error& err) {
  if (auto* e = err.As<SMTPError>()) {
    Reply(e->Code, e->Enhanced, e->Msg);
    return;
  }
  Reply(code, enhanced, err.Message());
}

// Answers a finished message, whether it came by DATA or BDAT. Faults are sorted out by the
// callers before this, since they end the connection.
void ConnImpl::ReplyStatus(const Status& st) {
  if (st) {
    Reply(250, {2, 0, 0}, "OK: queued");
    return;
  }
  if (auto* e = st.error().As<SMTPError>()) {
    Reply(e->Code, e->Enhanced, e->Msg);
    return;
  }
  Reply(554, {5, 0, 0}, "Error: transaction failed: " + st.error().Message());
}

// Answers and counts. The first three errors let the dialogue go on; the fourth gets its own reply
// and then the 500, and the returned error ends the loop.
Status ConnImpl::ProtocolError(int code, EnhancedCode enhanced, std::string_view text) {
  Reply(code, enhanced, text);
  if (++err_count_ > 3) {
    Reply(500, {5, 5, 1}, "Too many errors. Quiting now");
    return std::unexpected(Error(ErrEngineClosed));
  }
  return Ok();
}

// Keeps the order of a connection's life: the task group must exist before HandleConn, as
// StartTransfer spawns into it, and Close runs however the loop ended.
asio::awaitable<void> ConnImpl::Run() {
  auto ex = co_await asio::this_coro::executor;
  transfers_ = std::make_unique<TaskGroup>(ex, ctx_);
  Status end = co_await HandleConn();
  co_await Close();
  // Only a failed opening handshake and unexpected read errors arrive here; HandleConn turns other
  // ends into Ok. The handler is called after the connection is closed.
  if (!end) {
    if (opts_.ConnErrorHandler)
      opts_.ConnErrorHandler(conn_->RemoteAddr(), end.error());
    else
      state_->Log(Sprintf("error handling %v: %s", conn_->RemoteAddr().Address, end.error().Message()));
  }
  // The transfer tasks have ended: Close waited for them.
  transfers_.reset();
}

asio::awaitable<Status> ConnImpl::HandleConn() {
  if (auto* t = net::FindLayer<tls::Conn>(conn_)) {
    // The handshake runs on the connection itself, not through text_ with its timeouts, so the
    // deadlines are set by hand. A timeout of zero sets none.
    if (opts_.ReadTimeout > Duration()) conn_->SetReadDeadline(Clock::now() + opts_.ReadTimeout.Chrono());
    if (opts_.WriteTimeout > Duration()) conn_->SetWriteDeadline(Clock::now() + opts_.WriteTimeout.Chrono());
    BRINMOR_CO_TRY(co_await t->Handshake(ctx_));
  }
  // In reverse proxy mode there is no greeting here, and the loop goes straight to reading.
  if (!opts_.ReverseProxyMode) Reply(220, EnhancedCodeNone, Sprintf("%v ESMTP Service Ready", opts_.Domain));
  Error ended;
  for (;;) {
    auto line = co_await text_->ReadLine();
    if (!line) {
      ended = line.error();
      break;
    }
    if (text_->Transcribing()) {
      // Credentials stay out of the transcript: an AUTH line keeps its mechanism only.
      auto words = Words(*line);
      if (words.size() > 1 && ServerUpper(words[0]) == "AUTH")
        text_->Transcribe(Sprintf("%s %s\r\n", std::string(words[0]), std::string(words[1])));
      else
        text_->Transcribe(std::string(*line) + "\r\n");
    }
    auto cmd = ParseCmd(*line);
    Status st = Ok();
    if (cmd) {
      st = co_await Handle(std::move(cmd->Verb), std::move(cmd->Arg));
    } else {
      // Lines that ParseCmd refuses count towards the error limit, just as unknown verbs do.
      st = ProtocolError(501, {5, 5, 2}, "Bad command");
    }
    if (st) continue;
    // The fault is logged here and the loop then returns Ok, so Run does not report it a second
    // time.
    if (IsFault(st.error())) {
      Reply(421, {4, 0, 0}, "Internal server error");
      LogFault(st.error());
    }
    // The engine's own ends, a fault and a context that ended close quietly.
    co_return Ok();
  }
  // The client going away or the server stopping is an ordinary end: no reply and no report.
  if (ended.Is(net::ErrEOF) || ended.Is(net::ErrClosed) || ended.Is(ErrCanceled) || ctx_.Err()) co_return Ok();
  if (ended.Is(ErrSMTPLineTooLong)) {
    Reply(500, {5, 4, 0}, "Too long line, closing connection");
    co_return Ok();
  }
  // Like an overlong line, an idle client is told why and the end counts as Ok. Only the errors
  // left after this one are passed up to Run.
  if (ended.Is(net::ErrIOTimeout)) {
    Reply(421, {4, 4, 2}, "Idle timeout, bye bye");
    co_return Ok();
  }
  Reply(421, {4, 4, 0}, "Connection error, sorry");
  co_return ended;
}

// Verbs arrive upper-cased from ParseCmd, so plain comparison is enough. A known verb that is
// refused does not count as a protocol error; an empty or unknown one does.
asio::awaitable<Status> ConnImpl::Handle(std::string verb, std::string arg) {
  if (verb.empty()) co_return ProtocolError(500, {5, 5, 2}, "Error: bad syntax");
  if (verb == "HELO" || verb == "EHLO") co_return co_await HandleGreet(std::move(verb), std::move(arg));
  if (verb == "LHLO") {
    Reply(500, {5, 5, 1}, "This is not a LMTP server");
    co_return Ok();
  }
  if (verb == "MAIL") co_return co_await HandleMail(std::move(arg));
  if (verb == "RCPT") co_return co_await HandleRcpt(std::move(arg));
  if (verb == "DATA") co_return co_await HandleData(std::move(arg));
  if (verb == "BDAT") co_return co_await HandleBdat(std::move(arg));
  if (verb == "AUTH") co_return co_await HandleAuth(std::move(arg));
  if (verb == "STARTTLS") co_return co_await HandleStartTLS();
  if (verb == "RSET") {
    // If Reset fails, the macro returns that failure at once, and no 250 is sent.
    BRINMOR_CO_TRY(co_await Reset());
    Reply(250, {2, 0, 0}, "Session reset");
    co_return Ok();
  }
  if (verb == "NOOP") {
    Reply(250, {2, 0, 0}, "I have successfully done nothing");
    co_return Ok();
  }
  if (verb == "VRFY") {
    Reply(252, {2, 5, 0}, "Cannot VRFY user, but will accept message");
    co_return Ok();
  }
  if (verb == "QUIT") {
    Reply(221, {2, 0, 0}, "Bye");
    // The failure is how QUIT leaves the loop; Close then flushes the 221 before it closes the
    // connection.
    co_return std::unexpected(Error(ErrEngineClosed));
  }
  static const char* const kNotImplemented[] = {"HELP", "EXPN", "SEND", "SOML", "SAML", "TURN"};
  for (const char* v : kNotImplemented) {
    if (verb == v) {
      Reply(502, {5, 5, 1}, Sprintf("%v command not implemented", verb));
      co_return Ok();
    }
  }
  co_return ProtocolError(500, {5, 5, 2}, Sprintf("Syntax errors, %v command unrecognized", verb));
}

asio::awaitable<Status> ConnImpl::HandleGreet(std::string verb, std::string arg) {
  auto name = ParseHelloArgument(arg);
  if (!name) {
    Reply(501, {5, 5, 2}, "Domain/address argument required for HELO");
    co_return Ok();
  }
  // Set before NewSession runs, so that the backend can already read the name through Hello().
  // When the backend refuses, it is emptied again and the client still counts as not greeted.
  helo_ = *name;
  // A repeated greeting keeps the session and only resets it, which also ends an open BDAT
  // transfer.
  if (session_) {
    BRINMOR_CO_TRY(co_await Reset());
  } else {
    auto backend = state_->Sessions;
    const Conn* self = this;
    std::function<Result<std::shared_ptr<Session>>()> fn = [backend, self] { return backend->NewSession(*self); };
    auto s = co_await Call<std::shared_ptr<Session>>(std::move(fn));
    if (!s) {
      if (IsFault(s.error())) co_return s.error();
      helo_.clear();
      WriteError(451, {4, 0, 0}, s.error());
      co_return Ok();
    }
    session_ = std::move(*s);
  }
  if (verb == "HELO") {
    Reply(250, {2, 0, 0}, Sprintf("Hello %s", helo_));
    co_return Ok();
  }
  // The capabilities are joined by line feeds, which Reply turns into the lines of one 250 reply.
  std::string lines = "Hello " + helo_ + "\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES\nCHUNKING";
  if (opts_.TLSConfig && !IsTLS()) lines += "\nSTARTTLS";
  // AUTH is offered under the same condition that HandleAuth enforces, and only if the session is
  // an AuthSession with at least one mechanism.
  if (IsTLS() || opts_.AllowInsecureAuth) {
    if (auto auth = std::dynamic_pointer_cast<AuthSession>(session_)) {
      std::function<Result<std::vector<std::string>>()> fn = [auth] {
        return Result<std::vector<std::string>>(auth->AuthMechanisms());
      };
      auto mechs = co_await Call<std::vector<std::string>>(std::move(fn));
      if (!mechs) co_return mechs.error();
      if (!mechs->empty()) {
        lines += "\nAUTH";
        for (const auto& m : *mechs) lines += " " + m;
      }
    }
  }
  // Without a limit the keyword stands alone; with a limit of 1000 the line is "SIZE 1000".
  lines += opts_.MaxMessageBytes > 0 ? Sprintf("\nSIZE %v", opts_.MaxMessageBytes) : std::string("\nSIZE");
  if (opts_.MaxRecipients > 0) lines += Sprintf("\nLIMITS RCPTMAX=%v", opts_.MaxRecipients);
  Reply(250, EnhancedCodeNone, lines);
  co_return Ok();
}

// Checks the whole command before the session hears of it, and notes the sender only after the
// session has accepted, so a refused MAIL leaves nothing to undo.
asio::awaitable<Status> ConnImpl::HandleMail(std::string arg) {
  if (helo_.empty()) {
    Reply(502, {5, 5, 1}, "Please introduce yourself first.");
    co_return Ok();
  }
  if (transfer_) {
    Reply(502, {5, 5, 1}, "MAIL not allowed during message transfer");
    co_return Ok();
  }
  auto rest = CutPrefixFold(arg, "FROM:");
  std::optional<Parser> p;
  // Starts as a failure, so a missing "FROM:" and a malformed path share the one 501 reply below.
  Result<std::string> from = std::unexpected(Error("no path"));
  if (rest) {
    // Trimming allows blanks after the colon, as in "FROM: <a@b>". The parser views arg, which
    // lives as long as this coroutine.
    p.emplace(TrimBlanks(*rest));
    from = p->ParseReversePath();
  }
  if (!from) {
    Reply(501, {5, 5, 2}, "Was expecting MAIL arg syntax of FROM:<address>");
    co_return Ok();
  }
  auto args = ParseArgs(p->Rest());
  if (!args) {
    Reply(501, {5, 5, 4}, "Unable to parse MAIL ESMTP parameters");
    co_return Ok();
  }
  MailOptions options;
  // The map goes by keyword, not by the order sent: "SIZE=x BODY=y" is answered for BODY.
  for (const auto& [key, value] : *args) {
    if (key == "SIZE") {
      auto n = ParseSize(value);
      if (!n) {
        Reply(501, {5, 5, 4}, "Unable to parse SIZE as an integer");
        co_return Ok();
      }
      // Refuses by the announced size, before any content is sent: with a limit of 1000, SIZE=1000
      // passes and SIZE=1001 gets 552. The content itself is measured later.
      if (opts_.MaxMessageBytes > 0 && *n > static_cast<uint64_t>(opts_.MaxMessageBytes)) {
        Reply(552, {5, 3, 4}, "Max message size exceeded");
        co_return Ok();
      }
      options.Size = static_cast<int64_t>(*n);
    } else if (key == "BODY") {
      std::string body = ServerUpper(value);
      if (body == "7BIT" || body == "8BITMIME") {
        options.Body = body;
      } else if (body == "BINARYMIME") {
        Reply(504, {5, 5, 4}, "BINARYMIME is not implemented");
        co_return Ok();
      } else {
        Reply(501, {5, 5, 4}, "Unknown BODY value");
        co_return Ok();
      }
    } else if (key == "AUTH") {
      auto decoded = DecodeXtext(value);
      if (!decoded || decoded->empty()) {
        Reply(500, {5, 5, 4}, "Malformed AUTH parameter value");
        co_return Ok();
      }
      // Tested first because the mailbox parser wants a local part and "@", and would refuse "<>".
      if (*decoded == "<>") {
        options.Auth = "";
      } else {
        Parser q(*decoded);
        auto mailbox = q.ParseMailbox();
        // The whole value has to be a mailbox: "a@b+20c" decodes to "a@b c", the parser stops at
        // the blank, and the rest " c" causes the refusal.
        if (!mailbox || !q.Rest().empty()) {
          Reply(500, {5, 5, 4}, "Malformed AUTH parameter mailbox");
          co_return Ok();
        }
        options.Auth = *mailbox;
      }
    } else if (key == "SMTPUTF8" || key == "REQUIRETLS" || key == "RET" || key == "ENVID" || key == "BY" ||
               key == "MT-PRIORITY") {
      // These keywords are known but not offered, so they get 504 where an unknown one gets 500.
      // BY is named in the reply by its extension, DELIVERBY.
      Reply(504, {5, 5, 4}, Sprintf("%s is not implemented", key == "BY" ? std::string("DELIVERBY") : key));
      co_return Ok();
    } else {
      Reply(500, {5, 5, 4}, "Unknown MAIL FROM argument");
      co_return Ok();
    }
  }
  auto session = session_;
  std::string path = *from;
  // The closure owns copies of the path, the options and the session pointer, because it may run
  // on a pool thread.
  std::function<Status()> fn = [session, path, options] { return session->Mail(path, options); };
  Status st = co_await Call<void>(std::move(fn));
  if (!st) {
    if (IsFault(st.error())) co_return st;
    WriteError(451, {4, 0, 0}, st.error());
    co_return Ok();
  }
  Reply(250, {2, 0, 0}, Sprintf("Roger, accepting mail from <%v>", path));
  from_received_ = true;
  co_return Ok();
}

// Follows the pattern of HandleMail, with the recipient limit checked before the session is asked.
asio::awaitable<Status> ConnImpl::HandleRcpt(std::string arg) {
  if (!from_received_) {
    Reply(502, {5, 5, 1}, "Missing MAIL FROM command.");
    co_return Ok();
  }
  if (transfer_) {
    Reply(502, {5, 5, 1}, "RCPT not allowed during message transfer");
    co_return Ok();
  }
  auto rest = CutPrefixFold(arg, "TO:");
  std::optional<Parser> p;
  Result<std::string> to = std::unexpected(Error("no path"));
  if (rest) {
    p.emplace(TrimBlanks(*rest));
    to = p->ParseForwardPath();
  }
  if (!to) {
    Reply(501, {5, 5, 2}, "Was expecting RCPT arg syntax of TO:<address>");
    co_return Ok();
  }
  // Refused recipients do not count, as only accepted ones are stored. With a limit of 2, the
  // third after two accepted ones gets 452.
  if (opts_.MaxRecipients > 0 && recipients_.size() >= static_cast<size_t>(opts_.MaxRecipients)) {
    Reply(452, {4, 5, 3}, Sprintf("Maximum limit of %v recipients reached", opts_.MaxRecipients));
    co_return Ok();
  }
  auto args = ParseArgs(p->Rest());
  if (!args) {
    Reply(501, {5, 5, 4}, "Unable to parse RCPT ESMTP parameters");
    co_return Ok();
  }
  // No parameter is supported, so the first one in keyword order gets its refusal and ends the
  // command; the loop goes on only when there is none.
  for (const auto& [key, value] : *args) {
    (void)value;
    if (key == "NOTIFY" || key == "ORCPT" || key == "RRVS") {
      Reply(504, {5, 5, 4}, Sprintf("%s is not implemented", key));
    } else {
      Reply(500, {5, 5, 4}, "Unknown RCPT TO argument");
    }
    co_return Ok();
  }
  auto session = session_;
  std::string path = *to;
  std::function<Status()> fn = [session, path] { return session->Rcpt(path, RcptOptions{}); };
  Status st = co_await Call<void>(std::move(fn));
  if (!st) {
    if (IsFault(st.error())) co_return st;
    WriteError(451, {4, 0, 0}, st.error());
    co_return Ok();
  }
  recipients_.push_back(path);
  Reply(250, {2, 0, 0}, Sprintf("I'll make sure <%v> gets this", path));
  co_return Ok();
}

// Runs one SASL exchange: the session supplies a server for the mechanism, and each client
// response goes to its Next until that reports Done or fails. The challenge replies and the
// client's lines are read and written here, outside the main loop.
asio::awaitable<Status> ConnImpl::HandleAuth(std::string arg) {
  if (helo_.empty()) {
    Reply(502, {5, 5, 1}, "Please introduce yourself first.");
    co_return Ok();
  }
  if (did_auth_) {
    Reply(503, {5, 5, 1}, "Already authenticated");
    co_return Ok();
  }
  auto words = Words(arg);
  if (words.empty()) {
    Reply(502, {5, 5, 4}, "Missing parameter");
    co_return Ok();
  }
  if (!IsTLS() && !opts_.AllowInsecureAuth) {
    Reply(523, {5, 7, 10}, "TLS is required");
    co_return Ok();
  }
  std::string mechanism = ServerUpper(words[0]);
  // No value means the client sent no initial response; "=" stands for one that is present but
  // empty. The mechanism is given this difference.
  std::optional<std::string> response;
  if (words.size() > 1) {
    if (words[1] == "=") {
      response = "";
    } else {
      response = jose::Base64StdDecode(words[1]);
      if (!response) {
        Reply(454, {4, 7, 0}, "Invalid base64 data");
        co_return Ok();
      }
    }
  }
  auto auth = std::dynamic_pointer_cast<AuthSession>(session_);
  if (!auth) {
    WriteError(454, {4, 7, 0}, ErrAuthNotOffered());
    co_return Ok();
  }
  std::function<Result<std::shared_ptr<SaslServer>>()> start = [auth, mechanism] {
    auto s = auth->Auth(mechanism);
    if (!s) return Result<std::shared_ptr<SaslServer>>(std::unexpected(s.error()));
    // The owner becomes a shared_ptr because the closures that call Next capture it, and a
    // std::function needs captures that can be copied.
    return Result<std::shared_ptr<SaslServer>>(std::shared_ptr<SaslServer>(std::move(*s)));
  };
  auto sasl = co_await Call<std::shared_ptr<SaslServer>>(std::move(start));
  if (!sasl) {
    if (IsFault(sasl.error())) co_return sasl.error();
    WriteError(454, {4, 7, 0}, sasl.error());
    co_return Ok();
  }
  std::shared_ptr<SaslServer> server = *sasl;
  for (;;) {
    std::function<Result<SaslStep>()> next = [server, response] { return server->Next(response); };
    auto step = co_await Call<SaslStep>(std::move(next));
    if (!step) {
      if (IsFault(step.error())) co_return step.error();
      WriteError(454, {4, 7, 0}, step.error());
      co_return Ok();
    }
    if (step->Done) {
      Reply(235, {2, 0, 0}, "Authentication succeeded");
      // Stays set for the connection, so a second AUTH gets 503; only STARTTLS clears it. A failed
      // exchange leaves it false, and the client may try again.
      did_auth_ = true;
      co_return Ok();
    }
    // The exchange stays out of the transcript, both ways.
    transcribe_replies_ = false;
    Reply(334, EnhancedCodeNone, jose::Base64StdEncode(step->Challenge));
    transcribe_replies_ = true;
    auto line = co_await text_->ReadLine();
    if (!line) co_return Ok();
    // A lone "*" is the client's way to cancel. It is tested before decoding, as it is not base64.
    if (*line == "*") {
      Reply(501, {5, 0, 0}, "Negotiation cancelled");
      co_return Ok();
    }
    if (*line == "=") {
      response = "";
      continue;
    }
    response = jose::Base64StdDecode(*line);
    if (!response) {
      Reply(454, {4, 7, 0}, "Invalid base64 data");
      co_return Ok();
    }
  }
}

// Switches the connection to TLS and forgets all that was said before: session, greeting,
// authentication and envelope. The client has to greet again.
asio::awaitable<Status> ConnImpl::HandleStartTLS() {
  if (IsTLS()) {
    Reply(502, {5, 5, 1}, "Already running in TLS");
    co_return Ok();
  }
  if (!opts_.TLSConfig) {
    Reply(502, {5, 5, 1}, "TLS not supported");
    co_return Ok();
  }
  // This reply has to leave in the clear before the handshake starts, hence the flush that
  // follows.
  Reply(220, {2, 0, 0}, "Ready to start TLS");
  (void)co_await text_->Flush();
  // Nothing the client sent in the clear after STARTTLS may count as said under TLS.
  text_->DropInput();
  // The TLS layer is built on top of conn_, and conn_ itself is replaced only after the handshake
  // has succeeded.
  auto tconn = tls::Conn::Server(conn_, opts_.TLSConfig);
  if (opts_.ReadTimeout > Duration()) conn_->SetReadDeadline(Clock::now() + opts_.ReadTimeout.Chrono());
  if (opts_.WriteTimeout > Duration()) conn_->SetWriteDeadline(Clock::now() + opts_.WriteTimeout.Chrono());
  Status hs = co_await tconn->Handshake(ctx_);
  if (!hs) {
    Reply(550, {5, 0, 0}, "Handshake error");
    co_return Ok();
  }
  // The order counts, since MakeText reads conn_: the new text layer has to sit on the TLS
  // connection.
  conn_ = tconn;
  MakeText();
  co_await AbortTransfer();
  if (session_) {
    auto session = session_;
    std::function<Status()> fn = [session] { return session->Logout(); };
    Status st = co_await Call<void>(std::move(fn));
    // Dropped before the fault check, so that Close does not log the same session out a second
    // time.
    session_.reset();
    if (!st && IsFault(st.error())) co_return st;
  }
  helo_.clear();
  did_auth_ = false;
  // With no session left, this only clears the envelope.
  co_return co_await Reset();
}

// Returns at once while Data runs beside the connection. Callers first make sure that no other
// transfer is open and that a sender and a recipient are accepted.
std::shared_ptr<Transfer> ConnImpl::StartTransfer() {
  auto t = std::make_shared<Transfer>();
  transfers_->Spawn(RunTransfer(state_, ctx_, session_, t));
  return t;
}

// Static, with all it needs passed by value, so the task does not depend on the ConnImpl being
// there.
asio::awaitable<void> ConnImpl::RunTransfer(std::shared_ptr<Server::State> state, Context ctx,
                                            std::shared_ptr<Session> session, std::shared_ptr<Transfer> t) {
  auto pipe = t->Pipe;
  std::function<Status()> job = [session, pipe]() -> Status {
    try {
      return session->Data(*pipe);
    } catch (const std::exception& e) {
      return std::unexpected(Error::Make<Fault>(e.what()));
    } catch (...) {
      return std::unexpected(Error::Make<Fault>("unknown exception"));
    }
  };
  // Goes to the pool even when SessionCallsBlock is off: Data reads a pipe that the connection's
  // coroutine fills, and would hold up its own supply if run inline.
  Status result = co_await state->Pool.Run<void>(ctx, std::move(job));
  // The order matters: the result is stored first, then the read end is closed so that a writer
  // learns the session takes no more, and Done comes last for those who read Result.
  t->Result = result;
  t->Pipe->CloseRead(result ? Error() : result.error());
  t->Done.Set();
}

// Ends an unfinished BDAT transfer and waits for it; does nothing when none is open. transfer_ is
// emptied before the wait, so a second call finds nothing.
asio::awaitable<void> ConnImpl::AbortTransfer() {
  auto t = std::move(transfer_);
  transfer_.reset();
  if (!t) co_return;
  t->Pipe->CloseWrite(ErrTransferAborted);
  // The session's operations never overlap: Reset and Logout wait for Data to return.
  (void)co_await t->Done.Wait(ctx_);
}

// Ends the current message but keeps the greeting and the authentication. The transfer goes first,
// because the session's Reset must not run while Data does.
asio::awaitable<Status> ConnImpl::Reset() {
  co_await AbortTransfer();
  bytes_received_ = 0;
  from_received_ = false;
  recipients_.clear();
  if (session_) {
    auto session = session_;
    std::function<Status()> fn = [session] {
      session->Reset();
      return Ok();
    };
    BRINMOR_CO_TRY(co_await Call<void>(std::move(fn)));
  }
  co_return Ok();
}

asio::awaitable<void> ConnImpl::Close() {
  if (closed_) co_return;
  // Set before the first wait, so a second call returns at once.
  closed_ = true;
  co_await AbortTransfer();
  if (session_) {
    auto session = session_;
    std::function<Status()> fn = [session] { return session->Logout(); };
    (void)co_await Call<void>(std::move(fn));
    session_.reset();
  }
  (void)co_await text_->Flush();
  // Comes after the flush, or final replies such as 221 and 421 could be lost.
  conn_->Close();
}

asio::awaitable<Status> ConnImpl::HandleData(std::string arg) {
  if (!arg.empty()) {
    Reply(501, {5, 5, 4}, "DATA command should not have any arguments");
    co_return Ok();
  }
  if (transfer_) {
    Reply(502, {5, 5, 1}, "DATA not allowed during message transfer");
    co_return Ok();
  }
  if (!from_received_ || recipients_.empty()) {
    Reply(502, {5, 5, 1}, "Missing RCPT TO command.");
    co_return Ok();
  }
  // Sent only after all the checks, as the client starts its content on this reply.
  Reply(354, EnhancedCodeNone, "Go ahead. End your data with <CR><LF>.<CR><LF>");
  auto t = StartTransfer();
  // Kept apart from transfer_, so that AbortTransfer leaves it alone while the destructor can
  // still end it. Defer clears it on every way out.
  data_transfer_ = t;
  Defer forget([this] { data_transfer_.reset(); });
  (void)co_await FeedDotData(t->Pipe);
  // The outcome of feeding is not needed: a read error has gone into the pipe, and the session's
  // own result is what gets answered.
  Status waited = co_await t->Done.Wait(ctx_);
  if (!waited) {
    // The last bytes may still be lent to the reader from the read buffer: take them back.
    t->Pipe->CloseRead(ErrTransferAborted);
    co_return waited;
  }
  if (!t->Result && IsFault(t->Result.error())) co_return t->Result;
  ReplyStatus(t->Result);
  // The envelope is cleared whether the message was accepted or refused; the next one starts with
  // MAIL.
  co_return co_await Reset();
}

// Takes the dot-stuffed text up to the line of a single dot, hands its content to the pipe and
// drops what the session does not take. The content is unstuffed in place in the read buffer.
asio::awaitable<Status> ConnImpl::FeedDotData(std::shared_ptr<DataPipe> pipe) {
  // Tells where in a line the next byte falls, and outlives a chunk, as the ending may be split
  // between reads. A dot at a line start is held back: "a\r\n..b\r\n.\r\n" gives "a\r\n.b\r\n",
  // and the last three bytes end the content without being passed on.
  enum class S { kLineStart, kDot, kDotCR, kCR, kData };
  S state = S::kLineStart;
  const bool limited = opts_.MaxMessageBytes > 0;
  uint64_t budget = limited ? static_cast<uint64_t>(opts_.MaxMessageBytes) : 0;
  bool writing = true;  // the pipe still takes content
  for (;;) {
    auto chunk = co_await text_->Peek();
    if (!chunk) {
      // The client leaving in mid-content must look like a failure to the session, not like the
      // end of a complete message.
      Error err = chunk.error().Is(net::ErrEOF) ? Error(net::ErrUnexpectedEOF) : chunk.error();
      if (writing) pipe->CloseWrite(err);
      co_return err;
    }
    uint8_t* in = chunk->data();
    const size_t n = chunk->size();
    size_t out = 0;
    bool over = false;
    // Keeps len bytes by moving them down to out, which never passes from, since kept bytes never
    // exceed those read; memmove allows the overlap. With a budget of 3 and a run of 5, three
    // bytes stay and over is set. Filling the budget exactly is still within the limit.
    auto emit = [&](size_t from, size_t len) {
      if (!writing || over || len == 0) return;
      size_t take = len;
      if (limited && take > budget) {
        take = static_cast<size_t>(budget);
        over = true;
      }
      if (out != from) std::memmove(in + out, in + from, take);
      out += take;
      if (limited) budget -= take;
    };
    std::string raw;
    // The copy is taken now because unstuffing overwrites the buffer, and the transcript should
    // show what the client sent.
    if (text_->Transcribing()) raw.assign(reinterpret_cast<const char*>(in), n);
    size_t i = 0;
    bool ended = false;
    while (i < n && !ended) {
      uint8_t b = in[i];
      switch (state) {
        case S::kLineStart:
          if (b == '.') {
            state = S::kDot;
          } else {
            emit(i, 1);
            state = b == '\r' ? S::kCR : S::kData;
          }
          ++i;
          break;
        case S::kDot:
          if (b == '\r') {
            state = S::kDotCR;
          } else {
            emit(i, 1);
            state = S::kData;
          }
          ++i;
          break;
        case S::kDotCR:
          if (b == '\n') {
            ended = true;
          } else {
            emit(i, 1);
            state = S::kData;
          }
          ++i;
          break;
        case S::kCR:
          emit(i, 1);
          state = b == '\n' ? S::kLineStart : S::kData;
          ++i;
          break;
        case S::kData: {
          // Inside a line only a CR can change the state, so the run before it is kept in one
          // step.
          auto* cr = static_cast<uint8_t*>(std::memchr(in + i, '\r', n - i));
          size_t stop = cr ? static_cast<size_t>(cr - in) : n;
          emit(i, stop - i);
          i = stop;
          if (cr) {
            emit(i, 1);
            state = S::kCR;
            ++i;
          }
          break;
        }
      }
    }
    // Only the first i bytes count as content; what follows the ending is already the next command
    // and stays in the buffer.
    if (!raw.empty()) text_->Transcribe(std::string_view(raw).substr(0, i));
    // The bytes stay where they are until the next read, so the pipe may take them from there.
    if (Status counted = text_->Consume(i); !counted) {
      if (writing) pipe->CloseWrite(counted.error());
      co_return counted;
    }
    if (ended && writing && !over) {
      // The caller waits for the session's result before it reads again, so the bytes stay.
      pipe->WriteLast(std::span<const uint8_t>(in, out));
      co_return Ok();
    }
    if (writing && out > 0) {
      Status st = co_await pipe->Write(ctx_, std::span<const uint8_t>(in, out));
      // The session has stopped reading. The loop goes on to the final dot all the same, or the
      // rest of the content would be read as commands.
      if (!st) writing = false;
    }
    // Comes after the write, so the session is first handed the content within the limit and then
    // the error in place of an end.
    if (writing && over) {
      pipe->CloseWrite(ErrMessageTooLarge());
      writing = false;
    }
    if (ended) {
      if (writing) pipe->CloseWrite();
      co_return Ok();
    }
  }
}

// Skips n raw bytes so that the next read starts at the following command; a read error ends it
// early.
asio::awaitable<Status> ConnImpl::Discard(uint64_t n) {
  while (n > 0) {
    auto chunk = co_await text_->Peek();
    if (!chunk) co_return chunk.error();
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, chunk->size()));
    text_->Transcribe(std::string_view(reinterpret_cast<const char*>(chunk->data()), take));
    BRINMOR_CO_TRY(text_->Consume(take));
    n -= take;
  }
  co_return Ok();
}

// Takes one chunk of a message. The transfer stays open between commands, and its Data call sees
// the chunks as one stream until LAST.
asio::awaitable<Status> ConnImpl::HandleBdat(std::string arg) {
  auto words = Words(arg);
  if (words.empty()) {
    Reply(501, {5, 5, 4}, "Missing chunk size argument");
    co_return Ok();
  }
  if (words.size() > 2) {
    Reply(501, {5, 5, 4}, "Too many arguments");
    co_return Ok();
  }
  if (words.size() == 2 && ServerUpper(words[1]) != "LAST") {
    Reply(501, {5, 5, 4}, "Unknown BDAT argument");
    co_return Ok();
  }
  auto size = ParseSize(words[0]);
  if (!size) {
    Reply(501, {5, 5, 4}, "Malformed size argument");
    co_return Ok();
  }
  const bool last = words.size() == 2;
  // The client sends the chunk without waiting for an answer, so even a refused one has to be read
  // off before the next command.
  if (!from_received_ || recipients_.empty()) {
    Reply(502, {5, 5, 1}, "Missing RCPT TO command.");
    (void)co_await Discard(*size);
    co_return Ok();
  }
  // Checks the sum before a byte is passed on: with a limit of 100, a chunk of 60 passes and a
  // further 50 make 110, which is refused. The Reset then ends the transfer begun by the first
  // chunk.
  if (opts_.MaxMessageBytes > 0 && bytes_received_ + *size > static_cast<uint64_t>(opts_.MaxMessageBytes)) {
    Reply(552, {5, 3, 4}, "Max message size exceeded");
    (void)co_await Discard(*size);
    co_return co_await Reset();
  }
  // The first chunk starts the transfer and later ones join it.
  if (!transfer_) transfer_ = StartTransfer();
  auto t = transfer_;
  // Chunk bytes are raw: the line limit is off while they are copied.
  text_->SetLineLimit(0);
  uint64_t remaining = *size;
  Status copied = Ok();
  while (remaining > 0) {
    auto chunk = co_await text_->Peek();
    if (!chunk) {
      copied = std::unexpected(chunk.error().Is(net::ErrEOF) ? Error(net::ErrUnexpectedEOF) : chunk.error());
      t->Pipe->CloseWrite(copied.error());
      break;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, chunk->size()));
    text_->Transcribe(std::string_view(reinterpret_cast<const char*>(chunk->data()), take));
    // The pipe borrows the bytes from the read buffer, so they are consumed only once the write
    // has returned.
    copied = co_await t->Pipe->Write(ctx_, std::span<const uint8_t>(chunk->data(), take));
    (void)text_->Consume(take);  // no line limit on chunk bytes
    // Counted even when the write failed, as the bytes are consumed: if the first 40 of 100 fail,
    // 60 are left to discard.
    remaining -= take;
    if (!copied) break;
  }
  if (!copied) {
    (void)co_await Discard(remaining);
    // Both ways out set the limit again before the loop reads its next line.
    text_->SetLineLimit(opts_.MaxLineLength);
    if (IsFault(copied.error())) co_return copied;
    ReplyStatus(copied);
    co_return co_await Reset();
  }
  text_->SetLineLimit(opts_.MaxLineLength);
  bytes_received_ += *size;
  // transfer_ stays set, which makes MAIL, RCPT and DATA refuse until the message is finished or
  // reset.
  if (!last) {
    Reply(250, {2, 0, 0}, "Continue");
    co_return Ok();
  }
  // Closing the write end tells Data that the message is complete. "BDAT 0 LAST" brings no bytes
  // and does only this.
  t->Pipe->CloseWrite();
  Status waited = co_await t->Done.Wait(ctx_);
  if (!waited) co_return waited;
  if (!t->Result && IsFault(t->Result.error())) co_return t->Result;
  ReplyStatus(t->Result);
  co_return co_await Reset();
}

}  // namespace

Server::Server(std::shared_ptr<Backend> backend, Options options)
    : state_(std::make_shared<State>(std::move(backend), std::move(options))) {}

Server::~Server() = default;

// Serves one connection and returns when it has ended; the shared_ptr keeps the ConnImpl alive
// until then.
asio::awaitable<void> Server::ServeConn(Context ctx, net::ConnPtr conn) {
  auto c = std::make_shared<ConnImpl>(state_, std::move(ctx), std::move(conn));
  co_await c->Run();
}

namespace {
// Takes the state and not the Server, so a running connection does not depend on that object.
asio::awaitable<void> ServeOne(std::shared_ptr<Server::State> state, Context ctx, net::ConnPtr conn) {
  auto c = std::make_shared<ConnImpl>(std::move(state), std::move(ctx), std::move(conn));
  co_await c->Run();
}
}  // namespace

// Accepts until the context ends or the listener is closed, so it returns only with an error.
// Other accept errors are logged and tried again after a growing delay.
asio::awaitable<Status> Server::Serve(Context ctx, net::ListenerPtr listener) {
  auto ex = co_await asio::this_coro::executor;
  // Made by the first call; a later Serve uses the same group, and its connections run under that
  // group's context.
  if (!tasks_) tasks_ = std::make_unique<TaskGroup>(ex, ctx);
  AcceptBackoff backoff;
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      if (Error e = ctx.Err()) co_return e;
      if (accepted.error().Is(net::ErrClosed) || accepted.error().Is(ErrCanceled)) co_return accepted.error();
      Duration delay = backoff.Next();
      state_->Log(Sprintf("accept error: %s; retrying in %v", accepted.error().Message(), delay));
      if (Status slept = co_await Sleep(ctx, delay); !slept) co_return slept.error();
      continue;
    }
    // One success ends a run of failures, so the next failure starts with a short delay again.
    backoff.Reset();
    net::ConnPtr conn = *accepted;
    // Fetched in a statement of its own: the order in which arguments are evaluated is not fixed,
    // and conn is moved from in the call below.
    auto conn_ex = conn->Executor();
    tasks_->Spawn(conn_ex, ServeOne(state_, tasks_->Ctx(), std::move(conn)));
  }
}

}  // namespace brinmor::platform::smtp
