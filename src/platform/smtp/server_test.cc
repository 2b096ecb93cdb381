/*
 * Tests the SMTP engine by playing scripted dialogues against it over an in-memory connection and
 * comparing the reply lines with expected ones. A table of cases goes to SmtpRunCases, which has
 * SmtpServe build a server for each case and run the engine and a client side by side until the
 * connection ends. The recording backend, its sessions and its SASL exchange append to one shared
 * log, so the order of its entries shows which calls the engine made and when. The tests of
 * STARTTLS, of a failed TLS handshake and of accept retries drive Server with a client or listener
 * of their own. Error texts and the accept back-off are tested without a connection.
 */
#include "platform/smtp/server.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/net/pipe.h"
#include "platform/smtp/errors.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::smtp {
namespace {

// What the recording backend does besides recording.
struct SmtpRecBehaviour {
  // A default Error tests false and lets the call succeed; one that is set is returned by the call
  // it is named after. The call is logged before it fails, so a refusal still leaves its event.
  Error NewSessionErr;
  Error MailErr;
  Error RcptErr;
  Error DataErr;      // returned after reading the whole message
  // When false, Data returns success without touching the reader, which stands for a session that
  // loses interest in the message.
  bool DataReads = true;
  // Looked at before DataReads and before anything is logged, so a throwing Data leaves no event
  // of its own.
  bool DataThrows = false;
  bool Auth = false;  // sessions offer PLAIN, which takes two steps
};

// An ordered list of events, filled from more than one thread: Data runs on the engine's session
// threads, and the other session calls do too unless SessionCallsBlock is off. The mutex guards
// Events for that reason.
struct SmtpRecLog {
  std::mutex Mu;
  std::vector<std::string> Events;
  void Add(std::string e) {
    std::lock_guard lock(Mu);
    Events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> Get() {
    std::lock_guard lock(Mu);
    return Events;
  }
};

// Logs the calls made on it as short strings and answers them as the behaviour asks. The log is
// shared with the test, which reads it after the session is gone.
class SmtpRecSession : public Session {
 public:
  SmtpRecSession(std::shared_ptr<SmtpRecLog> log, SmtpRecBehaviour b) : log_(std::move(log)), b_(std::move(b)) {}
  // Reads the message to its end and logs it as one "data:" event. A read that fails logs
  // "data-error:" instead, so a message cut short never looks like a complete one.
  Status Data(Reader& r) override {
    if (b_.DataThrows) throw std::runtime_error("boom");
    if (!b_.DataReads) {
      log_->Add("data-unread");
      return Ok();
    }
    std::string content;
    // Smaller than most test messages, so that content has to survive being handed over in pieces:
    // the 15 bytes "0123456789abcde" need at least three reads.
    uint8_t buf[7];
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        // ErrEOF is the regular end of a message. Other errors mean it did not arrive whole, for
        // example when RSET aborts a BDAT transfer, and are returned to the engine unchanged so
        // that it can form the reply from them.
        if (n.error().Is(net::ErrEOF)) break;
        log_->Add("data-error:" + n.error().Message());
        return std::unexpected(n.error());
      }
      content.append(reinterpret_cast<const char*>(buf), *n);
    }
    log_->Add("data:" + content);
    // Checked after the reader is drained, so this tests a refusal of a message that was received
    // in full, not one broken off on the way.
    if (b_.DataErr) return std::unexpected(b_.DataErr);
    return Ok();
  }
  Status Logout() override {
    log_->Add("logout");
    return Ok();
  }
  // Builds the event from the sender and the parameters that were given: SIZE=26214400 for a@b
  // yields "mail:a@b size=26214400", while a plain MAIL yields "mail:a@b".
  Status Mail(const std::string& from, const MailOptions& o) override {
    std::string e = "mail:" + from;
    if (!o.Body.empty()) e += " body=" + o.Body;
    // A size of 0 is left out, so the event does not tell SIZE=0 from a missing SIZE.
    if (o.Size) e += " size=" + std::to_string(o.Size);
    // Tests whether the parameter is present, not whether it has text: AUTH=<> gives " auth=" with
    // nothing after it, and no AUTH parameter gives nothing at all.
    if (o.Auth) e += " auth=" + *o.Auth;
    log_->Add(e);
    if (b_.MailErr) return std::unexpected(b_.MailErr);
    return Ok();
  }
  Status Rcpt(const std::string& to, const RcptOptions&) override {
    log_->Add("rcpt:" + to);
    if (b_.RcptErr) return std::unexpected(b_.RcptErr);
    return Ok();
  }
  void Reset() override { log_->Add("reset"); }

 protected:
  std::shared_ptr<SmtpRecLog> log_;
  SmtpRecBehaviour b_;
};

// An exchange of two steps: the first call of Next asks for more whatever the client sent, the
// second decides. That makes the engine go through both a 334 challenge and a final reply.
class SmtpRecSasl : public SaslServer {
 public:
  explicit SmtpRecSasl(std::shared_ptr<SmtpRecLog> log) : log_(std::move(log)) {}
  Result<SaslStep> Next(std::optional<std::string> response) override {
    log_->Add("sasl:" + (response ? *response : std::string("<none>")));
    // The flag false says that the exchange goes on. The text "more" is the challenge, which
    // reaches the client in base64 on the 334 line.
    if (++steps_ == 1) return SaslStep{"more", false};
    // Examined from the second step on; a first response of "bad" would still be answered with the
    // challenge.
    if (response && *response == "bad") return std::unexpected(MakeSMTPError(535, {5, 7, 8}, "Bad credentials"));
    return SaslStep{"", true};
  }

 private:
  std::shared_ptr<SmtpRecLog> log_;
  // Counts the steps of one exchange, so an object serves a single AUTH command; Auth makes a new
  // one for each.
  int steps_ = 0;
};

// A session that also offers authentication. It forwards the mail calls to an inner
// SmtpRecSession, so these leave the same events as on a session without authentication.
class SmtpRecAuthSession : public AuthSession {
 public:
  // The log is copied for both members. Moving it into inner_, which is declared and so
  // initialised first, would leave log_ null.
  SmtpRecAuthSession(std::shared_ptr<SmtpRecLog> log, SmtpRecBehaviour b) : inner_(log, std::move(b)), log_(log) {}
  Result<std::unique_ptr<SaslServer>> Auth(const std::string& mechanism) override {
    // Logged before the check, so the event holds the name in the form the engine passes: a
    // client's "AUTH plain" shows as "auth:PLAIN".
    log_->Add("auth:" + mechanism);
    if (mechanism != "PLAIN") return std::unexpected(ErrAuthNotOffered());
    return std::unique_ptr<SaslServer>(std::make_unique<SmtpRecSasl>(log_));
  }
  // The names appear in this order in the EHLO reply, as "250-AUTH PLAIN LOGIN"; the expected
  // lines of the Auth test depend on it.
  std::vector<std::string> AuthMechanisms() override { return {"PLAIN", "LOGIN"}; }
  Status Data(Reader& r) override { return inner_.Data(r); }
  Status Logout() override { return inner_.Logout(); }
  Status Mail(const std::string& f, const MailOptions& o) override { return inner_.Mail(f, o); }
  Status Rcpt(const std::string& t, const RcptOptions& o) override { return inner_.Rcpt(t, o); }
  void Reset() override { inner_.Reset(); }

 private:
  SmtpRecSession inner_;
  std::shared_ptr<SmtpRecLog> log_;
};

// Makes a recording session per call, of the kind the behaviour asks for, with all of them writing
// to the backend's one log.
class SmtpRecBackend : public Backend {
 public:
  SmtpRecBackend(std::shared_ptr<SmtpRecLog> log, SmtpRecBehaviour b) : log_(std::move(log)), b_(std::move(b)) {}
  Result<std::shared_ptr<Session>> NewSession(const Conn& conn) override {
    // The name is known by the time the session is made, so "new:x" also proves that the greeting
    // was taken in first. After STARTTLS a second greeting makes a second session, seen as
    // "new:y".
    log_->Add("new:" + conn.Hello());
    if (b_.NewSessionErr) return std::unexpected(b_.NewSessionErr);
    if (b_.Auth) return std::shared_ptr<Session>(std::make_shared<SmtpRecAuthSession>(log_, b_));
    return std::shared_ptr<Session>(std::make_shared<SmtpRecSession>(log_, b_));
  }

 private:
  std::shared_ptr<SmtpRecLog> log_;
  SmtpRecBehaviour b_;
};

// The options this system runs the engine with.
Options SmtpSystemOptions() {
  // Sets what the tests share and leaves the rest at its default, among them the line limit of
  // 2000 that the LineLimit test measures. A test that needs another value changes its own copy.
  Options o;
  // 25 * 1024 * 1024. The number returns in the expected SIZE line of the EHLO reply and in the
  // two cases just at and just over the limit, so these change together.
  o.MaxMessageBytes = 26214400;
  // Announced as RCPTMAX=50 in the EHLO reply, and the reason why the recipient test sends 51.
  o.MaxRecipients = 50;
  // The in-memory connection is not a TLS connection, so without this AUTH would be refused with
  // 523 before a mechanism was tried.
  o.AllowInsecureAuth = true;
  // Leaves out the 220 greeting, so the first expected reply of a case answers the first command
  // of its script.
  o.ReverseProxyMode = true;
  o.SessionThreads = 2;
  return o;
}

// Splits the output at CR LF and drops the separators. Empty output gives an empty list, and
// output that ends in CR LF gives no empty last entry, because the loop stops when start reaches
// the end.
std::vector<std::string> SmtpLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) {
      // Marks a last line that was not terminated: "250 x" without CR LF becomes "250 x<no CRLF>"
      // and fails the comparison, where the bare text might have passed.
      lines.push_back(out.substr(start) + "<no CRLF>");
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Takes its arguments by value because a coroutine keeps its parameters in its own frame:
// references to a caller's temporaries could dangle after the first suspension.
asio::awaitable<std::string> SmtpClient(net::ConnPtr c, std::string script, bool close_write) {
  if (!script.empty()) (void)co_await c->Write(net::AsBytes(script));
  // Ends the client's input and keeps its reading side open, so the replies still arrive. This is
  // how a script without QUIT comes to an end.
  if (close_write) (void)co_await c->CloseWrite();
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    // End of stream and failure are treated alike: whatever arrived is returned for comparison.
    // The loop depends on the engine closing the connection; as long as it stays open, the client
    // waits here.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

struct SmtpRun {
  std::vector<std::string> Replies;
  std::vector<std::string> Events;
  // Lines of the engine's error log and, with the prefix "conn error: ", the connection errors, in
  // one list. An empty list therefore means that neither was reported.
  std::vector<std::string> Logs;
  std::vector<std::string> ConnErrors;
  // Stays empty unless the test sets Options::Debug.
  std::string Transcript;
};

// Serves one connection of an in-memory pair; the client writes the whole script at once (so
// every command is pipelined), then reads every reply until the engine closes.
asio::awaitable<SmtpRun> SmtpServe(Options options, SmtpRecBehaviour b, std::string script, bool close_write = true) {
  using namespace asio::experimental::awaitable_operators;
  auto log = std::make_shared<SmtpRecLog>();
  // The same recording type, used for what the engine reports instead of what the session is asked
  // to do.
  auto logs = std::make_shared<SmtpRecLog>();
  auto transcript = std::make_shared<std::string>();
  // Replaces a callback the caller may have set. The lambdas here hold the shared pointers by
  // value, so their targets live as long as the server's options do.
  options.ErrorLog = [logs](std::string_view l) { logs->Add(std::string(l)); };
  options.ConnErrorHandler = [logs](const net::Addr&, const Error& e) { logs->Add("conn error: " + e.Message()); };
  // A transcript is collected if the caller asked for one by setting some callback; that callback
  // itself is not called.
  if (options.Debug) options.Debug = [transcript](std::string_view t) { transcript->append(t); };
  Server server(std::make_shared<SmtpRecBackend>(log, std::move(b)), std::move(options));
  auto ex = co_await asio::this_coro::executor;
  auto [client, served] = net::Pipe(ex, 1 << 20);
  // Runs both sides at once and waits for both. Awaiting one before the other would hang: the
  // engine waits for the client's input, and the client reads until the engine closes. ServeConn
  // yields no value, so the combined result is the client's string alone.
  auto out = co_await (server.ServeConn(Background(), served) && SmtpClient(client, std::move(script), close_write));
  SmtpRun run;
  run.Replies = SmtpLines(out);
  // Read after both sides have finished, so the closing "logout" is already in the log.
  run.Events = log->Get();
  run.Logs = logs->Get();
  run.Transcript = *transcript;
  co_return run;
}

// The reply to "EHLO x" under SmtpSystemOptions. A hyphen after the code says that more lines
// follow, a blank marks the last. The order matters beyond the comparison: SizeLimit replaces the
// SIZE line by its index 5.
const std::vector<std::string> kSmtpEhloLines = {
    "250-Hello x", "250-PIPELINING", "250-8BITMIME", "250-ENHANCEDSTATUSCODES", "250-CHUNKING",
    "250-SIZE 26214400", "250 LIMITS RCPTMAX=50"};

// Works on a copy of the first list, so constants such as kSmtpEhloLines can be extended without
// being changed.
std::vector<std::string> SmtpConcat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One scripted dialogue with what it must produce. Cases run on separate connections, so none
// depends on the state another left behind.
struct SmtpScriptCase {
  const char* name;
  std::string script;
  std::vector<std::string> replies;
  std::vector<std::string> events;  // checked when not empty
};

// Runs the cases one after another with the same options and behaviour. A test whose cases need
// different behaviours has to loop over SmtpServe itself, as SessionErrors does.
asio::awaitable<void> SmtpRunCases(std::vector<SmtpScriptCase> cases, Options options, SmtpRecBehaviour b = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options;
    SmtpRun run = co_await SmtpServe(o, b, c.script);
    EXPECT_EQ(run.Replies, c.replies);
    // Since an empty list means "not checked", a case cannot use it to demand that the backend was
    // left alone.
    if (!c.events.empty()) {
      EXPECT_EQ(run.Events, c.events);
    }
    // Refused commands and a client that stops sending are normal events, so neither may be
    // reported as an error. The front() after the macro is evaluated only when the check has
    // failed, that is, when the list has an entry.
    EXPECT_TRUE(run.Logs.empty()) << run.Logs.front();
  }
}

// Brings a connection to the point where DATA or BDAT is allowed. Expected events of scripts that
// begin with it therefore begin with "new:x", "mail:a@b", "rcpt:c@d".
const std::string kSmtpTxn = "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n";
// Built from kSmtpEhloLines while the program starts. That works because objects in one source
// file are initialised in the order they are defined, so this must stay below it.
const std::vector<std::string> kSmtpTxnReplies = SmtpConcat(
    kSmtpEhloLines, {"250 2.0.0 Roger, accepting mail from <a@b>", "250 2.0.0 I'll make sure <c@d> gets this"});

// Covers the commands outside a mail transaction: greetings, unknown and malformed lines, and the
// commands that are allowed in any state.
BRINMOR_CO_TEST(SmtpServer, Dialogue) {
  {
    // Four protocol errors close the connection, so the NOOP after the fourth gets no reply of its
    // own. An empty line, a line too short, a line of blanks and an unknown word count one each.
    // Refusals such as HELP, LHLO or MAIL before the greeting do not count: after three of them
    // and three FOOB the count stands at three, and NOOP is still answered.
    auto cases = [&] {
      // A second greeting keeps the session and resets it, hence one "new:x" followed by "reset".
      // The session is logged out whether the client says QUIT or just stops sending.
      return std::vector<SmtpScriptCase>{
          {"ehlo then quit", "EHLO x\r\nQUIT\r\n", SmtpConcat(kSmtpEhloLines, {"221 2.0.0 Bye"}),
           {"new:x", "logout"}},
          {"ehlo name up to blank", "EHLO a b\r\n",
           SmtpConcat({"250-Hello a"}, std::vector<std::string>(kSmtpEhloLines.begin() + 1, kSmtpEhloLines.end())),
           {}},
          {"helo", "HELO x\r\n", {"250 2.0.0 Hello x"}, {}},
          {"greeting without name", "EHLO\r\n", {"501 5.5.2 Domain/address argument required for HELO"}, {}},
          {"second greeting resets", "HELO x\r\nHELO y\r\n", {"250 2.0.0 Hello x", "250 2.0.0 Hello y"},
           {"new:x", "reset", "logout"}},
          {"lhlo refused, not counted",
           "LHLO x\r\nLHLO x\r\nLHLO x\r\nLHLO x\r\nNOOP\r\n",
           {"500 5.5.1 This is not a LMTP server", "500 5.5.1 This is not a LMTP server",
            "500 5.5.1 This is not a LMTP server", "500 5.5.1 This is not a LMTP server",
            "250 2.0.0 I have successfully done nothing"},
           {}},
          {"four unknown commands close",
           "FOOB\r\nFOOB\r\nFOOB\r\nFOOB\r\nNOOP\r\n",
           {"500 5.5.2 Syntax errors, FOOB command unrecognized", "500 5.5.2 Syntax errors, FOOB command unrecognized",
            "500 5.5.2 Syntax errors, FOOB command unrecognized", "500 5.5.2 Syntax errors, FOOB command unrecognized",
            "500 5.5.1 Too many errors. Quiting now"},
           {}},
          {"protocol errors of every kind count", "\r\nNO\r\n    \r\nFOOB\r\nNOOP\r\n",
           {"500 5.5.2 Error: bad syntax", "501 5.5.2 Bad command", "500 5.5.2 Syntax errors,      command unrecognized",
            "500 5.5.2 Syntax errors, FOOB command unrecognized", "500 5.5.1 Too many errors. Quiting now"},
           {}},
          {"refusals do not count",
           "HELP\r\nMAIL FROM:<a@b>\r\nRCPT TO:<a@b>\r\nFOOB\r\nFOOB\r\nFOOB\r\nNOOP\r\n",
           {"502 5.5.1 HELP command not implemented", "502 5.5.1 Please introduce yourself first.",
            "502 5.5.1 Missing MAIL FROM command.", "500 5.5.2 Syntax errors, FOOB command unrecognized",
            "500 5.5.2 Syntax errors, FOOB command unrecognized", "500 5.5.2 Syntax errors, FOOB command unrecognized",
            "250 2.0.0 I have successfully done nothing"},
           {}},
          {"any state commands", "RSET\r\nNOOP\r\nVRFY someone\r\nEXPN list\r\n",
           {"250 2.0.0 Session reset", "250 2.0.0 I have successfully done nothing",
            "252 2.5.0 Cannot VRFY user, but will accept message", "502 5.5.1 EXPN command not implemented"},
           {}},
          {"starttls without tls", "STARTTLS\r\n", {"502 5.5.1 TLS not supported"}, {}},
      };
    }();
    Options opts = SmtpSystemOptions();
    co_await SmtpRunCases(std::move(cases), opts);
  }
}

// Repeats a full transaction and an aborted one with the session calls made directly on the
// connection's loop. Data still runs on a session thread, so this checks the hand-over between the
// two.
BRINMOR_CO_TEST(SmtpServer, SessionCallsOnTheLoop) {
  // The first case expects two resets, one at the end of the message and one for RSET. In the
  // second, RSET itself ends the transfer: the waiting Data call first gets the abort error, then
  // a single reset follows. RSET stands right behind "ab" because a chunk ends by its count of 2,
  // not at a line end.
  auto cases = [] {
    return std::vector<SmtpScriptCase>{
        {"transaction", kSmtpTxn + "DATA\r\n..x\r\n.\r\nRSET\r\nQUIT\r\n",
         SmtpConcat(kSmtpTxnReplies, {"354 Go ahead. End your data with <CR><LF>.<CR><LF>", "250 2.0.0 OK: queued",
                                      "250 2.0.0 Session reset", "221 2.0.0 Bye"}),
         {"new:x", "mail:a@b", "rcpt:c@d", "data:.x\r\n", "reset", "reset", "logout"}},
        {"bdat aborted by rset", kSmtpTxn + "BDAT 2\r\nabRSET\r\n",
         SmtpConcat(kSmtpTxnReplies, {"250 2.0.0 Continue", "250 2.0.0 Session reset"}),
         {"new:x", "mail:a@b", "rcpt:c@d", "data-error:smtp: message transmission aborted", "reset", "logout"}},
    };
  }();
  Options o = SmtpSystemOptions();
  o.SessionCallsBlock = false;
  co_await SmtpRunCases(std::move(cases), o);
}

// With the proxy mode off the engine speaks first: the 220 line comes before the reply to QUIT
// even though the client sent QUIT at once.
BRINMOR_CO_TEST(SmtpServer, Greeting) {
  Options o = SmtpSystemOptions();
  o.ReverseProxyMode = false;
  o.Domain = "mx";
  auto cases = [] {
    return std::vector<SmtpScriptCase>{{"banner first", "QUIT\r\n", {"220 mx ESMTP Service Ready", "221 2.0.0 Bye"}, {}}};
  }();
  co_await SmtpRunCases(std::move(cases), o);
}

// Covers the syntax and the parameters of MAIL and RCPT, the recipient limit, and what a
// transaction keeps or loses between commands.
BRINMOR_CO_TEST(SmtpServer, MailAndRcpt) {
  std::vector<std::string> rcpt51;
  std::string script = "EHLO x\r\nMAIL FROM:<a@b>\r\n";
  // One more than MaxRecipients. The address is the same each time, which shows that accepted
  // commands are counted and not distinct recipients.
  for (int i = 0; i < 51; ++i) script += "RCPT TO:<same@d>\r\n";
  std::vector<std::string> replies = SmtpConcat(kSmtpEhloLines, {"250 2.0.0 Roger, accepting mail from <a@b>"});
  for (int i = 0; i < 50; ++i) replies.push_back("250 2.0.0 I'll make sure <same@d> gets this");
  replies.push_back("452 4.5.3 Maximum limit of 50 recipients reached");
  const std::string e = "EHLO x\r\n";
  auto ehlo = [](std::vector<std::string> more) { return SmtpConcat(kSmtpEhloLines, more); };
  {
    // SIZE=26214400 equals the limit and is accepted, and one more gives 552. 4294967296, which is
    // 2 to the power of 32, is refused as a number with 501 and never compared with the limit. The
    // session is not asked when the engine refuses by itself, so the oversized case has just
    // "new:x" and "logout" as events.
    auto cases = [&] {
      // The AUTH value is decoded before the session sees it: in "a+40b" the "+40" is the
      // hexadecimal code of "@", giving a@b, while "a+4" lacks a digit and is refused. A second
      // MAIL reaches the session as another call but leaves the recipients in place, so DATA works
      // without a new RCPT; RSET does end the transaction.
      return std::vector<SmtpScriptCase>{
          {"null sender, lower case", e + "mail from: <>\r\n", ehlo({"250 2.0.0 Roger, accepting mail from <>"}),
           {"new:x", "mail:", "logout"}},
          {"mail before greeting", "MAIL FROM:<a@b>\r\n", {"502 5.5.1 Please introduce yourself first."}, {}},
          {"mail without from", e + "MAIL TO:<a@b>\r\n", ehlo({"501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>"}),
           {}},
          {"mail bad path", e + "MAIL FROM:<a>\r\n", ehlo({"501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>"}),
           {}},
          {"mail bad parameters", e + "MAIL FROM:<a@b> A=B=C\r\n",
           ehlo({"501 5.5.4 Unable to parse MAIL ESMTP parameters"}), {}},
          {"size at limit", e + "MAIL FROM:<a@b> SIZE=26214400\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>"}), {"new:x", "mail:a@b size=26214400", "logout"}},
          {"size over limit", e + "MAIL FROM:<a@b> SIZE=26214401\r\n", ehlo({"552 5.3.4 Max message size exceeded"}),
           {"new:x", "logout"}},
          {"size too big a number", e + "MAIL FROM:<a@b> SIZE=4294967296\r\n",
           ehlo({"501 5.5.4 Unable to parse SIZE as an integer"}), {}},
          {"size negative", e + "MAIL FROM:<a@b> SIZE=-1\r\n", ehlo({"501 5.5.4 Unable to parse SIZE as an integer"}),
           {}},
          {"body 8bitmime", e + "MAIL FROM:<a@b> BODY=8bitmime\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>"}), {"new:x", "mail:a@b body=8BITMIME", "logout"}},
          {"body binarymime", e + "MAIL FROM:<a@b> BODY=BINARYMIME\r\n",
           ehlo({"504 5.5.4 BINARYMIME is not implemented"}), {}},
          {"body unknown", e + "MAIL FROM:<a@b> BODY=9BIT\r\n", ehlo({"501 5.5.4 Unknown BODY value"}), {}},
          {"smtputf8", e + "MAIL FROM:<a@b> SMTPUTF8\r\n", ehlo({"504 5.5.4 SMTPUTF8 is not implemented"}), {}},
          {"deliver by", e + "MAIL FROM:<a@b> BY=120;R\r\n", ehlo({"504 5.5.4 DELIVERBY is not implemented"}), {}},
          {"unknown mail parameter", e + "MAIL FROM:<a@b> FOO=1\r\n", ehlo({"500 5.5.4 Unknown MAIL FROM argument"}),
           {}},
          {"auth xtext mailbox", e + "MAIL FROM:<a@b> AUTH=a+40b\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>"}), {"new:x", "mail:a@b auth=a@b", "logout"}},
          {"auth empty", e + "MAIL FROM:<a@b> AUTH=<>\r\n", ehlo({"250 2.0.0 Roger, accepting mail from <a@b>"}),
           {"new:x", "mail:a@b auth=", "logout"}},
          {"auth not a mailbox", e + "MAIL FROM:<a@b> AUTH=a\r\n", ehlo({"500 5.5.4 Malformed AUTH parameter mailbox"}),
           {}},
          {"auth bad xtext", e + "MAIL FROM:<a@b> AUTH=a+4\r\n", ehlo({"500 5.5.4 Malformed AUTH parameter value"}),
           {}},
          {"second mail keeps recipients",
           e + "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nMAIL FROM:<e@f>\r\nDATA\r\nx\r\n.\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>", "250 2.0.0 I'll make sure <c@d> gets this",
                 "250 2.0.0 Roger, accepting mail from <e@f>", "354 Go ahead. End your data with <CR><LF>.<CR><LF>",
                 "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "mail:e@f", "data:x\r\n", "reset", "logout"}},
          {"rcpt postmaster", e + "MAIL FROM:<a@b>\r\nRCPT TO:<Postmaster>\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>", "250 2.0.0 I'll make sure <Postmaster> gets this"}),
           {"new:x", "mail:a@b", "rcpt:Postmaster", "logout"}},
          {"rcpt without to", e + "MAIL FROM:<a@b>\r\nRCPT <c@d>\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>", "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>"}),
           {}},
          {"rcpt notify", e + "MAIL FROM:<a@b>\r\nRCPT TO:<c@d> NOTIFY=NEVER\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>", "504 5.5.4 NOTIFY is not implemented"}),
           {"new:x", "mail:a@b", "logout"}},
          {"rcpt unknown parameter", e + "MAIL FROM:<a@b>\r\nRCPT TO:<c@d> X=1\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>", "500 5.5.4 Unknown RCPT TO argument"}), {}},
          {"rcpt bad parameters", e + "MAIL FROM:<a@b>\r\nRCPT TO:<c@d> A=B=C\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>", "501 5.5.4 Unable to parse RCPT ESMTP parameters"}), {}},
          {"fifty-first recipient, same address counted twice", script, replies, {}},
          {"rset ends the transaction", e + "MAIL FROM:<a@b>\r\nRSET\r\nRCPT TO:<c@d>\r\n",
           ehlo({"250 2.0.0 Roger, accepting mail from <a@b>", "250 2.0.0 Session reset",
                 "502 5.5.1 Missing MAIL FROM command."}),
           {"new:x", "mail:a@b", "reset", "logout"}},
      };
    }();
    Options opts = SmtpSystemOptions();
    co_await SmtpRunCases(std::move(cases), opts);
  }
}

// Checks how errors returned by the session become replies. An SMTPError keeps its own code and
// text; a plain Error gets a code that depends on the command it came from.
BRINMOR_CO_TEST(SmtpServer, SessionErrors) {
  // Carries a behaviour per case, which SmtpScriptCase does not.
  struct C {
    const char* name;
    SmtpRecBehaviour b;
    std::string script;
    std::vector<std::string> replies;
  };
  SmtpRecBehaviour new_fails;
  // A plain error here gives 451, and the greeting does not take effect: the MAIL that follows is
  // still told to introduce itself.
  new_fails.NewSessionErr = Error("no sessions today");
  SmtpRecBehaviour rcpt_refused;
  rcpt_refused.RcptErr = MakeSMTPError(550, {5, 1, 1}, "no such recipient here");
  SmtpRecBehaviour rcpt_two_lines;
  // Tests two things at once. The line feed splits the reply into "550-a" and "550 5.0.0 b", and
  // the unset enhanced code is filled in from the class of 550, on the last line only.
  rcpt_two_lines.RcptErr = MakeSMTPError(550, EnhancedCodeUnset, "a\nb");
  SmtpRecBehaviour mail_plain;
  // Becomes 451 4.0.0, and no transaction is opened, so the RCPT after it finds MAIL missing.
  mail_plain.MailErr = Error("disk full");
  SmtpRecBehaviour data_plain;
  // From Data a plain error becomes 554 with "Error: transaction failed: " in front of its text,
  // where the same kind of error from Mail gives 451.
  data_plain.DataErr = Error("handler said no");
  SmtpRecBehaviour data_smtp;
  // Sent through BDAT in its case, so that the status of a chunked message is seen to pass through
  // unchanged as well.
  data_smtp.DataErr = MakeSMTPError(554, {5, 6, 0}, "bad report");
  auto cases = [&] {
    return std::vector<C>{
      {"new session fails, not greeted", new_fails, "EHLO x\r\nMAIL FROM:<a@b>\r\n",
       {"451 4.0.0 no sessions today", "502 5.5.1 Please introduce yourself first."}},
      {"rcpt smtp error", rcpt_refused, kSmtpTxn,
       SmtpConcat(kSmtpEhloLines, {"250 2.0.0 Roger, accepting mail from <a@b>", "550 5.1.1 no such recipient here"})},
      {"reply of two lines", rcpt_two_lines, kSmtpTxn,
       SmtpConcat(kSmtpEhloLines, {"250 2.0.0 Roger, accepting mail from <a@b>", "550-a", "550 5.0.0 b"})},
      {"mail plain error", mail_plain, "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n",
       SmtpConcat(kSmtpEhloLines, {"451 4.0.0 disk full", "502 5.5.1 Missing MAIL FROM command."})},
      {"data plain error", data_plain, kSmtpTxn + "DATA\r\nx\r\n.\r\nNOOP\r\n",
       SmtpConcat(kSmtpTxnReplies, {"354 Go ahead. End your data with <CR><LF>.<CR><LF>",
                                    "554 5.0.0 Error: transaction failed: handler said no",
                                    "250 2.0.0 I have successfully done nothing"})},
      {"data smtp error", data_smtp, kSmtpTxn + "BDAT 1 LAST\r\nx",
       SmtpConcat(kSmtpTxnReplies, {"554 5.6.0 bad report"})},
    };
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts = SmtpSystemOptions();
    SmtpRun run = co_await SmtpServe(opts, c.b, c.script);
    EXPECT_EQ(run.Replies, c.replies);
  }
}

// Covers DATA: how the content is taken out of its dot-stuffed form, when the command is refused,
// and the state after it.
BRINMOR_CO_TEST(SmtpServer, Data) {
  const std::string t = kSmtpTxn;
  auto after = [](std::vector<std::string> more) { return SmtpConcat(kSmtpTxnReplies, more); };
  const std::string go = "354 Go ahead. End your data with <CR><LF>.<CR><LF>";
  {
    // A dot at the start of a line is removed, so "..dot" arrives as ".dot" and ".x" as "x"; a dot
    // alone before CR LF ends the message. A bare line feed does not begin a new line in this
    // sense, which is why the "." after one is kept as content. After a leading dot a CR without
    // LF is dropped along with the dot: ".\rx" gives "x", and ".\r\rx" gives "\rx".
    auto cases = [&] {
      // Input that ends inside the message reaches the session as "unexpected EOF" and not as the
      // regular end, so half a message is not accepted as a whole one. A finished message ends the
      // transaction, and a second DATA has no recipients any more.
      return std::vector<SmtpScriptCase>{
          {"dot unstuffing", t + "DATA\r\nHello\r\n..dot\r\n.x\r\n.\r\nNOOP\r\n",
           after({go, "250 2.0.0 OK: queued", "250 2.0.0 I have successfully done nothing"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:Hello\r\n.dot\r\nx\r\n", "reset", "logout"}},
          {"dot inside a line and bare line feeds", t + "DATA\r\na.\r\n\n.\r\nb\r\n.\r\n",
           after({go, "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:a.\r\n\n.\r\nb\r\n", "reset", "logout"}},
          {"dot then cr without lf", t + "DATA\r\n.\rx\r\n.\r\n", after({go, "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:x\r\n", "reset", "logout"}},
          {"dot and two carriage returns", t + "DATA\r\n.\r\rx\r\n.\r\n", after({go, "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:\rx\r\n", "reset", "logout"}},
          {"empty message", t + "DATA\r\n.\r\n", after({go, "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:", "reset", "logout"}},
          {"data with argument", t + "DATA x\r\n", after({"501 5.5.4 DATA command should not have any arguments"}), {}},
          {"data without mail", "EHLO x\r\nDATA\r\n", SmtpConcat(kSmtpEhloLines, {"502 5.5.1 Missing RCPT TO command."}),
           {}},
          {"data without rcpt", "EHLO x\r\nMAIL FROM:<a@b>\r\nDATA\r\n",
           SmtpConcat(kSmtpEhloLines,
                      {"250 2.0.0 Roger, accepting mail from <a@b>", "502 5.5.1 Missing RCPT TO command."}),
           {}},
          {"end of input inside the message", t + "DATA\r\nabc",
           after({go, "554 5.0.0 Error: transaction failed: unexpected EOF"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data-error:unexpected EOF", "reset", "logout"}},
          {"after data the transaction is over", t + "DATA\r\nx\r\n.\r\nDATA\r\n",
           after({go, "250 2.0.0 OK: queued", "502 5.5.1 Missing RCPT TO command."}), {}},
      };
    }();
    Options opts = SmtpSystemOptions();
    co_await SmtpRunCases(std::move(cases), opts);
  }
}

// Checks both ways of reaching the size limit: DATA, where the content is counted as it arrives,
// and BDAT, where the chunk sizes are announced.
BRINMOR_CO_TEST(SmtpServer, SizeLimit) {
  Options o = SmtpSystemOptions();
  // Small enough to count by hand. The EHLO reply announces it, so the expected lines change with
  // it.
  o.MaxMessageBytes = 10;
  const std::string t = kSmtpTxn;
  auto after = [](std::vector<std::string> more) {
    std::vector<std::string> ehlo = kSmtpEhloLines;
    // Index 5 is the SIZE line of kSmtpEhloLines; the change is made on a copy.
    ehlo[5] = "250-SIZE 10";
    return SmtpConcat(SmtpConcat(ehlo, {"250 2.0.0 Roger, accepting mail from <a@b>",
                                        "250 2.0.0 I'll make sure <c@d> gets this"}),
                      more);
  };
  const std::string go = "354 Go ahead. End your data with <CR><LF>.<CR><LF>";
  const std::string noop = "250 2.0.0 I have successfully done nothing";
  {
    // An oversized DATA is still read up to its final dot, otherwise the rest of the message would
    // be taken for commands and NOOP would not get its normal reply. For BDAT the sizes add up: 4
    // + 6 = 10 passes, 6 + 5 = 11 is refused. The five bytes "ghijk" are skipped all the same, and
    // the transaction is over, so the RCPT behind them finds no MAIL.
    auto cases = [&] {
      return std::vector<SmtpScriptCase>{
          // Ten bytes of content: "12345678" CR LF; the stuffed dot does not count.
          {"exactly the limit after unstuffing", t + "DATA\r\n..2345678\r\n.\r\nNOOP\r\n",
           after({go, "250 2.0.0 OK: queued", noop}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:.2345678\r\n", "reset", "logout"}},
          {"one byte more", t + "DATA\r\n123456789\r\n.\r\nNOOP\r\n",
           after({go, "552 5.3.4 Maximum message size exceeded", noop}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data-error:SMTP error 552: Maximum message size exceeded", "reset",
            "logout"}},
          {"far more, in many lines", t + "DATA\r\n" + std::string(50, 'x') + "\r\n.y\r\n..\r\n.\r\nNOOP\r\n",
           after({go, "552 5.3.4 Maximum message size exceeded", noop}), {}},
          {"bdat within the limit", t + "BDAT 4\r\nabcdBDAT 6 LAST\r\nefghij", after({"250 2.0.0 Continue", "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:abcdefghij", "reset", "logout"}},
          {"bdat chunks beyond the limit", t + "BDAT 6\r\nabcdefBDAT 5\r\nghijkRCPT TO:<c@d>\r\n",
           after({"250 2.0.0 Continue", "552 5.3.4 Max message size exceeded", "502 5.5.1 Missing MAIL FROM command."}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data-error:smtp: message transmission aborted", "reset", "logout"}},
      };
    }();
    co_await SmtpRunCases(std::move(cases), o);
  }
}

// Covers BDAT, where a message comes in chunks of announced length and is complete after the one
// marked LAST.
BRINMOR_CO_TEST(SmtpServer, Bdat) {
  const std::string t = kSmtpTxn;
  auto after = [](std::vector<std::string> more) { return SmtpConcat(kSmtpTxnReplies, more); };
  {
    // Chunk bytes are passed on as they are: ".\r\n..\r\n" is 3 + 4 = 7 bytes, with no dot removed
    // and no end seen in the first line. A BDAT refused for want of a recipient still consumes its
    // 5 bytes; if it did not, "abcdeNOOP" would be read as one command. The line limit of 2000
    // does not apply inside a chunk, as the one of 2500 bytes shows.
    auto cases = [&] {
      // All five argument errors are answered, although four protocol errors would close the
      // connection, so they are not counted as such. MAIL, RCPT and DATA between two chunks are
      // refused without harming the transfer: the session still receives "xy".
      return std::vector<SmtpScriptCase>{
          {"two chunks make one message", t + "BDAT 10\r\n0123456789BDAT 5 LAST\r\nabcde",
           after({"250 2.0.0 Continue", "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:0123456789abcde", "reset", "logout"}},
          {"chunk bytes are raw", t + "BDAT 7 last\r\n.\r\n..\r\nNOOP\r\n",
           after({"250 2.0.0 OK: queued", "250 2.0.0 I have successfully done nothing"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:.\r\n..\r\n", "reset", "logout"}},
          {"empty last chunk", t + "BDAT 0 LAST\r\n", after({"250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:", "reset", "logout"}},
          {"without recipient the chunk is dropped", "EHLO x\r\nBDAT 5\r\nabcdeNOOP\r\n",
           SmtpConcat(kSmtpEhloLines, {"502 5.5.1 Missing RCPT TO command.", "250 2.0.0 I have successfully done nothing"}),
           {"new:x", "logout"}},
          {"argument errors", t + "BDAT\r\nBDAT 1 2 3\r\nBDAT 5 MORE\r\nBDAT 4294967296\r\nBDAT x\r\n",
           after({"501 5.5.4 Missing chunk size argument", "501 5.5.4 Too many arguments",
                  "501 5.5.4 Unknown BDAT argument", "501 5.5.4 Malformed size argument",
                  "501 5.5.4 Malformed size argument"}),
           {}},
          {"commands refused during a transfer",
           t + "BDAT 1\r\nxMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nBDAT 1 LAST\r\ny",
           after({"250 2.0.0 Continue", "502 5.5.1 MAIL not allowed during message transfer",
                  "502 5.5.1 RCPT not allowed during message transfer", "502 5.5.1 DATA not allowed during message transfer",
                  "250 2.0.0 OK: queued"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data:xy", "reset", "logout"}},
          {"rset aborts the transfer", t + "BDAT 3\r\nabcRSET\r\n",
           after({"250 2.0.0 Continue", "250 2.0.0 Session reset"}),
           {"new:x", "mail:a@b", "rcpt:c@d", "data-error:smtp: message transmission aborted", "reset", "logout"}},
          {"long lines inside a chunk", t + "BDAT 2500 LAST\r\n" + std::string(2500, 'z'),
           after({"250 2.0.0 OK: queued"}), {}},
          {"end of input inside a chunk", t + "BDAT 10 LAST\r\nabc",
           after({"554 5.0.0 Error: transaction failed: unexpected EOF"}), {}},
      };
    }();
    Options opts = SmtpSystemOptions();
    co_await SmtpRunCases(std::move(cases), opts);
  }
}

// Lets Data return success without reading and compares how the two transfer commands report it.
BRINMOR_CO_TEST(SmtpServer, BdatSessionStopsEarly) {
  SmtpRecBehaviour b;
  b.DataReads = false;
  // The session returned before taking the chunk: the chunk is dropped and the pipe's close
  // named; the connection stays usable.
  Options opts = SmtpSystemOptions();
  // NOOP follows the chunk directly, so it is recognised only if all four bytes of "abcd" have
  // been taken off the connection.
  std::string script = kSmtpTxn + "BDAT 4 LAST\r\nabcdNOOP\r\n";
  SmtpRun run = co_await SmtpServe(opts, b, script);
  // The reply is a failure although the session returned Ok, because the engine could not deliver
  // the chunk to it. Under DATA the same session gets "OK: queued".
  const auto want_bdat = [] {
    return SmtpConcat(kSmtpTxnReplies, {"554 5.0.0 Error: transaction failed: smtp: write on closed data pipe",
                                        "250 2.0.0 I have successfully done nothing"});
  }();
  EXPECT_EQ(run.Replies, want_bdat);
  // DATA: the status comes after the final dot line even so.
  script = kSmtpTxn + "DATA\r\nabc\r\n.\r\nNOOP\r\n";
  run = co_await SmtpServe(opts, b, script);
  const auto want_data = [] {
    return SmtpConcat(kSmtpTxnReplies, {"354 Go ahead. End your data with <CR><LF>.<CR><LF>", "250 2.0.0 OK: queued",
                                        "250 2.0.0 I have successfully done nothing"});
  }();
  EXPECT_EQ(run.Replies, want_data);
}

// Finds the exact borders of the default line limit of 2000, for commands and for message lines.
BRINMOR_CO_TEST(SmtpServer, LineLimit) {
  const std::string too_long = "500 5.4.0 Too long line, closing connection";
  const std::string noop = "250 2.0.0 I have successfully done nothing";
  // "NOOP " and an argument: the first line may hold 1999 bytes before CR LF, later ones 1998.
  auto noop_line = [](size_t bytes) { return "NOOP " + std::string(bytes - 5, 'x') + "\r\n"; };
  const std::string t = kSmtpTxn;
  {
    // The argument of noop_line counts the line without its CR LF, and five of the bytes are "NOOP
    // ": 1999 means 1994 times "x". A line of 2001 bytes that never ends is refused too, so the
    // engine does not wait for a line end once the limit is passed. A message line over the limit
    // gives two replies, the failed transaction and the closing of the connection, and the NOOP
    // behind it stays unanswered.
    auto cases = [&] {
      return std::vector<SmtpScriptCase>{
          {"first line of 1999", noop_line(1999), {noop}, {}},
          {"first line of 2000", noop_line(2000), {too_long}, {}},
          {"later line of 1998", "NOOP\r\n" + noop_line(1998), {noop, noop}, {}},
          {"later line of 1999", "NOOP\r\n" + noop_line(1999), {noop, too_long}, {}},
          {"a line without its end beyond the limit", std::string(2001, 'x'), {too_long}, {}},
          {"message line too long",
           t + "DATA\r\n" + std::string(2500, 'y') + "\r\n.\r\nNOOP\r\n",
           SmtpConcat(kSmtpTxnReplies, {"354 Go ahead. End your data with <CR><LF>.<CR><LF>",
                                        "554 5.0.0 Error: transaction failed: smtp: too long a line in input stream",
                                        too_long}),
           {}},
      };
    }();
    Options opts = SmtpSystemOptions();
    co_await SmtpRunCases(std::move(cases), opts);
  }
}

// Covers AUTH with sessions that offer it, with sessions that do not, and on a connection where
// the options forbid it.
BRINMOR_CO_TEST(SmtpServer, Auth) {
  SmtpRecBehaviour b;
  b.Auth = true;
  // The usual EHLO lines with the AUTH line placed before SIZE. It appears because the session
  // offers mechanisms, so the session must exist before the reply is written.
  auto ehlo_auth = SmtpConcat({"250-Hello x", "250-PIPELINING", "250-8BITMIME", "250-ENHANCEDSTATUSCODES",
                               "250-CHUNKING", "250-AUTH PLAIN LOGIN"},
                              {"250-SIZE 26214400", "250 LIMITS RCPTMAX=50"});
  auto ehlo = [&](std::vector<std::string> more) { return SmtpConcat(ehlo_auth, more); };
  {
    // In the first case the session side sees "secret", answers with the challenge, then sees
    // "good" and finishes; a further AUTH is refused without asking the session. A client line "*"
    // cancels the exchange, and Next is not called again. An initial response that is not valid
    // base64 is refused before the mechanism is looked up, so no "auth:" event appears.
    auto cases = [&] {
      return std::vector<SmtpScriptCase>{
          {"exchange", "EHLO x\r\nAUTH plain c2VjcmV0\r\nZ29vZA==\r\nAUTH PLAIN\r\n",
           ehlo({"334 bW9yZQ==", "235 2.0.0 Authentication succeeded", "503 5.5.1 Already authenticated"}),
           {"new:x", "auth:PLAIN", "sasl:secret", "sasl:good", "logout"}},
          {"empty responses", "EHLO x\r\nAUTH PLAIN =\r\n=\r\n", ehlo({"334 bW9yZQ==", "235 2.0.0 Authentication succeeded"}),
           {"new:x", "auth:PLAIN", "sasl:", "sasl:", "logout"}},
          {"no initial response", "EHLO x\r\nAUTH PLAIN\r\n*\r\n", ehlo({"334 bW9yZQ==", "501 5.0.0 Negotiation cancelled"}),
           {"new:x", "auth:PLAIN", "sasl:<none>", "logout"}},
          {"exchange error", "EHLO x\r\nAUTH PLAIN\r\nYmFk\r\n", ehlo({"334 bW9yZQ==", "535 5.7.8 Bad credentials"}), {}},
          {"bad base64 in exchange", "EHLO x\r\nAUTH PLAIN\r\n!!\r\n", ehlo({"334 bW9yZQ==", "454 4.7.0 Invalid base64 data"}),
           {}},
          {"bad base64 first", "EHLO x\r\nAUTH PLAIN !!\r\n", ehlo({"454 4.7.0 Invalid base64 data"}), {"new:x", "logout"}},
          {"unknown mechanism", "EHLO x\r\nAUTH CRAM-MD5\r\n", ehlo({"504 5.7.4 Unsupported authentication mechanism"}), {}},
      };
    }();
    Options opts = SmtpSystemOptions();
    co_await SmtpRunCases(std::move(cases), opts, b);
  }
  // Sessions without authentication.
  {
    // The order of the checks shows here too: an undecodable initial response gives 454 even
    // though the session has no mechanism at all, which by itself would give 504.
    auto cases = [&] {
      return std::vector<SmtpScriptCase>{
          {"not offered", "EHLO x\r\nAUTH PLAIN\r\n", SmtpConcat(kSmtpEhloLines, {"504 5.7.4 Unsupported authentication mechanism"}),
           {}},
          {"not offered, bad base64 first", "EHLO x\r\nAUTH PLAIN %%\r\n",
           SmtpConcat(kSmtpEhloLines, {"454 4.7.0 Invalid base64 data"}), {}},
          {"missing parameter", "EHLO x\r\nAUTH\r\n", SmtpConcat(kSmtpEhloLines, {"502 5.5.4 Missing parameter"}), {}},
          {"before greeting", "AUTH PLAIN\r\n", {"502 5.5.1 Please introduce yourself first."}, {}},
      };
    }();
    Options opts = SmtpSystemOptions();
    co_await SmtpRunCases(std::move(cases), opts);
  }
  Options o = SmtpSystemOptions();
  // The session still offers PLAIN, but the connection is not a TLS connection. The EHLO reply
  // then leaves out the AUTH line, and trying the command anyway gives 523.
  o.AllowInsecureAuth = false;
  auto tls_cases = [] {
    return std::vector<SmtpScriptCase>{
        {"tls required", "EHLO x\r\nAUTH PLAIN\r\n", SmtpConcat(kSmtpEhloLines, {"523 5.7.10 TLS is required"}), {}}};
  }();
  co_await SmtpRunCases(std::move(tls_cases), o, b);
}

// The initial response, the client's exchange line, the 334 line and its challenge.
const char* const kSmtpSecrets[] = {"c2VjcmV0", "Z29vZA==", "334", "bW9yZQ=="};

// Runs a successful exchange and checks both that the transcript omits it and that the dialogue
// around it is recorded.
BRINMOR_CO_TEST(SmtpServer, TranscriptHoldsNoAuthExchange) {
  SmtpRecBehaviour b;
  b.Auth = true;
  Options o = SmtpSystemOptions();
  // Switches the transcript on; SmtpServe puts its own collecting callback in place of this one.
  o.Debug = [](std::string_view) {};
  std::string script = "EHLO x\r\nAUTH PLAIN c2VjcmV0\r\nZ29vZA==\r\nNOOP\r\n";
  SmtpRun run = co_await SmtpServe(o, b, script);
  // Guards the back() below. The ASSERT macros of GoogleTest contain a plain return, which a
  // coroutine may not have.
  BRINMOR_CO_ASSERT(!run.Replies.empty());
  EXPECT_EQ(run.Replies.back(), "250 2.0.0 I have successfully done nothing");
  EXPECT_NE(run.Transcript.find("EHLO x\r\n"), std::string::npos) << run.Transcript;
  // The command is recorded without its initial response: the client sent "AUTH PLAIN c2VjcmV0",
  // and the line must end right after the mechanism.
  EXPECT_NE(run.Transcript.find("AUTH PLAIN\r\n"), std::string::npos) << run.Transcript;
  EXPECT_NE(run.Transcript.find("235 2.0.0 Authentication succeeded\r\n"), std::string::npos) << run.Transcript;
  // Proves that recording resumes after the exchange and does not stay off for the rest of the
  // connection.
  EXPECT_NE(run.Transcript.find("NOOP\r\n"), std::string::npos) << run.Transcript;
  // A plain substring search over the whole transcript. "334" would also be found inside an
  // unrelated number, so the values in the replies must not contain it; the announced size
  // 26214400 does not.
  for (const char* secret : kSmtpSecrets)
    EXPECT_EQ(run.Transcript.find(secret), std::string::npos) << secret << " in " << run.Transcript;
}

// An exception thrown in the session must end this connection in an orderly way: a reply to the
// client, one log line, and the session logged out.
BRINMOR_CO_TEST(SmtpServer, FaultClosesWithInternalError) {
  SmtpRecBehaviour b;
  b.DataThrows = true;
  // The two ways into the session's Data, since the exception has to find its way back from the
  // session thread in both.
  const auto datas = [] { return std::vector<std::string>{"DATA\r\nx\r\n.\r\nNOOP\r\n", "BDAT 1 LAST\r\nxNOOP\r\n"}; }();
  for (const std::string& data : datas) {
    SCOPED_TRACE(data);
    Options opts = SmtpSystemOptions();
    std::string script = kSmtpTxn + data;
    SmtpRun run = co_await SmtpServe(opts, b, script);
    BRINMOR_CO_ASSERT(!run.Replies.empty() && !run.Events.empty());
    // Being the last reply, it also shows that the NOOP after the message was no longer served.
    EXPECT_EQ(run.Replies.back(), "421 4.0.0 Internal server error");
    // Exactly one entry: the fault goes to the error log and is not reported a second time as a
    // connection error. The count also catches an empty list, which the loop below would pass
    // over.
    EXPECT_EQ(run.Logs.size(), 1u);
    for (const auto& l : run.Logs) EXPECT_EQ(l, "panic serving pipe: boom");
    EXPECT_EQ(run.Events.back(), "logout");
  }
}

BRINMOR_CO_TEST(SmtpServer, IdleClientTimesOut) {
  Options o = SmtpSystemOptions();
  // Short, so the test ends quickly; the default would keep it waiting for five minutes.
  o.ReadTimeout = 50 * Millisecond;
  SmtpRecBehaviour b;
  std::string script = "EHLO x\r\n";
  // The client's side stays open and silent. Closing it would end the input, and the connection
  // would finish before the timeout could strike.
  SmtpRun run = co_await SmtpServe(o, b, script, /*close_write=*/false);
  const auto want = [] { return SmtpConcat(kSmtpEhloLines, {"421 4.4.2 Idle timeout, bye bye"}); }();
  EXPECT_EQ(run.Replies, want);
  const auto events = [] { return std::vector<std::string>{"new:x", "logout"}; }();
  EXPECT_EQ(run.Events, events);
  // An idle client is told with 421 and let go; the timeout is not passed on as a connection
  // error.
  EXPECT_TRUE(run.Logs.empty());
}

TEST(SmtpErrors, Texts) {
  EXPECT_EQ(MakeSMTPError(550, {5, 1, 1}, "x").Message(), "SMTP error 550: x");
  // The code is padded to three digits, and an empty text leaves out the colon as well.
  EXPECT_EQ(MakeSMTPError(42, EnhancedCodeUnset, "").Message(), "SMTP error 042");
  // Codes from the 400s are temporary and ones from the 500s are not.
  EXPECT_TRUE(MakeSMTPError(451, {4, 0, 0}, "").As<SMTPError>()->Temporary());
  EXPECT_FALSE(MakeSMTPError(550, {5, 0, 0}, "").As<SMTPError>()->Temporary());
}

TEST(SmtpAcceptBackoff, DoublesToOneSecondAndResets) {
  AcceptBackoff b;
  std::vector<int64_t> got;
  // Nine calls reach the ceiling: the eighth gives 640, and doubling that would give 1280, which
  // is cut to 1000.
  for (int i = 0; i < 9; ++i) got.push_back(b.Next().Milliseconds());
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000}));
  // Further calls stay at the ceiling until Reset, which goes back to 5 and not to the last value
  // below it.
  EXPECT_EQ(b.Next().Milliseconds(), 1000);
  b.Reset();
  EXPECT_EQ(b.Next().Milliseconds(), 5);
}

}  // namespace
}  // namespace brinmor::platform::smtp

namespace brinmor::platform::smtp {
namespace {

// Collects output until the marker has appeared or the connection ends. The result may run on past
// the marker, and without the marker it holds whatever arrived, so a missing reply shows in the
// caller's comparison.
asio::awaitable<std::string> SmtpReadUntil(net::ConnPtr c, std::string marker) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  // Searches all that was collected, not just the latest piece, because a marker can be split
  // between two reads.
  while (out.find(marker) == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Plays a client that upgrades to TLS and returns the replies from before and after the upgrade as
// one string.
asio::awaitable<std::string> SmtpStartTLSClient(net::ConnPtr c, std::shared_ptr<const tls::ClientContext> config) {
  // What follows STARTTLS in the same packet was said in the clear: it must not be served.
  std::string clear = "EHLO x\r\nSTARTTLS\r\nMAIL FROM:<injected@b>\r\n";
  (void)co_await c->Write(net::AsBytes(clear));
  // Stops at the 220 line because the bytes after it belong to the handshake. A reply to the MAIL
  // sent in the clear would turn up here or disturb the handshake.
  std::string out = co_await SmtpReadUntil(c, "220 2.0.0 Ready to start TLS\r\n");
  auto t = tls::Conn::Client(c, config, "mx.test");
  // Puts the reason into the returned text, so a failed handshake is explained by the comparison
  // of the reply lines.
  if (Status hs = co_await t->Handshake(Background()); !hs) co_return out + "handshake failed: " + hs.error().Message();
  // The client greets again, since what was said before the upgrade no longer holds. The second
  // STARTTLS checks that it is refused inside TLS.
  std::string secure = "EHLO y\r\nSTARTTLS\r\nMAIL FROM:<a@b>\r\nQUIT\r\n";
  (void)co_await t->Write(net::AsBytes(secure));
  // Waits for the reply to QUIT and not for the close, so the result does not depend on how the
  // TLS connection is shut down.
  out += co_await SmtpReadUntil(t, "221 2.0.0 Bye\r\n");
  co_return out;
}

BRINMOR_CO_TEST(SmtpServer, StartTLS) {
  using namespace asio::experimental::awaitable_operators;
  tls::SelfSignedOptions cert;
  cert.Subject.CommonName = "mx.test";
  cert.DnsNames = {"mx.test"};
  cert.Validity = Hour;
  auto pair = tls::CreateSelfSigned(cert);
  // Has to pass before pair is dereferenced below, since a failed result holds no value.
  BRINMOR_CO_ASSERT_OK(pair);
  tls::ServerConfig server_config;
  server_config.Certificates = {std::make_shared<const tls::KeyPair>(std::move(*pair))};
  auto server_ctx = tls::ServerContext::New(std::move(server_config));
  BRINMOR_CO_ASSERT_OK(server_ctx);
  tls::ClientConfig client_config;
  // The certificate is signed by its own key, so a client that verified it would find no authority
  // to vouch for it. The test is about the dialogue, not about verification.
  client_config.InsecureSkipVerify = true;
  auto client_ctx = tls::ClientContext::New(std::move(client_config));
  BRINMOR_CO_ASSERT_OK(client_ctx);

  auto log = std::make_shared<SmtpRecLog>();
  Options o = SmtpSystemOptions();
  // Setting this is what adds the STARTTLS line to the first EHLO reply.
  o.TLSConfig = *server_ctx;
  Server server(std::make_shared<SmtpRecBackend>(log, SmtpRecBehaviour{}), o);
  auto ex = co_await asio::this_coro::executor;
  auto [client, served] = net::Pipe(ex, 1 << 20);
  // Both sides have to run together, as each waits for the other during the handshake.
  auto out = co_await (server.ServeConn(Background(), served) && SmtpStartTLSClient(client, *client_ctx));
  const auto want = [] {
    return std::vector<std::string>{
        "250-Hello x", "250-PIPELINING", "250-8BITMIME", "250-ENHANCEDSTATUSCODES", "250-CHUNKING", "250-STARTTLS",
        "250-SIZE 26214400", "250 LIMITS RCPTMAX=50", "220 2.0.0 Ready to start TLS",
        // Under TLS: STARTTLS is no longer offered, nor accepted.
        "250-Hello y", "250-PIPELINING", "250-8BITMIME", "250-ENHANCEDSTATUSCODES", "250-CHUNKING",
        "250-SIZE 26214400", "250 LIMITS RCPTMAX=50", "502 5.5.1 Already running in TLS",
        "250 2.0.0 Roger, accepting mail from <a@b>", "221 2.0.0 Bye"};
  }();
  EXPECT_EQ(SmtpLines(out), want);
  // The session from before TLS is logged out and a new one is made for the second greeting, so
  // nothing carries over. There is no "mail:injected@b": what followed STARTTLS in the clear was
  // dropped.
  const auto events = [] {
    return std::vector<std::string>{"new:x", "logout", "new:y", "mail:a@b", "logout"};
  }();
  EXPECT_EQ(log->Get(), events);
}

// Sends plain SMTP to a server that expects a TLS handshake. The marker is a word the engine is
// not expected to send, so reading goes on until the connection ends and got receives all that
// came.
asio::awaitable<void> SmtpGarbageClient(net::ConnPtr c, std::shared_ptr<std::string> got) {
  std::string garbage = "EHLO x\r\n";
  (void)co_await c->Write(net::AsBytes(garbage));
  *got = co_await SmtpReadUntil(c, "never");
}

BRINMOR_CO_TEST(SmtpServer, FailedHandshakeOfATlsConnectionIsReportedAndAnswersNothing) {
  using namespace asio::experimental::awaitable_operators;
  tls::SelfSignedOptions cert;
  cert.Subject.CommonName = "mx.test";
  cert.DnsNames = {"mx.test"};
  cert.Validity = Hour;
  auto pair = tls::CreateSelfSigned(cert);
  BRINMOR_CO_ASSERT_OK(pair);
  tls::ServerConfig config;
  config.Certificates = {std::make_shared<const tls::KeyPair>(std::move(*pair))};
  auto server_ctx = tls::ServerContext::New(std::move(config));
  BRINMOR_CO_ASSERT_OK(server_ctx);
  auto logs = std::make_shared<SmtpRecLog>();
  auto log = std::make_shared<SmtpRecLog>();
  Options o = SmtpSystemOptions();
  // With the proxy mode on there would be no greeting in any case, and the empty output checked
  // below would say nothing about it.
  o.ReverseProxyMode = false;
  // Records the address without the error's text, so the test does not depend on how the TLS side
  // words a failed handshake.
  o.ConnErrorHandler = [logs](const net::Addr& a, const Error&) { logs->Add("conn error from " + a.Address); };
  Server server(std::make_shared<SmtpRecBackend>(log, SmtpRecBehaviour{}), o);
  auto ex = co_await asio::this_coro::executor;
  auto [client, served] = net::Pipe(ex, 1 << 20);
  // Wrapped before the engine gets it: this connection is TLS from the first byte, without
  // STARTTLS. The client keeps the bare end of the pipe.
  net::ConnPtr tls_served = tls::Conn::Server(served, *server_ctx);
  auto got = std::make_shared<std::string>();
  co_await (server.ServeConn(Background(), tls_served) && SmtpGarbageClient(client, got));
  // Not even the greeting: nothing is written before the handshake has succeeded.
  EXPECT_EQ(*got, "");
  const auto want = [] { return std::vector<std::string>{"conn error from pipe"}; }();
  EXPECT_EQ(logs->Get(), want);
  // The failure comes before a greeting could be read, so the backend is never asked for a
  // session.
  EXPECT_TRUE(log->Get().empty());
}

// A listener that fails a given number of times before each connection it hands out, then
// reports itself closed.
class SmtpFlakyListener : public net::Listener {
 public:
  // One entry per connection: {2, 1} means two failures, a connection, one failure, a connection,
  // and closed from then on.
  SmtpFlakyListener(asio::any_io_executor ex, std::vector<int> failures) : ex_(ex), failures_(std::move(failures)) {}
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    // Comes first because next_ may already be past the end, where indexing failures_ would be out
    // of range.
    if (next_ >= failures_.size()) co_return std::unexpected(Error(net::ErrClosed));
    if (failed_ < failures_[next_]) {
      ++failed_;
      co_return std::unexpected(Error("too many open files"));
    }
    // The count starts afresh for the next connection; otherwise failures already made would be
    // set against the next entry.
    failed_ = 0;
    ++next_;
    auto [a, b] = net::Pipe(ex_);
    // Keeps the client's end alive and within reach of the test, while the engine gets the other
    // end.
    Clients.push_back(a);
    co_return b;
  }
  // Nothing to do, because Accept reports the closed state by itself once its list is used up.
  void Close() override {}
  net::Addr Address() const override { return {"pipe", "pipe"}; }

  std::vector<net::ConnPtr> Clients;

 private:
  asio::any_io_executor ex_;
  std::vector<int> failures_;
  size_t next_ = 0;
  int failed_ = 0;
};

// Checks that Serve outlasts failing accepts, waits longer after each failure in a row, starts
// over after a success and returns when the listener is closed.
BRINMOR_CO_TEST(SmtpServer, AcceptBackoffResetsAfterAccept) {
  auto ex = co_await asio::this_coro::executor;
  const auto failures = [] { return std::vector<int>{2, 1}; }();
  auto listener = std::make_shared<SmtpFlakyListener>(ex, failures);
  auto logs = std::make_shared<SmtpRecLog>();
  Options o = SmtpSystemOptions();
  o.ErrorLog = [logs](std::string_view l) { logs->Add(std::string(l)); };
  // Must live until the end of the test: the accepted connections are served by its tasks, and its
  // destructor ends them.
  Server server(std::make_shared<SmtpRecBackend>(std::make_shared<SmtpRecLog>(), SmtpRecBehaviour{}), o);
  Status served = co_await server.Serve(Background(), listener);
  // A closed listener is not a failure to retry: Serve hands its error back, and the expected log
  // has no line for it.
  EXPECT_TRUE(!served && served.error().Is(net::ErrClosed));
  // The first two failures wait 5 and 10 ms. The accept that follows resets the delay, so the
  // third failure waits 5 ms again and not 20.
  const auto want = [] {
    return std::vector<std::string>{"accept error: too many open files; retrying in 5ms",
                                    "accept error: too many open files; retrying in 10ms",
                                    "accept error: too many open files; retrying in 5ms"};
  }();
  EXPECT_EQ(logs->Get(), want);
  // The accepted connections are served: each answers its client.
  for (auto& c : listener->Clients) {
    // The engine answers even though Serve has already returned. There is no 220 line in front
    // because SmtpSystemOptions turns the greeting off, so the first line read is the reply to
    // QUIT.
    std::string quit = "QUIT\r\n";
    (void)co_await c->Write(net::AsBytes(quit));
    std::string got = co_await SmtpReadUntil(c, "\r\n");
    EXPECT_EQ(got, "221 2.0.0 Bye\r\n");
  }
}

}  // namespace
}  // namespace brinmor::platform::smtp
